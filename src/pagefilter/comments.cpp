// Filtering the comment blocks of discussion pages.
#include "pagefilter/comments.h"

#include "core/limits.h"
#include "core/proxy.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "pagefilter/body.h"

#include <cstdio>
#include <cstring>

static char filter_link[limits::filter_link_size];

namespace {

constexpr char block_marker[] = "com-blck\"";
constexpr char link_suffix[] = "/\">X</a>)";
constexpr int link_suffix_length = sizeof link_suffix - 1;

// The texts the walk looks for.
const search_text marker_text = make_search_text(block_marker, sizeof block_marker - 1);
const search_text div_end_text = make_search_text("</div>", 6);
const search_text paragraph_text = make_search_text("<p>", 3);
const search_text anchor_end_text = make_search_text("</a>", 4);
const search_text bar_text = make_search_text(" |", 2);

// Offsets into the body being edited.
struct comment_block {
    int start;       // the "<" that opens the block's tag
    int class_value; // after the first double quote from the start
    int end;         // right after the first "</div>" from the start
    int name;        // author_name: [name, name_end)
    int name_end;
    int link; // author_link: [link, link_end), empty for a plain author
    int link_end;
    // where offset 0 would lie if the text from the block's start to the first NUL, which lies
    // in one stretch, continued back to it; nullptr when the block lies across the seam
    const char *text;
};

// The occurrences of a text ahead of the walk, found a batch at a time in the unedited stretch
// after the seam and kept as distances from the text's end, which the walk's edits behind them do
// not change. The walk only goes forward, so the stretch is searched once for each text.
struct lookahead {
    const search_text *needle;
    int from_end[64];
    int count;
    int next;
    int searched_from_end; // searched from the seam up to here; 0: to the text's end
};

lookahead markers;
lookahead div_ends;

void start_lookahead(lookahead *l, const search_text *needle) {
    l->needle = needle;
    l->count = 0;
    l->next = 0;
    l->searched_from_end = -1; // nothing searched yet
}

// The first occurrence of the text in [from, to - length], where from lies at or after the seam,
// or -1. Texts that cannot overlap themselves only: the search goes on after each occurrence.
int find_ahead(lookahead *l, int from, int to) {
    const int total = static_cast<int>(body_length()) + 1;
    const int length = l->needle->length;
    for (;;) {
        for (; l->next < l->count; ++l->next) {
            const int at = total - l->from_end[l->next];
            if (at >= from) {
                return at <= to - length ? at : -1;
            }
        }
        int start = from;
        if (l->searched_from_end >= 0 && total - l->searched_from_end > start) {
            start = total - l->searched_from_end;
        }
        const int end = body_text_end();
        if (l->searched_from_end == 0 || end - start < length) {
            return -1;
        }
        int available = 0;
        const char *p = body_span(start, &available);
        int offsets[64];
        const char *rest = nullptr;
        const int n = find_all(p, p + (end - start), *l->needle, offsets, 64, &rest);
        for (int i = 0; i < n; ++i) {
            l->from_end[i] = total - (start + offsets[i]);
        }
        l->count = n;
        l->next = 0;
        l->searched_from_end = rest == p + (end - start) ? 0 : total - (start + static_cast<int>(rest - p));
        if (n == 0) {
            return -1;
        }
    }
}

// body_find for the walk: from the lookahead where it can.
int find_text(lookahead *l, int from, int to) {
    return from >= body_seam() ? find_ahead(l, from, to) : body_find(from, to, *l->needle);
}

// The block whose tag opens at `start` (its marker at `marker`), over both stretches of the body.
bool block_across_seam(int start, int marker, int end, comment_block *b) {
    int quote = body_find_byte(start, end, '"');
    int close = body_find(start, end, div_end_text);
    int paragraph = body_find(start, end, paragraph_text);
    if (quote < 0 || close < 0 || close < marker || paragraph < 0) {
        return false;
    }
    b->start = start;
    b->class_value = quote + 1;
    b->end = close + 6;
    b->text = nullptr;
    int line = paragraph + 3;
    if (body_prefix_match(line, "<a href=\"")) {
        if (end - line < 9) {
            return false;
        }
        b->link = line + 9;
        b->link_end = body_find_byte(b->link, end, '"');
        int tag_end = body_find_byte(line, end, '>');
        b->name = tag_end >= 0 ? tag_end + 1 : -1;
        b->name_end = tag_end >= 0 ? body_find(b->name, end, anchor_end_text) : -1;
        return b->link_end >= 0 && b->name_end >= 0;
    }
    b->link = b->link_end = line;
    b->name = line;
    b->name_end = body_find(line, end, bar_text);
    return b->name_end >= 0;
}

// The first occurrence of a short text expected soon after `from`, in [from, to).
const char *find_near(const char *from, const char *to, const char *text, int length) {
    for (const char *p = from; to - p >= length; ++p) {
        p = static_cast<const char *>(std::memchr(p, text[0], static_cast<size_t>(to - p - length + 1)));
        if (p == nullptr) {
            return nullptr;
        }
        if (std::memcmp(p + 1, text + 1, static_cast<size_t>(length - 1)) == 0) {
            return p;
        }
    }
    return nullptr;
}

// The same over plain memory: text[start, end] holds the block and the rest of the text.
bool block_in_one_stretch(const char *text, int start, int marker, int end, comment_block *b) {
    const char *text_end = text + end; // the first NUL
    const char *quote = find_byte(text + start, text_end, '"');
    const int close_at = find_text(&div_ends, start, end);
    const char *close = close_at >= 0 ? text + close_at : nullptr;
    const char *paragraph = find_near(text + start, text_end, "<p>", 3);
    if (quote == nullptr || close == nullptr || close < text + marker || paragraph == nullptr) {
        return false;
    }
    auto offset = [text](const char *p) { return static_cast<int>(p - text); };
    b->start = start;
    b->class_value = offset(quote + 1);
    b->end = offset(close + 6);
    b->text = text;
    const char *line = paragraph + 3;
    if (prefix_match(line, "<a href=\"")) {
        if (text_end - line < 9) {
            return false;
        }
        const char *link_end = find_byte(line + 9, text_end, '"');
        const char *tag_end = find_byte(line, text_end, '>');
        const char *name_end =
            tag_end != nullptr ? find_near(tag_end + 1, text_end, "</a>", 4) : nullptr;
        if (link_end == nullptr || name_end == nullptr) {
            return false;
        }
        b->link = offset(line + 9);
        b->link_end = offset(link_end);
        b->name = offset(tag_end + 1);
        b->name_end = offset(name_end);
        return true;
    }
    const char *name_end = find_near(line, text_end, " |", 2);
    if (name_end == nullptr) {
        return false;
    }
    b->link = b->link_end = b->name = offset(line);
    b->name_end = offset(name_end);
    return true;
}

// Finds the block whose marker is the first at or after `from`. false when there is none or its
// structure breaks off; a block whose "</div>" does not lie after its marker counts as broken,
// since the walk would otherwise find the same marker again.
bool find_block(int from, int end, comment_block *b) {
    int marker = find_text(&markers, from, end);
    if (marker < 0) {
        return false;
    }
    int start = body_find_byte_back(marker, 0, '<');
    if (start < 0) {
        return false;
    }
    int available = 0;
    const char *at_start = body_span(start, &available);
    if (available <= end - start) {
        return block_across_seam(start, marker, end, b);
    }
    return block_in_one_stretch(at_start - start, start, marker, end, b);
}

// The content rows as a set of words, and the name and link rows chained by their length, so
// that a block's author is compared with the few rows of the same length only.
text_set content_words;
short first_of_length[2][limits::filter_text_max + 1];
short next_of_length[limits::filter_table_size];

void prepare_rows() {
    const char *texts[limits::filter_table_size];
    int lengths[limits::filter_table_size];
    int words = 0;
    for (auto &chains : first_of_length) {
        for (short &first : chains) {
            first = -1;
        }
    }
    for (int i = filter_count - 1; i >= 0; --i) {
        const filter_entry &e = filter_table[i];
        if ((e.kind == name_entry || e.kind == link_entry) && e.length >= 0 &&
            e.length <= limits::filter_text_max) {
            short &first = first_of_length[e.kind == link_entry ? 1 : 0][e.length];
            next_of_length[i] = first;
            first = static_cast<short>(i);
        }
    }
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.kind == content_entry && e.length > 0) {
            texts[words] = e.text;
            lengths[words] = e.length;
            ++words;
        }
    }
    make_text_set(&content_words, true, texts, lengths, words);
}

