// The proxy's settings: the blog server to fetch from and the address the proxy listens on.
#pragma once

#include "core/limits.h"

struct proxy_settings_record {
    char server_name[limits::host_name_size]; // blog server to connect to, may end in ":PORT"
    char listen_host[limits::host_name_size]; // name the proxy listens on and writes into links
    int listen_port;
};

extern proxy_settings_record proxy_settings;
// The blog's public host name, fixed when the proxy is built: the text looked for in replies.
extern const char blog_host[];

// "listen_host:listen_port", the proxy's own address as written into pages and headers.
void format_proxy_address(char field[limits::proxy_address_size]);
