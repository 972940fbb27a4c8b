// Encoding and decoding the author segment of the "X" link's target.
#include "filterlist/filter_url.h"

#include "core/limits.h"
#include "core/text.h"
#include "filterlist/guard.h"

#include <cstring>

namespace {

// Decodes pairs of hex digits from `at` up to a "00" pair, a position that holds no pair, or `end`.
// Returns where the decoding stopped.
const char *decode_hex_text(const char *at, const char *end, decoded_text *out) {
    out->length = 0;
    for (; end - at >= 2; at += 2) {
        int high = hex_digit_value(at[0]);
        int low = hex_digit_value(at[1]);
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            break;
        }
        if (out->length < limits::decoded_text_size - 1) {
            out->text[out->length] = static_cast<char>(high * 16 + low);
        }
        ++out->length;
    }
    int stored =
        out->length < limits::decoded_text_size - 1 ? out->length : limits::decoded_text_size - 1;
    out->text[stored] = '\0';
    return at;
}

} // namespace

int encode_author_segment(char *out, int capacity, const char *name, int name_length,
                          const char *link, int link_length) {
    const long length = 2L * name_length + 2 + 2L * link_length + 2 + start_secret_digits;
    if (name_length < 0 || link_length < 0 || length > capacity) {
        return -1;
    }
    write_cursor segment = make_cursor(out, capacity);
    append_hex_pairs(&segment, name, name_length);
    append_bytes(&segment, "00", 2);
    append_hex_pairs(&segment, link, link_length);
    append_bytes(&segment, "00", 2);
    append_bytes(&segment, start_secret_text(), start_secret_digits);
    return static_cast<int>(length);
}

const char *find_author_segment(const char *path, int path_length, const char **segment_end) {
    const int prefix = sizeof filter_path - 1;
    if (path_length < prefix || std::strncmp(path, filter_path, prefix) != 0) {
        return nullptr;
    }
    *segment_end = find_byte(path + prefix, path + path_length, '/');
    return *segment_end != nullptr ? path + prefix : nullptr;
}

bool decode_author_segment(const char *segment, const char *segment_end, decoded_text *name,
                           decoded_text *link) {
    const char *stop = decode_hex_text(segment, segment_end, name);
    const char *link_start = segment_end - stop >= 2 ? stop + 2 : segment_end;
    stop = decode_hex_text(link_start, segment_end, link);
    // the link ends at its "00"; the secret follows it and ends the segment
    if (segment_end - stop < 2 || stop[0] != '0' || stop[1] != '0') {
        return false;
    }
    return is_start_secret(stop + 2, static_cast<int>(segment_end - (stop + 2)));
}
