// Link rewriting in reply bodies: one pass that copies the body, replacements and all.
#include "pagefilter/links.h"

#include "core/limits.h"
#include "core/settings.h"
#include "http/server_url.h"
#include "pagefilter/search.h"

#include <cstdio>
#include <cstring>

namespace {

// The links to the blog that lead back through the proxy: ="http://<blog_host>, and with an https
// server also ="https://<blog_host>. Each search's next match is kept until it is used.
struct link_search {
    needle text;
    int length;
    const char *next; // the next match at or after where the copy stands, or nullptr
};

const char *earliest(const link_search *searches, int count, int *which) {
    const char *first = nullptr;
    for (int i = 0; i < count; ++i) {
        if (searches[i].next != nullptr && (first == nullptr || searches[i].next < first)) {
            first = searches[i].next;
            *which = i;
        }
    }
    return first;
}

} // namespace

int rewrite_links(const char *text, int length, char *out, int capacity) {
    char plain[limits::host_name_size + 16];
    char secure[limits::host_name_size + 16];
    char address[limits::proxy_address_size];
    char replacement[limits::proxy_address_size + 16];
    const int plain_length = std::snprintf(plain, sizeof plain, "=\"http://%s", blog_host);
    const int secure_length = std::snprintf(secure, sizeof secure, "=\"https://%s", blog_host);
    format_proxy_address(address);
    const int replacement_length =
        std::snprintf(replacement, sizeof replacement, "=\"http://%s", address);
    const char *text_end = static_cast<const char *>(std::memchr(text, '\0', length + 1UL));
    link_search searches[2] = {{make_needle(plain, plain_length), plain_length, nullptr},
                               {make_needle(secure, secure_length), secure_length, nullptr}};
    const int count = blog_server.https ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        searches[i].next = find_needle(text, text_end, searches[i].text);
    }
    long new_length = length;
    const char *copied = text; // text[0, copied) is written to out[0, written)
    char *written = out;
    int which = 0;
    for (const char *found = earliest(searches, count, &which);
         found != nullptr &&
         new_length + replacement_length - searches[which].length + 1 <= capacity;
         found = earliest(searches, count, &which)) {
        std::memcpy(written, copied, static_cast<size_t>(found - copied));
        written += found - copied;
        std::memcpy(written, replacement, static_cast<size_t>(replacement_length));
        written += replacement_length;
        copied = found + searches[which].length;
        new_length += replacement_length - searches[which].length;
        searches[which].next = find_needle(copied, text_end, searches[which].text);
    }
    if (copied == text) {
        return -1;
    }
    std::memcpy(written, copied, static_cast<size_t>(text + length + 1 - copied));
    return static_cast<int>(new_length);
}
