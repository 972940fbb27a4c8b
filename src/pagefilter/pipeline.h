// The reply pipeline: every edit made to a reply body, in order.
#pragma once

// Edits the body at body[0, body_length) where it lies and writes a NUL after it; `capacity` is
// the room from `body` on, which the edited body and its NUL never leave. Returns the new length.
int run_reply_pipeline(char *body, int body_length, int capacity);
