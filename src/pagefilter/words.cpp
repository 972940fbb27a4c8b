// Whole-word search for all content rows in one pass. Only a position with no letter before it can
// start a word; there the rows are looked up by the position's first two bytes, so the cost per
// position does not grow with the number of rows.
//
// With AVX2, 32 positions are tested at a time first. Each row belongs to one of 8 groups, by its
// first two bytes; for each of its first three bytes two tables of 16 entries, indexed by the low
// and by the high half of a byte, say which groups have rows that allow it there. A position whose
// bytes pass for some group, with no letter before it, is then looked up as above.
#include "pagefilter/words.h"

#include "core/limits.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "pagefilter/search.h"

#include <cstdint>
#include <initializer_list>

#if defined(PAGEFILTER_AVX2)
#include <immintrin.h>
#endif

namespace {

struct listed_word {
    const char *text;
    int length;
    int next;  // the next row with the same first bytes, or -1
    int group; // the group of the vector test, the same for the rows of a chain
};

listed_word words[limits::filter_table_size];
int word_count;
int shortest_word;
// The rows of two bytes or more chained by a key of their first two bytes, those of one byte by
// that byte with its letter case folded.
int chain_by_pair[limits::word_pair_keys];
int chain_by_byte[256];
int chain_count; // chains so far: each new chain takes the next group

// For the vector test: the groups of the rows whose byte j may have a low half of n, and a high
// half of n (a row shorter than j + 1 bytes lets any byte pass).
constexpr int depth = limits::word_bytes_tested;
alignas(16) unsigned char low_halves[depth][16];
alignas(16) unsigned char high_halves[depth][16];

// Six bits of each of two bytes, with letters folded to lower case: rows with other first bytes may
// share a key, and the comparison tells them apart.
int pair_key(char a, char b) {
    return (static_cast<unsigned char>(a | 0x20) & 63) << 6 |
           (static_cast<unsigned char>(b | 0x20) & 63);
}

int byte_key(char a) {
    return static_cast<unsigned char>(fold_ascii_letter(a));
}

void add_to_halves(const listed_word &w) {
    const auto group = static_cast<unsigned char>(1u << w.group);
    for (int j = 0; j < depth; ++j) {
        if (j >= w.length) {
            for (int n = 0; n < 16; ++n) {
                low_halves[j][n] |= group;
                high_halves[j][n] |= group;
            }
            continue;
        }
        // a letter in either case
        const auto lower = static_cast<unsigned char>(fold_ascii_letter(w.text[j]));
        const auto upper =
            static_cast<unsigned char>(is_ascii_letter(w.text[j]) ? lower - ('a' - 'A') : lower);
        for (unsigned char c : {lower, upper}) {
            low_halves[j][c & 15] |= group;
            high_halves[j][c >> 4] |= group;
        }
    }
}

// Whether row w occurs at s, within [s, to], and no letter follows it.
bool word_matches(const listed_word &w, const char *s, const char *to) {
    if (to - s < w.length) {
        return false;
    }
    for (int i = 0; i < w.length; ++i) {
        if (fold_ascii_letter(s[i]) != fold_ascii_letter(w.text[i])) {
            return false;
        }
    }
    return !is_ascii_letter(s[w.length]);
}

// Whether a row occurs as a whole word at s, whose byte before is no letter.
bool word_at(const char *s, const char *to) {
    for (int i = chain_by_byte[byte_key(s[0])]; i >= 0; i = words[i].next) {
        if (word_matches(words[i], s, to)) {
            return true;
        }
    }
    if (to - s < 2) {
        return false;
    }
    for (int i = chain_by_pair[pair_key(s[0], s[1])]; i >= 0; i = words[i].next) {
        if (word_matches(words[i], s, to)) {
            return true;
        }
    }
    return false;
}

#if defined(PAGEFILTER_AVX2)
// The positions p to p + 31 whose bytes pass the tables for some group and with no letter before
// them, as bits. Reads the bytes p - 1 to p + 31 + depth - 1.
PAGEFILTER_AVX2_CODE inline std::uint64_t word_starts(const char *p, const __m256i *low,
                                                      const __m256i *high) {
    const __m256i nibble = _mm256_set1_epi8(15);
    __m256i groups = _mm256_set1_epi8(-1);
    for (int j = 0; j < depth; ++j) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j));
        const __m256i by_low = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, nibble));
        const __m256i by_high =
            _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
        groups = _mm256_and_si256(groups, _mm256_and_si256(by_low, by_high));
    }
    // a letter, folded to lower case, is 'a' + 0 to 25
    const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
    const __m256i offset =
        _mm256_sub_epi8(_mm256_or_si256(before, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
    const __m256i after_letter =
        _mm256_cmpeq_epi8(_mm256_min_epu8(offset, _mm256_set1_epi8(25)), offset);
    const __m256i no_group = _mm256_cmpeq_epi8(groups, _mm256_setzero_si256());
    return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_or_si256(no_group, after_letter)));
}

// Tests the positions from *p on, 64 at a time, while they lie at or before `last` and the bytes
// read at or before `to`; *p moves to the first position not tested.
PAGEFILTER_AVX2_CODE bool words_by_vectors(const char **p, const char *last, const char *to) {
    __m256i low[depth];
    __m256i high[depth];
    for (int j = 0; j < depth; ++j) {
        low[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(low_halves[j])));
        high[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(high_halves[j])));
    }
    for (const char *s = *p; last - s >= 63 && to - s >= 63 + depth; s += 64, *p = s) {
        for (std::uint64_t starts = word_starts(s, low, high) | word_starts(s + 32, low, high)
                                                                    << 32;
             starts != 0; starts &= starts - 1) {
            if (word_at(s + __builtin_ctzll(starts), to)) {
                return true;
            }
        }
    }
    return false;
}
#endif

} // namespace

void prepare_listed_words() {
    for (int &first : chain_by_pair) {
        first = -1;
    }
    for (int &first : chain_by_byte) {
        first = -1;
    }
    for (int j = 0; j < depth; ++j) {
        for (int n = 0; n < 16; ++n) {
            low_halves[j][n] = high_halves[j][n] = 0;
        }
    }
    word_count = 0;
    chain_count = 0;
    shortest_word = limits::filter_text_max + 1;
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.kind != content_entry || e.length <= 0) {
            continue;
        }
        int &chain = e.length == 1 ? chain_by_byte[byte_key(e.text[0])]
                                   : chain_by_pair[pair_key(e.text[0], e.text[1])];
        const int group = chain >= 0 ? words[chain].group : chain_count++ % 8;
        words[word_count] = {e.text, e.length, chain, group};
        add_to_halves(words[word_count]);
        chain = word_count++;
        shortest_word = e.length < shortest_word ? e.length : shortest_word;
    }
}

bool holds_listed_word(const char *from, const char *to, char before) {
    if (word_count == 0 || to - from < shortest_word) {
        return false;
    }
    const char *last = to - shortest_word; // the last position where a row fits
    if (!is_ascii_letter(before) && word_at(from, to)) {
        return true;
    }
    const char *p = from + 1;
#if defined(PAGEFILTER_AVX2)
    if (vector_searches() && words_by_vectors(&p, last, to)) {
        return true;
    }
#endif
    for (; p <= last; ++p) {
        if (!is_ascii_letter(p[-1]) && word_at(p, to)) {
            return true;
        }
    }
    return false;
}
