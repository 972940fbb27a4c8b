// Header rewriting: the header forwarded to the blog server and the one returned to the browser.
#pragma once

#include "http/message.h"

// Both read m's header lines and write a whole header, blank line included, into m's
// output_buffer. They return its length, or -1 when the rebuilt header does not fit output_buffer
// (nothing of it may then be sent).
int rewrite_request_header(http_message *m);
int rewrite_reply_header(http_message *m);

// Whether a "Location: " line of the reply in m sends the browser to the blog's https address;
// then `authority` receives its host and port as written there ("BLOG-HOST" or "BLOG-HOST:PORT").
bool find_https_redirect(const http_message *m, char authority[limits::host_name_size]);
