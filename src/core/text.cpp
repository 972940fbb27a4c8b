// Text helpers shared by every part of the proxy.
#include "core/text.h"

#include "core/limits.h"
#include "platform/system.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// One scratch field serves every append_format call: each call formats into it and copies the
// result out at once, so two calls must never run at the same time.
static char format_scratch[limits::format_scratch_size];
// Exactly 19 characters of "YYYY-MM-DD hh:mm:ss" and the NUL.
static char timestamp_field[20];

write_cursor make_cursor(char *start, int size) {
    return write_cursor{start, start + size, false};
}

// Stops at the first end of either text, so it returns 1 once every byte of the shorter text has
// matched. For example, "ab" and "abc" give 1, "abd" and "abc" give 0, and an empty text gives 0
// whatever the other holds.
template <bool fold>
static int prefix_match_with(const char *a, const char *b) {
    if (*a == '\0' || *b == '\0') {
        return 0;
    }
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (fold ? fold_ascii_letter(*a) != fold_ascii_letter(*b) : *a != *b) {
            return 0;
        }
    }
    return 1;
}

int prefix_match(const char *a, const char *b) {
    return prefix_match_with<false>(a, b);
}

int prefix_match_nocase(const char *a, const char *b) {
    return prefix_match_with<true>(a, b);
}

int split_lines(char *text, int length, char **table, int capacity, int *count_out, int *rest_out) {
    text[length] = '\0';
    int count = 0;
    int position = 0;
    // A final LF opens no empty line: "a\n" of length 2 yields one line, because position reaches
    // 2 and the loop ends.
    while (position < length && count < capacity) {
        char *start = text + position;
        table[count++] = start;
        char *line_end = static_cast<char *>(std::memchr(start, '\n', size_t(length - position)));
        if (line_end == nullptr) {
            line_end = text + length;
        }
        *line_end = '\0';
        // a CR anywhere in the line becomes NUL, so a CR LF line ends before its CR
        for (char *p = start;
             (p = static_cast<char *>(std::memchr(p, '\r', size_t(line_end - p))));) {
            *p++ = '\0';
        }
        position = static_cast<int>(line_end - text) + 1;
    }
    // A last line without LF leaves position at length + 1. For "a\r\nb" of length 4, the lines
    // are "a" and "b", position becomes 5 and is cut back to 4.
    if (position > length) {
        position = length;
    }
    *count_out = count;
    if (rest_out) {
        *rest_out = position;
    }
    return count;
}

int append_bytes(write_cursor *cursor, const char *data, int length) {
    // Overflow is sticky: once set, even an append that would fit writes nothing, so a caller may
    // check only at the end.
    if (cursor->overflow || length > cursor->end - cursor->position) {
        cursor->overflow = true;
        return 1;
    }
    std::memcpy(cursor->position, data, static_cast<size_t>(length));
    cursor->position += length;
    return 0;
}

int append_text(write_cursor *cursor, const char *text) {
    return append_bytes(cursor, text, static_cast<int>(std::strlen(text)));
}

int append_format(write_cursor *cursor, const char *format, ...) {
    va_list values;
    va_start(values, format);
    // A result longer than 1,023 bytes is cut to fit the scratch field. A negative n (a formatting
    // error) appends nothing.
    int n = std::vsnprintf(format_scratch, sizeof format_scratch, format, values);
    va_end(values);
    if (n < 0) {
        format_scratch[0] = '\0';
    }
    return append_text(cursor, format_scratch);
}

const char *timestamp_text() {
    sys_local_time_fields t{};
    // A failed clock read or a year outside 0 to 9999 gives all-zero fields, shown as "0000-00-00
    // 00:00:00".
    if (sys_local_time(&t) != 0 || t.year < 0 || t.year > 9999) {
        t = sys_local_time_fields{};
    }
    // every field is bounded, so the text is always 19 characters; the wider field only spares
    // the compiler's doubt
    char wide[64];
    std::snprintf(wide, sizeof wide, "%04d-%02d-%02d %02d:%02d:%02d", t.year % 10000, t.month % 100,
                  t.day % 100, t.hour % 100, t.minute % 100, t.second % 100);
    std::memcpy(timestamp_field, wide, sizeof timestamp_field - 1);
    timestamp_field[sizeof timestamp_field - 1] = '\0';
    return timestamp_field;
}

const char *find_text(const char *from, const char *to, const char *needle, int needle_length) {
    if (needle_length <= 0 || to - from < needle_length) {
        return nullptr;
    }
    // The last position where the whole needle still fits. For from = 0, to = 10 and a 3-byte
    // needle, last is 7, and memchr scans at most 8 bytes.
    const char *last = to - needle_length;
    for (const char *p = from; p <= last; ++p) {
        // memchr jumps straight to the next byte equal to the needle's first. After a failed
        // memcmp, ++p moves past that candidate.
        p = static_cast<const char *>(std::memchr(p, needle[0], static_cast<size_t>(last - p + 1)));
        if (p == nullptr) {
            return nullptr;
        }
        if (std::memcmp(p, needle, static_cast<size_t>(needle_length)) == 0) {
            return p;
        }
    }
    return nullptr;
}

const char *find_byte(const char *from, const char *to, char c) {
    if (to <= from) {
        return nullptr;
    }
    return static_cast<const char *>(std::memchr(from, c, static_cast<size_t>(to - from)));
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

long long read_decimal(const char *text) {
    const char *p = text;
    // Skips the space and the bytes TAB through CR, as isspace does in the C locale.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    constexpr long long ceiling = 1000000000000000000LL;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Saturates instead of overflowing. Below 10^17 one more digit gives at most 10^18 - 1;
        // from 10^17 on, the value becomes the ceiling. So "1000000000000000001" reads as 10^18.
        value = value < ceiling / 10 ? value * 10 + (*p - '0') : ceiling;
    }
    return negative ? -value : value;
}

namespace {

// Every byte as its two lowercase hexadecimal digits, built by the compiler.
struct hex_pair_table {
    char pair[256][2];
    constexpr hex_pair_table() : pair() {
        constexpr char digits[] = "0123456789abcdef";
        for (int c = 0; c < 256; ++c) {
            pair[c][0] = digits[c >> 4];
            pair[c][1] = digits[c & 15];
        }
    }
};
constexpr hex_pair_table hex_digit_pairs{};

} // namespace

int append_hex_pairs(write_cursor *cursor, const char *data, int length) {
    // The doubled length is computed as long, so a large int length cannot overflow before the
    // comparison. A negative length is refused.
    if (cursor->overflow || length < 0 || 2L * length > cursor->end - cursor->position) {
        cursor->overflow = true;
        return 1;
    }
    for (int i = 0; i < length; ++i) {
        // The cast to unsigned char makes bytes 0x80 to 0xff index rows 128 to 255, not negative
        // rows.
        std::memcpy(cursor->position, hex_digit_pairs.pair[static_cast<unsigned char>(data[i])], 2);
        cursor->position += 2;
    }
    return 0;
}

int append_html_escaped(write_cursor *cursor, const char *text) {
    for (const char *p = text; *p != '\0'; ++p) {
        const char *entity = *p == '&'   ? "&amp;"
                             : *p == '<' ? "&lt;"
                             : *p == '>' ? "&gt;"
                             : *p == '"' ? "&quot;"
                                         : nullptr;
        // Unlike append_text, this stops at the first piece that does not fit. The bytes escaped
        // before it stay written, and the cursor is left in overflow.
        if ((entity ? append_text(cursor, entity) : append_bytes(cursor, p, 1)) != 0) {
            return 1;
        }
    }
    return 0;
}