bool listed_author_text(const comment_block &b, int chain, int from, int to) {
    if (to - from > limits::filter_text_max) {
        return false;
    }
    for (int i = first_of_length[chain][to - from]; i >= 0; i = next_of_length[i]) {
        const filter_entry &e = filter_table[i];
        if (b.text != nullptr ? std::memcmp(b.text + from, e.text, static_cast<size_t>(e.length)) == 0
                              : body_equal(from, e.text, e.length) != 0) {
            return true;
        }
    }
    return false;
}

// A content row as a whole word in a block that lies across the seam: its bytes are copied a
// stretch at a time into a window, each stretch with the bytes a word starting in it may reach.
bool holds_word_across_seam(const comment_block &b) {
    constexpr int stretch = 4096;
    static char window[stretch + limits::filter_text_max + 1];
    const int last = b.end - content_words.shortest;
    for (int s = b.start; s <= last; s += stretch) {
        const int stop = b.end < s + stretch + limits::filter_text_max
                             ? b.end
                             : s + stretch + limits::filter_text_max;
        for (int at = s; at <= stop;) {
            int available = 0;
            const char *p = body_span(at, &available);
            const int n = available < stop + 1 - at ? available : stop + 1 - at;
            std::memcpy(window + (at - s), p, static_cast<size_t>(n));
            at += n;
        }
        const int last_here = last < s + stretch - 1 ? last : s + stretch - 1;
        const auto before = static_cast<unsigned char>(s > 0 ? body_byte(s - 1) : '\0');
        int which = 0;
        if (find_in_set(content_words, window, window + (last_here - s), window + (stop - s),
                        before, &which) != nullptr) {
            return true;
        }
    }
    return false;
}

