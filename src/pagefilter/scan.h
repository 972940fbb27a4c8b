// Searches over plain memory for the page edits: one text, or a set of texts, or words of a set.
//
// Each search tests a few bytes of what it looks for at many positions at once with the widest
// vector instructions the processor has (AVX-512 or AVX2 on x86-64, chosen when the proxy starts),
// and compares whole texts only where those bytes agree. Every variant gives the same results;
// MIVREL_NO_AVX512 and MIVREL_NO_VECTORS leave the wider ones out of a build, so that the tests
// can compare them all.
#pragma once

#include "core/limits.h"

// A text to search for, with the three of its bytes that are rarest in pages: those are tested
// first. The text is not copied; it must outlive the searches.
struct search_text {
    const char *text;
    int length;
    int probe[3]; // offsets of the bytes tested first; repeated in texts of fewer than 3 bytes
};
search_text make_search_text(const char *text, int length);

// The first occurrence of the text that lies inside [from, to), or nullptr.
const char *find_bytes(const char *from, const char *to, const search_text &needle);

// The offsets of the occurrences of the text inside [from, to) from `from`, in order, each
// search going on after the previous occurrence; at most `capacity` of them. Returns how many
// were stored; *rest receives where the search stopped (`to` when it ran to the end).
int find_all(const char *from, const char *to, const search_text &needle, int *offsets,
             int capacity, const char **rest);

// Bytes of each text of a set tested at once before it is compared whole.
constexpr int text_set_depth = 4;
constexpr int text_set_capacity = limits::filter_table_size + 8;

// A set of texts looked for together. A text is either compared byte for byte anywhere, or is a
// word: letters A-Z and a-z compared without regard to case, and no letter right before it nor
// right after it.
struct text_set {
    int count;
    int shortest;
    const char *text[text_set_capacity];
    int length[text_set_capacity];
    bool word[text_set_capacity];
    // the texts in up to 8 groups by their first bytes, words apart from other texts; a group's
    // texts are chained in order
    signed char first_in_group[8];
    signed char next_in_group[text_set_capacity];
    unsigned char word_groups; // the groups that hold words only
    // byte_class[j][b]: the groups with a text whose byte j can be b, or that is shorter than
    // j + 1 bytes; upper_classes[j]: those of any b >= 128
    alignas(64) unsigned char byte_class[text_set_depth][256];
    unsigned char upper_classes[text_set_depth];
    // the same by half bytes: the groups of every byte with low half n, and with high half n
    alignas(16) unsigned char half_low[text_set_depth][16];
    alignas(16) unsigned char half_high[text_set_depth][16];
};

// Prepares `set` for the texts text[i][0, length[i]) (lengths 1 to 64; word[i] says how each is
// matched), i < count <= text_set_capacity. The texts are not copied.
void make_text_set(text_set *set, const char *const *texts, const int *lengths, const bool *words,
                   int count);

// Positions in [from, last] where a text of the set may begin: its first bytes agree and, for a
// word, no letter comes right before it (`before` stands for the byte before `from`). Stores them
// in order in out[], at most `capacity` (at least enough + 63), and stops once it has `enough`;
// returns their number and in *resume the first position not looked at. Reads the bytes
// [from, limit] only; a text's bytes beyond `limit` count as 0.
int set_candidates(const text_set &set, const char *from, const char *last, const char *limit,
                   unsigned char before, const char **out, int capacity, int enough,
                   const char **resume);
// The groups whose texts may begin at s (their first bytes agree; the byte before is not tested).
unsigned set_groups_at(const text_set &set, const char *s, const char *limit);
// Whether text i occurs at s and ends at or before `limit`; a word also with no letter at its
// end (the byte before it is not tested).
bool set_text_at(const text_set &set, int i, const char *s, const char *limit);

// Which vector instructions the searches use: "AVX-512", "AVX2" or "none".
const char *scan_vector_name();
