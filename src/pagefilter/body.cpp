// The reply body under edit: its two stretches, the searches over them, and the edits.
#include "pagefilter/body.h"

#include "core/limits.h"
#include "core/text.h"
#include "pagefilter/legacy_message.h"

#include <cstring>

// The text being edited lies in message_buffer in two stretches: the front, [front, seam_at), holds
// the text before the seam as edited so far, and the back, [back, back_end), the rest of the text,
// its final NUL included. The gap between them takes up removals and gives room to insertions.
// Edits at or after the seam move the back's bytes before the edit into the front once; edits
// before it, which only odd pages cause, move the front's bytes after the edit.
namespace {

char *floor_at;   // the lowest byte the text may occupy: the body's place after the header
char *front;      // where the text starts
char *seam_at;    // the front's end
char *back;       // the back's first byte
char *back_end;   // after the back's last byte (the text's final NUL)
int text_end;     // offset of the first NUL
bool in_pipeline; // the reply pipeline runs: each edit passes the text end on to the next
int known_end;

constexpr char *const buffer_end = message_buffer + limits::message_buffer_size;

int seam() {
    return static_cast<int>(seam_at - front);
}

int total_length() { // bytes of the text, its final NUL included
    return seam() + static_cast<int>(back_end - back);
}

const char *address(int at) {
    return at < seam() ? front + at : back + (at - seam());
}

// Moves the back's first `count` bytes to the front's end.
void advance_seam(int count) {
    if (seam_at != back) {
        std::memmove(seam_at, back, static_cast<size_t>(count));
    }
    seam_at += count;
    back += count;
}

// Makes the gap at least `needed` bytes wide: the back moves up against the end of message_buffer
// and, if that is not enough, the front down to the floor. The caller has checked that the text
// fits message_buffer from the floor.
void make_room(int needed) {
    if (back - seam_at >= needed) {
        return;
    }
    const long back_length = back_end - back;
    char *to = buffer_end - back_length;
    std::memmove(to, back, static_cast<size_t>(back_length));
    back = to;
    back_end = buffer_end;
    if (back - seam_at < needed && front != floor_at) {
        const long front_length = seam_at - front;
        std::memmove(floor_at, front, static_cast<size_t>(front_length));
        front = floor_at;
        seam_at = floor_at + front_length;
    }
}

// The lowest byte of message_buffer the body may occupy: right after the header.
char *floor_of_body() {
    const int header_length = message_info.header_length;
    char *start = message_info.body_start;
    return header_length >= 0 && header_length <= start - message_buffer
               ? message_buffer + header_length
               : start;
}

} // namespace

void body_pipeline_start(int end) {
    in_pipeline = true;
    known_end = end;
}

void body_pipeline_stop() {
    in_pipeline = false;
}

int body_known_end() {
    return in_pipeline ? known_end : static_cast<int>(std::strlen(message_info.body_start));
}

void body_pass_end(int end) {
    known_end = end;
}

void body_begin(body_mode mode) {
    floor_at = floor_of_body();
    char *start = message_info.body_start;
    const int length = message_info.body_length;
    text_end = body_known_end();
    front = mode == body_written_at_floor ? floor_at : start;
    seam_at = front;
    back = start;
    back_end = start + length + 1;
}

void body_finish() {
    const long front_length = seam_at - front;
    const long back_length = back_end - back;
    if (seam_at == back) {
        message_info.body_start = front;
    } else if (front_length < back_length) {
        // the smaller stretch moves: here the front, up against the back
        char *to = back - front_length;
        std::memmove(to, front, static_cast<size_t>(front_length));
        message_info.body_start = to;
    } else {
        std::memmove(seam_at, back, static_cast<size_t>(back_length));
        message_info.body_start = front;
    }
    message_info.body_length = static_cast<int>(front_length + back_length) - 1;
    body_pass_end(text_end);
}

int body_text_end() {
    return text_end;
}

char body_byte(int at) {
    return *address(at);
}