// The next position at or after `from`, which lies after the seam, where a content row occurs
// as a whole word before the text's end, found ahead like the lookaheads' texts; -1 when none.
struct {
    int from_end;           // the position found, or -1
    int searched_from_end;  // searched from the seam up to here; 0: to the text's end
} word_ahead;

int next_word(int from) {
    const int total = static_cast<int>(body_length()) + 1;
    if (word_ahead.from_end >= 0 && total - word_ahead.from_end >= from) {
        return total - word_ahead.from_end;
    }
    if (word_ahead.searched_from_end == 0 && word_ahead.from_end < 0) {
        return -1;
    }
    const int end = body_text_end();
    const int last = end - content_words.shortest;
    if (from > last) {
        return -1;
    }
    int available = 0;
    const char *p = body_span(from, &available);
    int which = 0;
    const char *found = find_in_set(content_words, p, p + (last - from), p + (end - from),
                                    static_cast<unsigned char>(p[-1]), &which);
    word_ahead.from_end = found != nullptr ? total - (from + static_cast<int>(found - p)) : -1;
    word_ahead.searched_from_end = found != nullptr ? word_ahead.from_end : 0;
    return found != nullptr ? total - word_ahead.from_end : -1;
}

bool contains_word(const comment_block &b) {
    if (content_words.count == 0 || b.end - b.start < content_words.shortest) {
        return false;
    }
    if (b.text == nullptr) {
        return holds_word_across_seam(b);
    }
    const char *text = b.text;
    const char *limit = text + b.end;
    const int last = b.end - content_words.shortest;
    const auto before = static_cast<unsigned char>(b.start > 0 ? body_byte(b.start - 1) : '\0');
    int which = 0;
    if (b.start < body_seam()) {
        return find_in_set(content_words, text + b.start, text + last, limit, before, &which) !=
               nullptr;
    }
    // the block's first position, whose byte before the walk may have edited, is tested alone;
    // the later ones are found ahead
    if (find_in_set(content_words, text + b.start, text + b.start, limit, before, &which)) {
        return true;
    }
    for (int s = next_word(b.start + 1); s >= 0 && s <= last; s = next_word(s + 1)) {
        if (find_in_set(content_words, text + s, text + s, limit,
                        static_cast<unsigned char>(text[s - 1]), &which)) {
            return true;
        }
    }
    return false;
}

bool block_is_listed(const comment_block &b) {
    return listed_author_text(b, 0, b.name, b.name_end) ||
           listed_author_text(b, 1, b.link, b.link_end) || contains_word(b);
}

// Every byte as its two lowercase hexadecimal digits.
struct hex_pairs {
    char pair[256][2];
    hex_pairs() {
        static const char digits[] = "0123456789abcdef";
        for (int c = 0; c < 256; ++c) {
            pair[c][0] = digits[c >> 4];
            pair[c][1] = digits[c & 15];
        }
    }
} const hex;

// Writes the hex pairs of the body's bytes [from, to) at out.
char *hex_pair_text(char *out, const comment_block &b, int from, int to) {
    if (b.text != nullptr) {
        for (const char *p = b.text + from; p < b.text + to; ++p) {
            std::memcpy(out, hex.pair[static_cast<unsigned char>(*p)], 2);
            out += 2;
        }
        return out;
    }
    for (int at = from; at < to; ++at) {
        std::memcpy(out, hex.pair[static_cast<unsigned char>(body_byte(at))], 2);
        out += 2;
    }
    return out;
}

// filter_link up to the encoded segment, the same for every block of a reply.
int link_head_length;

