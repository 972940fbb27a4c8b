// Replies the proxy writes itself, without the blog server: the status line and the error pages.
#pragma once

#include "http/message.h"

// The protocol version for the status line of a reply to `request_line`: its own version when
// that is "HTTP/1.0" or "HTTP/1.1", else "HTTP/1.0". Nothing else of the request line is used.
const char *own_reply_version(const char *request_line);

// The header of a page the proxy wrote into m's message_buffer (message_info's body start and
// length): "<version> <status>", Content-Type text/html, its Content-Length and "Connection:
// close", into m's output_buffer. Returns its length, or -1 when it does not fit.
int build_own_reply_header(http_message *m, const char *version, const char *status);

// A short error reply: "<version> <status>" with a Content-Length, "Connection: close" and a small
// HTML page whose title is the status and whose paragraph is `text`, HTML-escaped. The page goes
// into m's message_buffer (its body), the header into its output_buffer. Returns the header's
// length.
int build_error_reply(http_message *m, const char *version, const char *status, const char *text);
