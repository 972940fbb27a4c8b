// The proxy's settings and the blog's built-in host name.
#include "core/settings.h"

#include <cstdio>

#ifndef MIVREL_BLOG_HOST
#define MIVREL_BLOG_HOST "reason.com"
#endif

proxy_settings_record proxy_settings;
const char blog_host[] = MIVREL_BLOG_HOST;

void format_proxy_address(char field[limits::proxy_address_size]) {
    std::snprintf(field, limits::proxy_address_size, "%s:%d", proxy_settings.listen_host,
                  proxy_settings.listen_port);
}
