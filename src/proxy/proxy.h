// The proxy's main operation: start-up, the serving loop and shutdown.
#pragma once

// The body edits made to every reply, in order, keeping message_info.body_length up to date.
void run_reply_pipeline();

// Runs the proxy until the first failure; returns the exit status (always 1).
int run_proxy();
