// Filtering the comment blocks of discussion pages.
//
// The walk copies the body from `in` to `out` as it goes: out[0, written) holds the text up to the
// last edit, in[read, final_nul] the rest as it came, and the text is the one followed by the
// other. Positions count from the text's start as it stands, whichever buffer holds them. Bytes
// are copied only when an edit comes, so the text between two edits moves in one piece, once.
//
// Every search runs forwards over the rest, in `in`. A few odd pages need text from before the
// last edit: a block whose nearest "<" lies before it, or a walk that goes on inside an "X" link
// placed after its block's end. Then the text from there to the last edit goes back in front of
// the rest (rewind), where the searches find it in one piece with what follows.
#include "pagefilter/comments.h"

#include "core/limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "filterlist/filter_url.h"
#include "pagefilter/search.h"
#include "pagefilter/words.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char block_marker[] = "com-blck\"";
const needle marker_needle = make_needle(block_marker, sizeof block_marker - 1);
const needle block_end_needle = make_needle("</div>", 6);

// ---- the text being walked ---------------------------------------------------------------------

struct walk {
    char *in;
    int read;
    int end;       // the first NUL in `in` from read on: the searches stop there
    int final_nul; // the NUL after the body, in `in`
    char *out;
    int written;
    int capacity; // bytes of each buffer
    bool edited;
};

const char *rest_at(const walk &w, int position) {
    return w.in + w.read + (position - w.written);
}

int position_of(const walk &w, const char *p) {
    return w.written + static_cast<int>(p - (w.in + w.read));
}

long text_length(const walk &w) {
    return static_cast<long>(w.written) + (w.final_nul - w.read);
}

bool fits(const walk &w, int growth) {
    return text_length(w) + growth + 1 <= w.capacity;
}

// Puts out[position, written) back in front of the rest. Where in's buffer has too little room
// before the rest, the rest first moves up against the buffer's end: the text and its NUL fit one
// buffer, so the room is there then.
void rewind(walk *w, int position) {
    const int count = w->written - position;
    if (count > w->read) {
        const int shift = w->capacity - 1 - w->final_nul;
        std::memmove(w->in + w->read + shift, w->in + w->read,
                     static_cast<size_t>(w->final_nul - w->read + 1));
        w->read += shift;
        w->end += shift;
        w->final_nul += shift;
    }
    std::memcpy(w->in + w->read - count, w->out + position, static_cast<size_t>(count));
    w->read -= count;
    w->written = position;
}

// Copies the rest up to p (which lies in it) to out.
void copy_up_to(walk *w, const char *p) {
    const auto n = static_cast<int>(p - (w->in + w->read));
    std::memcpy(w->out + w->written, w->in + w->read, static_cast<size_t>(n));
    w->written += n;
    w->read += n;
}

void insert_at(walk *w, const char *p, const char *text, int length) {
    copy_up_to(w, p);
    std::memcpy(w->out + w->written, text, static_cast<size_t>(length));
    w->written += length;
    w->edited = true;
}

void remove_at(walk *w, const char *p, int length) {
    copy_up_to(w, p);
    w->read += length;
    w->edited = true;
}

// The byte before p (which lies in the rest) in the text as it stands; '\0' at its start.
char byte_before(const walk &w, const char *p) {
    if (p > w.in + w.read) {
        return p[-1];
    }
    return w.written > 0 ? w.out[w.written - 1] : '\0';
}

// Copies the rest, its final NUL included, to out; the new length, or -1 when nothing changed.
int finish(walk *w) {
    if (!w->edited) {
        return -1;
    }
    const int rest = w->final_nul - w->read + 1;
    std::memcpy(w->out + w->written, w->in + w->read, static_cast<size_t>(rest));
    return w->written + rest - 1;
}

// ---- comment blocks ----------------------------------------------------------------------------

// Pointers into the rest, in `in`.
struct comment_block {
    const char *start;       // the "<" that opens the block's tag
    const char *class_value; // after the first double quote from the start
    const char *end;         // right after the first "</div>" from the start
    const char *name;        // author_name: [name, name_end)
    const char *name_end;
    const char *link; // author_link: [link, link_end), empty for a plain author
    const char *link_end;
};

