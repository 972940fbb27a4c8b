// Filtering the comment blocks of discussion pages.
#include "pagefilter/comments.h"

#include "core/limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "pagefilter/legacy_message.h"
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

int shortest_word; // the shortest content row; more than 64 bytes when there is none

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

// The texts of the walk in one set: the block marker, the block end and the content rows, which
// count as words.
constexpr int marker_index = 0;
constexpr int div_end_index = 1;
constexpr int first_word_index = 2;
text_set walk_texts;

// What begins at a position of the text: bit 1 << marker_index a block marker, 1 << div_end_index
// a block end, 1 << first_word_index a content row as a whole word, judged by the bytes around it
// when it was found.
struct event {
    int from_end; // the position as its distance from the text's end, which edits before it keep
    unsigned char kinds;
};

// The events of a stretch of the unedited text after the seam, found a batch at a time. The walk
// only goes forward, so that stretch is searched once for all the walk's texts together; a query
// from before the stretch, which only odd pages cause, is answered by a search of its own.
struct {
    event list[256];
    int count;
    int covered_from; // the events from here (a distance from the end) to covered_to are listed
    int covered_to;   // 0: up to the text's end
    int hint[3];      // for each kind, where its last query found its event
} ahead;

// Starts the events at offset `from` of the text, before any edit.
void start_events(int from) {
    const int total = static_cast<int>(body_length()) + 1;
    ahead.count = 0;
    ahead.covered_from = total - from;
    ahead.covered_to = total - from;
    ahead.hint[0] = ahead.hint[1] = ahead.hint[2] = 0;
}

// The walk's texts that begin at s (inside text[..., limit]) as event bits; words by the byte
// before them.
unsigned char kinds_at(const char *s, const char *limit, unsigned char before) {
    unsigned char kinds = 0;
    for (unsigned g = set_groups_at(walk_texts, s, limit); g != 0; g &= g - 1) {
        for (int i = walk_texts.first_in_group[__builtin_ctz(g)]; i >= 0;
             i = walk_texts.next_in_group[i]) {
            const auto bit =
                static_cast<unsigned char>(1u << (i < first_word_index ? i : first_word_index));
            if ((kinds & bit) == 0 &&
                (i < first_word_index || !is_ascii_letter(static_cast<char>(before))) &&
                set_text_at(walk_texts, i, s, limit)) {
                kinds = static_cast<unsigned char>(kinds | bit);
            }
        }
    }
    return kinds;
}

// Searches on from the end of the covered stretch (or from the seam, where the walk's edits have
// passed it) for the next batch of events.
void find_more_events() {
    const int total = static_cast<int>(body_length()) + 1;
    const int seam = body_seam();
    int start = total - ahead.covered_to;
    if (start < seam) {
        start = seam;
    }
    // drop the events every kind has passed, those before the seam, and, where the list would
    // still be more than half full, the oldest: a query for them is answered by a search of its own
    constexpr int capacity = static_cast<int>(sizeof ahead.list / sizeof ahead.list[0]);
    int keep = ahead.hint[0] < ahead.hint[1] ? ahead.hint[0] : ahead.hint[1];
    keep = ahead.hint[2] < keep ? ahead.hint[2] : keep;
    while (keep < ahead.count && total - ahead.list[keep].from_end < seam) {
        ++keep;
    }
    keep = ahead.count - keep > capacity / 2 ? ahead.count - capacity / 2 : keep;
    if (total - ahead.covered_to < start) {
        keep = ahead.count; // a gap: what was listed lies before the seam
        ahead.covered_from = total - start;
    } else if (keep > 0) {
        ahead.covered_from = ahead.list[keep - 1].from_end - 1;
    }
    std::memmove(ahead.list, ahead.list + keep, sizeof ahead.list[0] * (ahead.count - keep));
    ahead.count -= keep;
    for (int &h : ahead.hint) {
        h = h > keep ? h - keep : 0;
    }
    const int end = body_text_end();
    int available = 0;
    const char *p = body_span(start, &available);
    const char *text_end = p + (end - start);
    const auto before = static_cast<unsigned char>(start > 0 ? body_byte(start - 1) : '\0');
    constexpr int batch = 128;
    const char *found[batch];
    const char *resume = text_end;
    const int room = capacity - ahead.count;
    const int n = walk_texts.count == 0 || start >= end
                      ? 0
                      : set_candidates(walk_texts, p, text_end - 1, text_end, before, found,
                                       room < batch ? room : batch, 32, &resume);
    for (int k = 0; k < n; ++k) {
        const char *c = found[k];
        const unsigned char kinds =
            kinds_at(c, text_end, c == p ? before : static_cast<unsigned char>(c[-1]));
        if (kinds != 0) {
            ahead.list[ahead.count++] = {total - (start + static_cast<int>(c - p)), kinds};
        }
    }
    ahead.covered_to = resume >= text_end ? 0 : total - (start + static_cast<int>(resume - p));
}

