// Header rewriting: the header forwarded to the blog server and the one returned to the browser.
#pragma once

#include "http/message.h"

// Both read m's header lines and write a whole header, blank line included, into m's
// output_buffer. They return its length, or -1 when the rebuilt header does not fit output_buffer
// (nothing of it may then be sent).
int rewrite_request_header(http_message *m);
int rewrite_reply_header(http_message *m);
