// Removal of embedded objects and scripts that mention a listed URL fragment.
//
// Each url_entry takes one pass over the text, in table order. A pass reads the text and writes it
// again without the elements it cuts out: out[0, written) holds what is done, source[read, ...) the
// rest, unchanged, and the text is the one followed by the other. Bytes are copied only when an
// element goes, so a pass that finds nothing to cut writes nothing. The first pass that cuts reads
// the stage's input; the later ones read `out` itself, which is safe since the writing never
// overtakes the reading.
#include "pagefilter/embedded.h"

#include "core/text.h"
#include "filterlist/config.h"
#include "pagefilter/search.h"

#include <cstdio>
#include <cstring>

static const char *const embed_tags[] = {"<object ", "</object>", "<embed ",    "</embed>",
                                         "<script ", "</script>", "<noscript>", "</noscript>"};
// The longest tag: is_embed_tag reads no further than this.
constexpr int longest_tag = 11;

int is_embed_tag(const char *point) {
    for (const char *tag : embed_tags) {
        if (prefix_match(point, tag)) {
            return 1;
        }
    }
    return 0;
}

namespace {

// The text of one pass. Positions count from the start of the text as it stands: below `written`
// they lie in out, from there on in source, `read` bytes in.
struct object_pass {
    const char *source;
    int read;
    int end;    // the first NUL in source: the searches stop there
    int length; // the body's final NUL in source
    char *out;
    int written;
};

const char *source_at(const object_pass &t, int position) {
    return t.source + t.read + (position - t.written);
}

int position_of(const object_pass &t, const char *p) {
    return t.written + static_cast<int>(p - (t.source + t.read));
}

char byte_at(const object_pass &t, int position) {
    return position < t.written ? t.out[position] : *source_at(t, position);
}

// Every tag begins with "<": testing that byte first keeps the scans cheap. A tag whose first bytes
// are the last ones written is tested in a copy of the text around it: a cut may have joined it.
bool tag_at(const object_pass &t, int position) {
    if (position >= t.written) {
        const char *p = source_at(t, position);
        return *p == '<' && is_embed_tag(p) != 0;
    }
    if (t.out[position] != '<') {
        return false;
    }
    if (t.written - position > longest_tag) {
        return is_embed_tag(t.out + position) != 0;
    }
    char near[longest_tag + 1];
    int n = 0;
    for (; n < longest_tag && position + n < t.written; ++n) {
        near[n] = t.out[position + n];
    }
    for (const char *p = t.source + t.read; n < longest_tag && *p != '\0'; ++n) {
        near[n] = *p++;
    }
    near[n] = '\0';
    return is_embed_tag(near) != 0;
}

// The nearest tag in [low, from], or -1: first in what is left of source, then in out.
int find_tag_back(const object_pass &t, int from, int low) {
    for (int q = from; q >= low && q >= t.written;) {
        const char *lt = find_byte_back(source_at(t, low > t.written ? low : t.written),
                                        source_at(t, q) + 1, '<');
        if (lt == nullptr) {
            break;
        }
        q = position_of(t, lt);
        if (tag_at(t, q)) {
            return q;
        }
        --q;
    }
    for (int q = (from < t.written ? from : t.written - 1); q >= low;) {
        const char *lt = find_byte_back(t.out + low, t.out + q + 1, '<');
        if (lt == nullptr) {
            break;
        }
        q = static_cast<int>(lt - t.out);
        if (tag_at(t, q)) {
            return q;
        }
        --q;
    }
    return -1;
}

// The nearest tag at or after `from`, which lies in source, or -1.
int find_tag_ahead(const object_pass &t, int from) {
    const char *end = t.source + t.end;
    for (const char *p = source_at(t, from); (p = find_byte(p, end, '<')) != nullptr; ++p) {
        if (tag_at(t, position_of(t, p))) {
            return position_of(t, p);
        }
    }
    return -1;
}

// The occurrences of one fragment are visited in page order, and the text only changes where an
// element is cut out, so what the scans found is kept until then: the nearest tag at or before
// `back_from`, and the nearest tag at or after `ahead_from` with the first ">" from it. A page
// full of fragments and with few tags is then scanned once, not once per occurrence.
struct tags_seen {
    bool back_known;
    int back_from;
    int back_tag; // -1: none
    bool ahead_known;
    int ahead_from;
    int ahead_tag;   // -1: none before the text's end
    int ahead_close; // the first ">" at or after ahead_tag, -1 when none
};

int tag_before(const object_pass &t, int occurrence, tags_seen *seen) {
    const bool known = seen->back_known && occurrence >= seen->back_from;
    int tag = find_tag_back(t, occurrence, known ? seen->back_from + 1 : 0);
    if (tag < 0 && known) {
        tag = seen->back_tag;
    }
    seen->back_known = true;
    seen->back_from = occurrence;
    seen->back_tag = tag;
    return tag;
}

// The nearest tag at or after the occurrence, and in *close the first ">" at or after it.
int tag_after(const object_pass &t, int occurrence, tags_seen *seen, int *close) {
    if (seen->ahead_known && occurrence >= seen->ahead_from &&
        (seen->ahead_tag < 0 || occurrence <= seen->ahead_tag)) {
        *close = seen->ahead_close;
        return seen->ahead_tag;
    }
    const int tag = find_tag_ahead(t, occurrence);
    int gt = -1;
    if (tag >= 0 && seen->ahead_known && seen->ahead_tag >= 0 && tag >= seen->ahead_tag &&
        (seen->ahead_close < 0 || tag <= seen->ahead_close)) {
        gt = seen->ahead_close; // no ">" lies between the tag seen before and its ">"
    } else if (tag >= 0) {
        const char *p = find_byte(source_at(t, tag), t.source + t.end, '>');
        gt = p != nullptr ? position_of(t, p) : -1;
    }
    seen->ahead_known = true;
    seen->ahead_from = occurrence;
    seen->ahead_tag = tag;
    seen->ahead_close = gt;
    *close = gt;
    return tag;
}

// Cuts out the text from `open` through `close`, which lies in source.
void cut(object_pass *t, int open, int close) {
    const int after = t->read + (close + 1 - t->written);
    if (open >= t->written) {
        const int kept = open - t->written;
        std::memmove(t->out + t->written, t->source + t->read, static_cast<size_t>(kept));
        t->written += kept;
    } else {
        t->written = open;
    }
    t->read = after;
}

// Removes the elements around each occurrence of one fragment; returns how many went.
int remove_around(object_pass *t, const filter_entry &entry) {
    const needle fragment = make_needle(entry.text, entry.length);
    const char *end = t->source + t->end;
    int removed = 0;
    tags_seen seen{};
    for (const char *from = t->source + t->read;;) {
        const char *found = find_needle(from, end, fragment);
        if (found == nullptr) {
            return removed;
        }
        const int occurrence = position_of(*t, found);
        const int open = tag_before(*t, occurrence, &seen);
        int close = -1;
        const int close_tag = tag_after(*t, occurrence, &seen, &close);
        if (open >= 0 && close_tag >= 0 && close >= 0 && byte_at(*t, open + 1) != '/' &&
            byte_at(*t, close_tag + 1) == '/') {
            cut(t, open, close);
            ++removed;
            from = t->source + t->read; // the text that followed the cut
            seen = tags_seen{};
        } else {
            from = found + 1;
        }
    }
}

} // namespace

int remove_embedded_objects(const char *text, int length, char *out, int capacity) {
    if (length + 1 > capacity) {
        return -1; // out cannot hold the text: the caller broke the contract
    }
    object_pass t{text, 0, 0, length, out, 0};
    int removed = 0;
    bool in_out = false; // the text now lies in out
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.kind != url_entry || e.length <= 0) {
            continue;
        }
        t.end = static_cast<int>(
            static_cast<const char *>(std::memchr(t.source, '\0', t.length + 1UL)) - t.source);
        const int went = remove_around(&t, e);
        if (went == 0) {
            continue;
        }
        removed += went;
        // the rest of the text, its final NUL included, closes up behind what is written
        const int rest = t.length + 1 - t.read;
        std::memmove(out + t.written, t.source + t.read, static_cast<size_t>(rest));
        t = {out, 0, 0, t.written + rest - 1, out, 0};
        in_out = true;
    }
    if (removed != 0) {
        std::printf("%s %d URLs removed\n", timestamp_text(), removed);
    }
    return in_out ? t.length : -1;
}
