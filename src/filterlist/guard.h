// What protects the proxy's own pages that change the kill file: a secret drawn at every start,
// which only pages this proxy served carry, and the browser's own word on where a request comes
// from (its Fetch Metadata lines).
#pragma once

#include "core/limits.h"
#include "http/message.h"

constexpr int start_secret_digits = limits::secret_digits;

// Draws the start secret from the system's random source. 0, or 1 when none can be had.
int make_start_secret();
// The secret's 32 lowercase hexadecimal digits, NUL-terminated (drawn now if it was not yet).
const char *start_secret_text();
// Whether text[0, length) is the start secret, compared in constant time.
bool is_start_secret(const char *text, int length);

// Whether the browser says that the request is a navigation it made from a page of the proxy's
// own, or typed by the reader: no "Sec-Fetch-Dest: " other than "document" and no
// "Sec-Fetch-Site: " other than "same-origin" or "none". A request without these lines (an older
// browser, a command-line client) passes: the secret judges it.
bool fetch_metadata_allows(const http_message *m);

// The request's method and the path of its target when the target is in origin form or in
// absolute form naming the proxy's own host and port; nullptr for any other target. The path runs
// to the end of the target (a NUL or the space before the version): *path_length receives it.
const char *own_request_path(const char *request_line, const char *method, int *path_length);
