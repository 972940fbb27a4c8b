// The "server" setting's value: an optional scheme, the blog server's host name and its port.
#pragma once

#include "core/limits.h"

struct server_url {
    bool https;                             // the server is reached over TLS
    char host[limits::host_name_size];      // the name to resolve, and for https to verify
    int port;                               // as written, else 443 for https and 80 otherwise
    char authority[limits::host_name_size]; // "host[:port]" as written, for Host and Referer lines
};

// Reads "https://NAME[:PORT]", "http://NAME[:PORT]" or "NAME[:PORT]" into *url; the scheme's
// letters may be in any case, and a single "/" may end a value with a scheme. 0 on success; 1
// when the value cannot name a server, with *reason saying why in words (*url then holds nothing
// to use).
//
// A value with a scheme is read strictly: NAME of letters, digits, dots, hyphens and underscores
// (no user, no IPv6 address), PORT from 1 to 65535, nothing after them. A value without one is
// read as it always was and never refused: ":PORT" at its end is split off only when it is a port
// from 1 to 65535, else the whole value stays the host name (which then fails to resolve).
int parse_server_value(const char *value, server_url *url, const char **reason);

// The blog server as the "server" setting names it, read at start-up: where every exchange
// connects, over TLS or not, and what the Host and Referer lines sent to it name.
extern server_url blog_server;