// The first event of `kind` at or after `from`, which lies at or after the seam; -1 when there is
// none before the text's end, -2 when `from` lies before the covered stretch.
int next_event(int kind, int from) {
    const unsigned char bit = static_cast<unsigned char>(1u << kind);
    for (;;) {
        const int total = static_cast<int>(body_length()) + 1;
        if (from < total - ahead.covered_from) {
            return -2;
        }
        int i = ahead.hint[kind];
        while (i > 0 && total - ahead.list[i - 1].from_end >= from) {
            --i;
        }
        while (i < ahead.count &&
               (total - ahead.list[i].from_end < from || (ahead.list[i].kinds & bit) == 0)) {
            ++i;
        }
        ahead.hint[kind] = i;
        if (i < ahead.count) {
            return total - ahead.list[i].from_end;
        }
        if (ahead.covered_to == 0) {
            return -1;
        }
        find_more_events();
    }
}

// body_find for the walk's marker and block end: from the events where it can.
int find_walk_text(int kind, const search_text &needle, int from, int to) {
    if (from >= body_seam()) {
        const int at = next_event(kind, from);
        if (at != -2) {
            return at >= 0 && at <= to - needle.length ? at : -1;
        }
    }
    return body_find(from, to, needle);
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

// The same over plain memory: text[start, end] holds the block and the rest of the text.
bool block_in_one_stretch(const char *text, int start, int marker, int end, comment_block *b) {
    const char *text_end = text + end; // the first NUL
    const char *quote = find_byte(text + start, text_end, '"');
    const int close_at = find_walk_text(div_end_index, div_end_text, start, end);
    const char *close = close_at >= 0 ? text + close_at : nullptr;
    const char *paragraph = find_text(text + start, text_end, "<p>", 3);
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
            tag_end != nullptr ? find_text(tag_end + 1, text_end, "</a>", 4) : nullptr;
        if (link_end == nullptr || name_end == nullptr) {
            return false;
        }
        b->link = offset(line + 9);
        b->link_end = offset(link_end);
        b->name = offset(tag_end + 1);
        b->name_end = offset(name_end);
        return true;
    }
    const char *name_end = find_text(line, text_end, " |", 2);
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
    int marker = find_walk_text(marker_index, marker_text, from, end);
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

// The name and link rows chained by their length, so that a block's author is compared with the
// few rows of the same length only; the content rows go into walk_texts.
short first_of_length[2][limits::filter_text_max + 1];
short next_of_length[limits::filter_table_size];

void prepare_rows() {
    const char *texts[text_set_capacity] = {block_marker, "</div>"};
    int lengths[text_set_capacity] = {marker_text.length, div_end_text.length};
    bool words[text_set_capacity] = {false, false};
    int count = first_word_index;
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
            texts[count] = e.text;
            lengths[count] = e.length;
            words[count] = true;
            ++count;
        }
    }
    make_text_set(&walk_texts, texts, lengths, words, count);
    shortest_word = limits::filter_text_max + 1;
    for (int i = first_word_index; i < count; ++i) {
        shortest_word = lengths[i] < shortest_word ? lengths[i] : shortest_word;
    }
}

bool listed_author_text(const comment_block &b, int chain, int from, int to) {
    if (to - from > limits::filter_text_max) {
        return false;
    }
    for (int i = first_of_length[chain][to - from]; i >= 0; i = next_of_length[i]) {
        const filter_entry &e = filter_table[i];
        if (b.text != nullptr
                ? std::memcmp(b.text + from, e.text, static_cast<size_t>(e.length)) == 0
                : body_equal(from, e.text, e.length) != 0) {
            return true;
        }
    }
    return false;
}