// Builds the block's "X" link in filter_link; its length, or 0 when the encoded segment does not
// fit its 1,024-byte field or the link its own.
int build_filter_link(const comment_block &b) {
    const long segment = 2L * (b.name_end - b.name) + 2 + 2L * (b.link_end - b.link) + 2;
    const long n = link_head_length + segment + link_suffix_length;
    if (segment >= limits::hex_text_size || link_head_length <= 0 ||
        n >= limits::filter_link_size) {
        return 0;
    }
    char *out = filter_link + link_head_length;
    out = hex_pair_text(out, b, b.name, b.name_end);
    std::memcpy(out, "00", 2);
    out = hex_pair_text(out + 2, b, b.link, b.link_end);
    std::memcpy(out, "00", 2);
    out += 2;
    std::memcpy(out, link_suffix, link_suffix_length);
    return static_cast<int>(n);
}

// Whether the class value begins with "white-" once the "X" link of link_length bytes stands at
// insert_at: where the link goes inside the value's first six bytes, the test reads on into it.
bool class_value_is_white(int class_value, int insert_at, int link_length) {
    const int inside = insert_at - class_value;
    if (link_length == 0 || inside <= 0 || inside >= 6) {
        return body_prefix_match(class_value, "white-") != 0;
    }
    char window[7];
    for (int k = 0; k < inside; ++k) {
        window[k] = body_byte(class_value + k);
    }
    for (int k = inside; k < 6; ++k) {
        window[k] = k - inside < link_length ? filter_link[k - inside] : '\0';
    }
    window[6] = '\0';
    return prefix_match(window, "white-") != 0;
}

void insert_link(int at, int link_length) {
    if (link_length > 0) {
        body_replace(at, 0, filter_link, link_length);
    }
}

// Takes "white-" off the class value (stripe -6) or puts it on (stripe 6).
void edit_class_value(int class_value, int stripe) {
    if (stripe < 0) {
        body_replace(class_value, 6, nullptr, 0);
    } else if (stripe > 0) {
        body_replace(class_value, 0, "white-", 6);
    }
}

} // namespace

void filter_comments() {
    prepare_rows();
    link_head_length =
        std::snprintf(filter_link, sizeof filter_link, " (<a href=\"http://%s:%d%s",
                      proxy_settings.listen_host, proxy_settings.listen_port, filter_path);
    if (link_head_length >= limits::filter_link_size) {
        link_head_length = -1;
    }
    body_begin(body_written_at_floor);
    start_lookahead(&markers, &marker_text);
    start_lookahead(&div_ends, &div_end_text);
    word_ahead.from_end = -1;
    word_ahead.searched_from_end = -1;
    int tested = 0;
    int removed = 0;
    int stripe_state = 0;
    int position = 0;
    comment_block b{};
    while (find_block(position, body_text_end(), &b)) {
        ++tested;
        if (block_is_listed(b)) {
            body_replace(b.start, b.end - b.start, nullptr, 0);
            ++removed;
            continue;
        }
        int insert_at =
            b.link != b.link_end ? body_find(b.name, body_text_end(), bar_text) : b.name_end;
        if (insert_at < 0) {
            --tested; // broken structure: the walk ends before this block
            break;
        }
        // The "X" link and "white-" are left out where the body would outgrow message_buffer or
        // the author's texts do not fit the link's fields; the block itself stays intact. What
        // fits is decided in the order link, then class value; the edits are then made in page
        // order, so that each lands after the text already written.
        const long length = body_length();
        int link_length = build_filter_link(b);
        if (link_length != 0 && !body_fits(length + link_length)) {
            link_length = 0;
        }
        int class_value = b.class_value;
        if (insert_at <= class_value) {
            class_value += link_length;
        }
        int stripe = 0; // bytes the class value gains: 6, -6 or 0
        if (class_value_is_white(b.class_value, insert_at, link_length)) {
            stripe = stripe_state == 0 ? -6 : 0;
        } else if (stripe_state == 1 && body_fits(length + link_length + 6)) {
            stripe = 6;
        }
        if (insert_at <= b.class_value) {
            insert_link(insert_at, link_length);
            edit_class_value(class_value, stripe);
        } else {
            edit_class_value(class_value, stripe);
            insert_link(insert_at + stripe, link_length);
        }
        b.end += stripe;
        stripe_state = 1 - stripe_state;
        position = b.end + link_length;
    }
    body_finish();
    if (tested != 0) {
        std::printf("%s %d posts tested, %d removed, %.1f%%\n", timestamp_text(), tested, removed,
                    removed * 100.0 / tested);
    }
}
