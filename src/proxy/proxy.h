// The proxy's main operation: start-up, the serving loop and shutdown.
#pragma once

// Runs the proxy until a failure that ends it (at start-up, or one of the listener); returns the
// exit status (always 1).
int run_proxy();