// Whether a content row begins at s as a whole word and ends at or before `limit`.
bool word_at(const char *s, const char *limit, unsigned char before) {
    if (is_ascii_letter(static_cast<char>(before))) {
        return false;
    }
    for (unsigned g = set_groups_at(walk_texts, s, limit); g != 0; g &= g - 1) {
        for (int i = walk_texts.first_in_group[__builtin_ctz(g)]; i >= 0;
             i = walk_texts.next_in_group[i]) {
            if (walk_texts.word[i] && set_text_at(walk_texts, i, s, limit)) {
                return true;
            }
        }
    }
    return false;
}

// Whether a content row begins as a whole word at a position of [from, last] and ends at or
// before `limit`; `before` is the byte before `from`.
bool words_in(const char *from, const char *last, const char *limit, unsigned char before) {
    constexpr int capacity = 128;
    const char *found[capacity];
    for (const char *p = from; p <= last;) {
        const char *resume = p;
        const auto previous = p == from ? before : static_cast<unsigned char>(p[-1]);
        const int n =
            set_candidates(walk_texts, p, last, limit, previous, found, capacity, 1, &resume);
        for (int k = 0; k < n; ++k) {
            const char *c = found[k];
            if (word_at(c, limit, c == from ? before : static_cast<unsigned char>(c[-1]))) {
                return true;
            }
        }
        p = resume;
    }
    return false;
}

// A content row as a whole word in a block that does not lie after the seam: its bytes are copied
// a stretch at a time into a window, each stretch with the bytes a word starting in it may reach.
bool holds_word_across_seam(const comment_block &b) {
    constexpr int stretch = 4096;
    static char window[stretch + limits::filter_text_max + 1];
    const int last = b.end - shortest_word;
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
        if (words_in(window, window + (last_here - s), window + (stop - s), before)) {
            return true;
        }
    }
    return false;
}

// A content row as a whole word in the block. Its first position, whose byte before the walk may
// have edited, is tested alone; the later ones come from the events.
bool contains_word(const comment_block &b) {
    if (shortest_word > limits::filter_text_max || b.end - b.start < shortest_word) {
        return false;
    }
    if (b.text == nullptr || b.start < body_seam()) {
        return holds_word_across_seam(b);
    }
    const char *text = b.text;
    const char *limit = text + b.end;
    const int last = b.end - shortest_word;
    const auto before = static_cast<unsigned char>(b.start > 0 ? body_byte(b.start - 1) : '\0');
    if (word_at(text + b.start, limit, before)) {
        return true;
    }
    for (int s = b.start + 1; s <= last;) {
        const int at = next_event(first_word_index, s);
        if (at == -2) {
            return words_in(text + s, text + last, limit, static_cast<unsigned char>(text[s - 1]));
        }
        if (at < 0 || at > last) {
            return false;
        }
        if (word_at(text + at, limit, static_cast<unsigned char>(text[at - 1]))) {
            return true;
        }
        s = at + 1;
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

// The offset of a position found over plain memory in the block's stretch; -1 for nullptr.
int offset_of(const comment_block &b, const char *p) {
    return p != nullptr ? static_cast<int>(p - b.text) : -1;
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
bool class_value_is_white(const comment_block &b, int class_value, int insert_at, int link_length) {
    const int inside = insert_at - class_value;
    if (link_length == 0 || inside <= 0 || inside >= 6) {
        return (b.text != nullptr && class_value >= b.start
                    ? prefix_match(b.text + class_value, "white-")
                    : body_prefix_match(class_value, "white-")) != 0;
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
    // a page without a block marker stays as it is, and is scanned once for it
    const char *text = message_info.body_start;
    const int text_end = body_known_end();
    const char *marker = find_bytes(text, text + text_end, marker_text);
    if (marker == nullptr) {
        body_pass_end(text_end);
        return;
    }
    const char *first_block = marker;
    while (first_block > text && *first_block != '<') {
        --first_block;
    }
    body_begin(body_written_at_floor);
    start_events(static_cast<int>(first_block - text));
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
        int insert_at = b.name_end;
        if (b.link != b.link_end) {
            insert_at =
                b.text != nullptr
                    ? offset_of(b, find_text(b.text + b.name, b.text + body_text_end(), " |", 2))
                    : body_find(b.name, body_text_end(), bar_text);
        }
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
        if (class_value_is_white(b, b.class_value, insert_at, link_length)) {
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
