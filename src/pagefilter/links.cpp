// Link rewriting in reply bodies.
#include "pagefilter/links.h"

#include "core/settings.h"
#include "pagefilter/legacy_message.h"
#include "pagefilter/body.h"

#include <cstdio>
#include <cstring>

namespace {

// Matches are collected this many at a time and then replaced in one pass over the body.
constexpr int batch_capacity = 8192;
int batch[batch_capacity]; // offsets of matches in the body, in page order

// Replaces the n matches at batch[0, n) in body[0, length] (its NUL included) and writes the
// result `shift` bytes further on; every byte moves once. With shift 0 the text stays in place:
// back to front when it grows, front to back when it shrinks. With a shift that leaves every
// byte's new place at or after its old one the text goes back to front.
void replace_batch(char *body, int length, int n, long shift, int search_length,
                   const char *replacement, int replacement_length) {
    const int delta = replacement_length - search_length;
    const auto r = static_cast<size_t>(replacement_length);
    if (shift > 0 || delta > 0) {
        int segment_end = length + 1; // the part after the last match, its NUL included
        for (int i = n - 1; i >= 0; --i) {
            int from = batch[i] + search_length;
            long to = from + shift + static_cast<long>(i + 1) * delta;
            std::memmove(body + to, body + from, static_cast<size_t>(segment_end - from));
            std::memcpy(body + to - replacement_length, replacement, r);
            segment_end = batch[i];
        }
        if (shift > 0) {
            std::memmove(body + shift, body, static_cast<size_t>(segment_end));
        }
        return;
    }
    for (int i = 0; i < n; ++i) {
        int from = batch[i] + search_length;
        int to = i + 1 < n ? batch[i + 1] : length + 1;
        int moved = (i + 1) * delta;
        std::memcpy(body + batch[i] + i * delta, replacement, r);
        if (moved != 0) {
            std::memmove(body + from + moved, body + from, static_cast<size_t>(to - from));
        }
    }
}

} // namespace

void rewrite_links() {
    char search[limits::host_name_size + 16];
    char replacement[limits::proxy_address_size + 16];
    int search_length = std::snprintf(search, sizeof search, "=\"http://%s", blog_host);
    int replacement_length = std::snprintf(replacement, sizeof replacement, "=\"http://%s:%d",
                                           proxy_settings.listen_host, proxy_settings.listen_port);
    const search_text link = make_search_text(search, search_length);
    const int delta = replacement_length - search_length;
    char *const buffer_end = message_buffer + limits::message_buffer_size;
    char *body = message_info.body_start;
    int length = message_info.body_length;
    int end = body_known_end();
    // A replacement that would outgrow message_buffer ends the rewriting, with the links after it:
    // with a longer replacement text that is the one after the last that fits.
    const long room = buffer_end - body - 1 - length;
    long allowed = delta > 0 ? room / delta : static_cast<long>(length) + 1;
    int position = 0;
    bool first_batch = true;
    while (allowed > 0) {
        const int capacity = allowed < batch_capacity ? static_cast<int>(allowed) : batch_capacity;
        const char *rest = nullptr;
        const int n = find_all(body + position, body + end, link, batch, capacity, &rest);
        if (n == 0) {
            break;
        }
        for (int i = 0; i < n; ++i) {
            batch[i] += position;
        }
        const bool last_batch = rest == body + end;
        // A page whose links all come in one batch is written up against the end of
        // message_buffer, where the comment filter, which writes it anew from the end of the
        // header on, wants it; the text moves once either way.
        long shift = 0;
        if (first_batch && last_batch && delta != 0) {
            shift = buffer_end - 1 - (body + length + static_cast<long>(n) * delta);
        }
        replace_batch(body, length, n, shift, search_length, replacement, replacement_length);
        position = batch[n - 1] + (n - 1) * delta + replacement_length;
        body += shift;
        length += n * delta;
        end += n * delta;
        allowed -= n;
        first_batch = false;
        if (last_batch) {
            break; // the search ran to the end
        }
    }
    message_info.body_start = body;
    message_info.body_length = length;
    body_pass_end(end);
}
