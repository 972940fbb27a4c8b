// The reply pipeline: the edits made to every reply body, in order.
#pragma once

// Edits body[0, body_length) where it lies: absolute links to the blog lead to the proxy, listed
// embedded objects go, listed comments go and the others get their "X" link and alternate again.
// `capacity` is the room from `body` on (at least body_length + 1, at most message_buffer's size):
// the edited body and the NUL written after it stay inside it. Returns the edited body's length.
// Prints the edits' statistics lines.
int run_reply_pipeline(char *body, int body_length, int capacity);