const char *body_span(int at, int *available) {
    const int s = seam();
    *available = at < s ? s - at : static_cast<int>(back_end - back) - (at - s);
    return address(at);
}

int body_equal(int at, const char *bytes, int length) {
    while (length > 0) {
        int available = 0;
        const char *p = body_span(at, &available);
        int n = available < length ? available : length;
        if (std::memcmp(p, bytes, static_cast<size_t>(n)) != 0) {
            return 0;
        }
        at += n;
        bytes += n;
        length -= n;
    }
    return 1;
}

int body_find(int from, int to, const search_text &t) {
    const int length = t.length;
    if (length <= 0 || to - from < length) {
        return -1;
    }
    const int s = seam();
    if (from < s) {
        // occurrences inside the front, then those that run on across the seam
        const int inner_to = to < s ? to : s;
        if (inner_to - from >= length) {
            const char *f = find_bytes(front + from, front + inner_to, t);
            if (f != nullptr) {
                return static_cast<int>(f - front);
            }
        }
        const int last = to - length;
        for (int at = from > s - length + 1 ? from : s - length + 1; at < s && at <= last; ++at) {
            if (body_equal(at, t.text, length)) {
                return at;
            }
        }
        if (to <= s) {
            return -1;
        }
        from = s;
    }
    const char *f = find_bytes(back + (from - s), back + (to - s), t);
    return f != nullptr ? s + static_cast<int>(f - back) : -1;
}

int body_find_byte(int from, int to, char c) {
    while (from < to) {
        int available = 0;
        const char *p = body_span(from, &available);
        int n = to - from < available ? to - from : available;
        const void *f = std::memchr(p, c, static_cast<size_t>(n));
        if (f != nullptr) {
            return from + static_cast<int>(static_cast<const char *>(f) - p);
        }
        from += n;
    }
    return -1;
}

int body_find_byte_back(int from, int low, char c) {
    const int s = seam();
    if (from >= s) {
        const int stop = low > s ? low : s;
        const char *base = back - s;
        for (int q = from; q >= stop; --q) {
            if (base[q] == c) {
                return q;
            }
        }
        from = s - 1;
    }
    for (int q = from; q >= low; --q) {
        if (front[q] == c) {
            return q;
        }
    }
    return -1;
}

int body_prefix_match(int at, const char *text) {
    int available = 0;
    const char *p = body_span(at, &available);
    size_t n = std::strlen(text);
    if (static_cast<size_t>(available) > n) {
        return prefix_match(p, text); // reads at most n bytes of the stretch
    }
    if (body_byte(at) == '\0' || n == 0) {
        return 0;
    }
    for (size_t i = 0; i < n; ++i) {
        char b = body_byte(at + static_cast<int>(i));
        if (b == '\0') {
            return 1;
        }
        if (b != text[i]) {
            return 0;
        }
    }
    return 1;
}

int body_seam() {
    return seam();
}

long body_length() {
    return total_length() - 1;
}

bool body_fits(long length) {
    return length + 1 <= buffer_end - floor_at;
}

int body_replace(int at, int remove, const char *insert, int insert_length) {
    if (!body_fits(body_length() + insert_length - remove)) {
        return 1;
    }
    const int s = seam();
    if (at >= s) {
        advance_seam(at - s);
        back += remove;
    } else {
        // an edit before the seam, which only odd pages cause: the front's bytes after it move
        const int after = s - at;
        const int dropped = remove < after ? remove : after;
        std::memmove(front + at, front + at + dropped, static_cast<size_t>(after - dropped));
        seam_at -= dropped;
        back += remove - dropped;
    }
    if (insert_length > 0) {
        make_room(insert_length);
        char *to = front + at;
        std::memmove(to + insert_length, to, static_cast<size_t>(seam_at - to));
        std::memcpy(to, insert, static_cast<size_t>(insert_length));
        seam_at += insert_length;
    }
    if (at < text_end) {
        text_end += insert_length - remove;
    }
    return 0;
}