// The parts of the block whose tag opens at `start` (its marker at `marker`), all searched up to
// the text's end; false where the structure breaks off. A block whose "</div>" does not lie after
// its marker counts as broken, since the walk would otherwise find the same marker again.
bool read_block(const char *start, const char *marker, const char *text_end, comment_block *b) {
    const char *quote = find_byte(start, text_end, '"');
    const char *close = find_needle(start, text_end, block_end_needle);
    const char *paragraph = find_text(start, text_end, "<p>", 3);
    if (quote == nullptr || close == nullptr || close < marker || paragraph == nullptr) {
        return false;
    }
    b->start = start;
    b->class_value = quote + 1;
    b->end = close + 6;
    const char *line = paragraph + 3;
    if (prefix_match(line, "<a href=\"")) {
        if (text_end - line < 9) {
            return false;
        }
        b->link = line + 9;
        b->link_end = find_byte(b->link, text_end, '"');
        const char *tag_end = find_byte(line, text_end, '>');
        b->name = tag_end != nullptr ? tag_end + 1 : nullptr;
        b->name_end = tag_end != nullptr ? find_text(b->name, text_end, "</a>", 4) : nullptr;
        return b->link_end != nullptr && b->name_end != nullptr;
    }
    b->link = b->link_end = b->name = line;
    b->name_end = find_text(line, text_end, " |", 2);
    return b->name_end != nullptr;
}

// Finds the block whose marker is the first at or after `position`; false when there is none or
// its structure breaks off. Its start, the nearest "<" before the marker, may lie before the
// last edit: the text from there is rewound first.
bool find_block(walk *w, int position, comment_block *b) {
    if (position < w->written) {
        rewind(w, position);
    }
    const char *marker = find_needle(rest_at(*w, position), w->in + w->end, marker_needle);
    if (marker == nullptr) {
        return false;
    }
    const char *start = find_byte_back(w->in + w->read, marker, '<');
    if (start == nullptr) {
        const char *written_lt = find_byte_back(w->out, w->out + w->written, '<');
        if (written_lt == nullptr) {
            return false;
        }
        const int marker_position = position_of(*w, marker);
        rewind(w, static_cast<int>(written_lt - w->out));
        marker = rest_at(*w, marker_position);
        start = w->in + w->read;
    }
    return read_block(start, marker, w->in + w->end, b);
}

// ---- which blocks go ---------------------------------------------------------------------------

// The name and link rows chained by their length, so that an author is compared with the rows of
// the same kind and length only.
int first_of_length[2][limits::filter_text_max + 1];
int next_of_length[limits::filter_table_size];

void prepare_author_rows() {
    for (auto &chains : first_of_length) {
        for (int &first : chains) {
            first = -1;
        }
    }
    for (int i = filter_count - 1; i >= 0; --i) {
        const filter_entry &e = filter_table[i];
        if ((e.kind == name_entry || e.kind == link_entry) && e.length >= 0 &&
            e.length <= limits::filter_text_max) {
            int &first = first_of_length[e.kind == link_entry ? 1 : 0][e.length];
            next_of_length[i] = first;
            first = i;
        }
    }
}

// Whether a row of the chain (0 names, 1 links) holds exactly the text [from, to).
bool author_is_listed(int chain, const char *from, const char *to) {
    const long length = to - from;
    if (length > limits::filter_text_max) {
        return false;
    }
    for (int i = first_of_length[chain][length]; i >= 0; i = next_of_length[i]) {
        if (std::memcmp(from, filter_table[i].text, static_cast<size_t>(length)) == 0) {
            return true;
        }
    }
    return false;
}

bool block_is_listed(const walk &w, const comment_block &b) {
    return author_is_listed(0, b.name, b.name_end) || author_is_listed(1, b.link, b.link_end) ||
           holds_listed_word(b.start, b.end, byte_before(w, b.start));
}

// ---- kept blocks -------------------------------------------------------------------------------

char x_link[limits::filter_link_size];
// x_link up to the author segment, the same for every block of a reply; -1 when it does not fit.
int x_link_head;
constexpr char x_link_tail[] = "/\">X</a>)";
constexpr int x_link_tail_length = sizeof x_link_tail - 1;

void start_x_links() {
    char address[limits::proxy_address_size];
    format_proxy_address(address);
    const int n =
        std::snprintf(x_link, sizeof x_link, " (<a href=\"http://%s%s", address, filter_path);
    x_link_head = n < limits::filter_link_size ? n : -1;
}

