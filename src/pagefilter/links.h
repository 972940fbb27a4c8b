// Link rewriting: absolute links to the blog lead back through the proxy.
#pragma once

// Writes text[0, length] (the body and the NUL after it) into `out` with every ="http://<blog_host>
// before the text's first NUL replaced by ="http://<listen_host>:<listen_port>, and returns the new
// length; -1, with nothing written, when there is nothing to replace. `out` holds `capacity` bytes;
// a replacement that would no longer leave room for the body and its NUL ends the rewriting, with
// the links after it.
int rewrite_links(const char *text, int length, char *out, int capacity);
