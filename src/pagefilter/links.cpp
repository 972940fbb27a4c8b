// Link rewriting in reply bodies: one pass that copies the body, replacements and all.
#include "pagefilter/links.h"

#include "core/limits.h"
#include "core/settings.h"
#include "pagefilter/search.h"

#include <cstdio>
#include <cstring>

int rewrite_links(const char *text, int length, char *out, int capacity) {
    char search[limits::host_name_size + 16];
    char address[limits::proxy_address_size];
    char replacement[limits::proxy_address_size + 16];
    const int search_length = std::snprintf(search, sizeof search, "=\"http://%s", blog_host);
    format_proxy_address(address);
    const int replacement_length =
        std::snprintf(replacement, sizeof replacement, "=\"http://%s", address);
    const needle link = make_needle(search, search_length);
    const char *text_end = static_cast<const char *>(std::memchr(text, '\0', length + 1UL));
    const long growth = replacement_length - search_length;
    long new_length = length;
    const char *copied = text; // text[0, copied) is written to out[0, written)
    char *written = out;
    for (const char *found = find_needle(text, text_end, link);
         found != nullptr && new_length + growth + 1 <= capacity;
         found = find_needle(found + search_length, text_end, link)) {
        std::memcpy(written, copied, static_cast<size_t>(found - copied));
        written += found - copied;
        std::memcpy(written, replacement, static_cast<size_t>(replacement_length));
        written += replacement_length;
        copied = found + search_length;
        new_length += growth;
    }
    if (copied == text) {
        return -1;
    }
    std::memcpy(written, copied, static_cast<size_t>(text + length + 1 - copied));
    return static_cast<int>(new_length);
}