// Builds the block's "X" link in x_link; its length, or 0 when the author segment does not fit
// its 1,024-byte field or the link its own.
int build_x_link(const comment_block &b) {
    if (x_link_head < 0) {
        return 0;
    }
    const int room = limits::filter_link_size - 1 - x_link_head - x_link_tail_length;
    const int segment = encode_author_segment(
        x_link + x_link_head, room < limits::hex_text_size - 1 ? room : limits::hex_text_size - 1,
        b.name, static_cast<int>(b.name_end - b.name), b.link,
        static_cast<int>(b.link_end - b.link));
    if (segment < 0) {
        return 0;
    }
    std::memcpy(x_link + x_link_head + segment, x_link_tail, x_link_tail_length);
    return x_link_head + segment + x_link_tail_length;
}

// Takes "white-" off the class value (change -6) or puts it on (change 6).
void edit_class_value(walk *w, const char *class_value, int change) {
    if (change < 0) {
        remove_at(w, class_value, 6);
    } else if (change > 0) {
        insert_at(w, class_value, "white-", 6);
    }
}

// Gives a kept block its "X" link at `link_at` and its place in the alternation of the class
// value; returns the position right after the block as edited. The "X" link, and then "white-",
// are left out where the body would outgrow its buffer or the author's texts do not fit the
// link's fields; the block itself stays intact.
int keep_block(walk *w, const comment_block &b, const char *link_at, int *stripe_state) {
    int link_length = build_x_link(b);
    if (link_length != 0 && !fits(*w, link_length)) {
        link_length = 0;
    }
    // the value is tested as it reads once the link is in: a link placed inside its first six
    // bytes starts with a space, where "white-" holds none
    const bool link_inside_value =
        link_length != 0 && link_at > b.class_value && link_at < b.class_value + 6;
    const bool white = !link_inside_value && prefix_match(b.class_value, "white-") != 0;
    int value_change = 0; // bytes the class value gains
    if (white && *stripe_state == 0) {
        value_change = -6;
    } else if (!white && *stripe_state == 1 && fits(*w, link_length + 6)) {
        value_change = 6;
    }
    const int after_block = position_of(*w, b.end) + value_change + link_length;
    // the edits are made in page order, each after the text already written
    if (link_at <= b.class_value) {
        if (link_length != 0) {
            insert_at(w, link_at, x_link, link_length);
        }
        edit_class_value(w, b.class_value, value_change);
    } else {
        edit_class_value(w, b.class_value, value_change);
        if (link_length != 0) {
            insert_at(w, link_at, x_link, link_length);
        }
    }
    *stripe_state = 1 - *stripe_state;
    return after_block;
}

} // namespace

int filter_comments(char *text, int length, char *out, int capacity) {
    prepare_author_rows();
    prepare_listed_words();
    start_x_links();
    const auto end =
        static_cast<int>(static_cast<const char *>(std::memchr(text, '\0', length + 1UL)) - text);
    walk w{text, 0, end, length, out, 0, capacity, false};
    int tested = 0;
    int removed = 0;
    int stripe_state = 0;
    // The next block's marker is the first at or after `position`, which a removed block leaves
    // where it was. No marker begins between there and the removed block's place unless it runs
    // into the text that now follows that place: the search starts just before the place.
    int position = 0;
    int search_from = 0;
    comment_block b{};
    while (find_block(&w, search_from, &b)) {
        ++tested;
        if (block_is_listed(w, b)) {
            const int place = position_of(w, b.start);
            remove_at(&w, b.start, static_cast<int>(b.end - b.start));
            ++removed;
            const int joined = place - (marker_needle.length - 1);
            search_from = joined > position ? joined : position;
            continue;
        }
        // a linked author's link goes before the first " |" after the name
        const char *link_at =
            b.link != b.link_end ? find_text(b.name, w.in + w.end, " |", 2) : b.name_end;
        if (link_at == nullptr) {
            --tested; // broken structure: the walk ends before this block
            break;
        }
        position = search_from = keep_block(&w, b, link_at, &stripe_state);
    }
    if (tested != 0) {
        std::printf("%s %d posts tested, %d removed, %.1f%%\n", timestamp_text(), tested, removed,
                    removed * 100.0 / tested);
    }
    return finish(&w);
}
