// The proxy's main operation: start-up, the serving loop and shutdown.
#pragma once

// Runs the proxy until the first failure; returns the exit status (always 1).
int run_proxy();
