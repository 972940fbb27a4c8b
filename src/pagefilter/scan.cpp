// Searches over plain memory: one text, a set of texts, words of a set; AVX-512, AVX2 and plain
// variants of each.
#include "pagefilter/scan.h"

#include "core/text.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(MIVREL_NO_VECTORS)
#define MIVREL_AVX2 1
#include <immintrin.h>
#if !defined(MIVREL_NO_AVX512)
#define MIVREL_AVX512 1
#endif
#endif

#define AVX2_TARGET __attribute__((target("avx2")))
#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi")))

namespace {

enum vector_level { plain, avx2, avx512 };

vector_level detect_level() {
#if defined(MIVREL_AVX512)
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi")) {
        return avx512;
    }
#endif
#if defined(MIVREL_AVX2)
    if (__builtin_cpu_supports("avx2")) {
        return avx2;
    }
#endif
    return plain;
}

const vector_level level = detect_level();

// How common a byte is in HTML and English text: the rarest bytes of a text are the ones to test
// first. Bytes not listed are the rarest of all. Built by the compiler, so that texts prepared
// while the program starts up see it whole.
struct rank_table {
    unsigned char rank[256];
    constexpr rank_table() : rank() {
        constexpr char common[] = " etaoinsrhldcu\"<>=/mfpg.wybv,-k\n:0123456789";
        constexpr int n = static_cast<int>(sizeof common - 1);
        for (int i = 0; i < n; ++i) {
            rank[static_cast<unsigned char>(common[i])] = static_cast<unsigned char>(n + 1 - i);
        }
    }
};
constexpr rank_table byte_rank{};

inline bool is_letter(unsigned char c) {
    return is_ascii_letter(static_cast<char>(c));
}

inline unsigned char fold(unsigned char c) {
    return static_cast<unsigned char>(fold_ascii_letter(static_cast<char>(c)));
}

// memcmp for the short texts searched for: a call costs more than the comparison.
inline bool same_bytes(const char *a, const char *b, int n) {
    for (int i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// ---- one text ----------------------------------------------------------------------------------

const char *find_plain(const char *from, const char *to, const search_text &t) {
    const int k = t.probe[0];
    const char c = t.text[k];
    const char *last = to - t.length;
    for (const char *p = from; p <= last;) {
        const auto *q =
            static_cast<const char *>(std::memchr(p + k, c, static_cast<size_t>(last - p) + 1));
        if (q == nullptr) {
            return nullptr;
        }
        if (same_bytes(q - k, t.text, t.length)) {
            return q - k;
        }
        p = q - k + 1;
    }
    return nullptr;
}

// Compares the text at the starts p + i, for the bits i of `hits` in order, and stores the offsets
// from `from` of those where it occurs, each search going on after the previous occurrence;
// *next moves past the last one. true once `capacity` offsets are stored, with *rest after the
// last.
template <typename mask>
inline bool take_matches(mask hits, int width, const char *p, const char *from,
                         const search_text &t, int *offsets, int capacity, int *n,
                         const char **next, const char **rest) {
    while (hits != 0) {
        const char *s = p + __builtin_ctzll(hits);
        hits &= hits - 1;
        if (!same_bytes(s, t.text, t.length)) {
            continue;
        }
        offsets[(*n)++] = static_cast<int>(s - from);
        if (*n == capacity) {
            *rest = s + t.length;
            return true;
        }
        const long skip = s + t.length - p;
        hits = skip >= width ? 0 : hits & static_cast<mask>(~mask{0} << skip);
        *next = s + t.length > *next ? s + t.length : *next;
    }
    return false;
}

#if defined(MIVREL_AVX2)
AVX2_TARGET int find_avx2(const char *from, const char *to, const search_text &t, int *offsets,
                          int capacity, const char **rest) {
    const char *last = to - t.length; // the last possible start
    const __m256i b0 = _mm256_set1_epi8(t.text[t.probe[0]]);
    const __m256i b1 = _mm256_set1_epi8(t.text[t.probe[1]]);
    int n = 0;
    const char *p = from;
    // 32 starts at a time while their probes lie inside [from, to), with two probes as in the
    // AVX-512 search
    while (last - p >= 31) {
        auto probe = [p](int k, __m256i b) AVX2_TARGET {
            return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + k)),
                                     b);
        };
        __m256i hit = _mm256_and_si256(probe(t.probe[0], b0), probe(t.probe[1], b1));
        const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        const char *next = p + 32;
        if (take_matches(bits, 32, p, from, t, offsets, capacity, &n, &next, rest)) {
            return n;
        }
        p = next;
    }
    // the last starts one by one
    while (p <= last && n < capacity) {
        const char *s = find_plain(p, to, t);
        if (s == nullptr) {
            break;
        }
        offsets[n++] = static_cast<int>(s - from);
        p = s + t.length;
    }
    *rest = n == capacity ? p : to;
    return n;
}
#endif

#if defined(MIVREL_AVX512)
// The starts in [p, last] (at most 64 of them) whose probes match, as bits: two probes, which with
// the rarest bytes leave few starts to compare and load less than three; three for the last
// starts. The bytes read stay inside [p, last + length).
AVX512_TARGET inline __mmask64 probe_avx512(const char *p, const char *last, const search_text &t,
                                            const __m512i b[3]) {
    if (last - p >= 63) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + t.probe[0]), b[0]) &
               _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p + t.probe[1]), b[1]);
    }
    // the last starts: masked loads read nothing beyond them
    const __mmask64 starts = (~0ULL) >> (63 - (last - p));
    __mmask64 hit = starts;
    for (int j = 0; j < 3; ++j) {
        hit &= _mm512_cmpeq_epi8_mask(_mm512_maskz_loadu_epi8(starts, p + t.probe[j]), b[j]);
    }
    return hit;
}

AVX512_TARGET int find_avx512(const char *from, const char *to, const search_text &t, int *offsets,
                              int capacity, const char **rest) {
    const char *last = to - t.length;
    const __m512i b[3] = {_mm512_set1_epi8(t.text[t.probe[0]]),
                          _mm512_set1_epi8(t.text[t.probe[1]]),
                          _mm512_set1_epi8(t.text[t.probe[2]])};
    int n = 0;
    const char *p = from;
    while (p <= last) {
        const char *next = p + 64;
        if (take_matches(probe_avx512(p, last, t, b), 64, p, from, t, offsets, capacity, &n, &next,
                         rest)) {
            return n;
        }
        p = next;
    }
    *rest = to;
    return n;
}
#endif

// ---- sets of texts -----------------------------------------------------------------------------

constexpr int depth = text_set_depth;

inline unsigned groups_of(const text_set &set, const char *p, const char *limit) {
    unsigned groups = 0xff;
    for (int j = 0; j < depth; ++j) {
        groups &= set.byte_class[j][p + j <= limit ? static_cast<unsigned char>(p[j]) : 0];
    }
    return groups;
}

int candidates_plain(const text_set &set, const char *from, const char *last, const char *limit,
                     unsigned char before, const char **out, int capacity, int enough,
                     const char **resume) {
    int n = 0;
    const char *p = from;
    for (; p <= last && n < capacity && n < enough; ++p) {
        unsigned groups = groups_of(set, p, limit);
        if (groups != 0 && is_letter(p == from ? before : static_cast<unsigned char>(p[-1]))) {
            groups &= ~set.word_groups;
        }
        if (groups != 0) {
            out[n++] = p;
        }
    }
    *resume = p;
    return n;
}

#if defined(MIVREL_AVX2)
// The vector variants read the byte before `from` from memory.

// The AVX2 lookup goes by half bytes: the groups of byte b are at most those of every byte with
// b's low half and those of every byte with b's high half. That admits a few more candidates
// than the table, never fewer.
AVX2_TARGET int candidates_avx2(const text_set &set, const char *from, const char *last,
                                const char *limit, const char **out, int capacity, int enough,
                                const char **resume) {
    int n = 0;
    const char *p = from;
    const __m256i nibble = _mm256_set1_epi8(15);
    const __m256i case_bit = _mm256_set1_epi8(0x20);
    const __m256i a = _mm256_set1_epi8('a');
    const __m256i z = _mm256_set1_epi8(25);
    const __m256i words = _mm256_set1_epi8(static_cast<char>(set.word_groups));
    const __m256i others = _mm256_set1_epi8(static_cast<char>(~set.word_groups));
    __m256i low[depth];
    __m256i high[depth];
    for (int j = 0; j < depth; ++j) {
        low[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(set.half_low[j])));
        high[j] = _mm256_broadcastsi128_si256(
            _mm_load_si128(reinterpret_cast<const __m128i *>(set.half_high[j])));
    }
    const __m256i zero = _mm256_setzero_si256();
    // 32 positions at a time while the bytes read stay inside [from, limit]
    for (; n < enough && last - p >= 31 && limit - p >= 31 + depth && capacity - n >= 32; p += 32) {
        __m256i all = _mm256_set1_epi8(-1);
        for (int j = 0; j < depth; ++j) {
            __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + j));
            __m256i lo = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, nibble));
            __m256i hi =
                _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
            all = _mm256_and_si256(all, _mm256_and_si256(lo, hi));
        }
        auto any = [zero](__m256i v) AVX2_TARGET {
            return ~static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
        };
        unsigned bits = any(_mm256_and_si256(all, others));
        unsigned word_bits = any(_mm256_and_si256(all, words));
        if (word_bits != 0) {
            __m256i previous = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1));
            __m256i t = _mm256_sub_epi8(_mm256_or_si256(previous, case_bit), a);
            __m256i letter = _mm256_cmpeq_epi8(_mm256_min_epu8(t, z), t);
            bits |= word_bits & ~static_cast<unsigned>(_mm256_movemask_epi8(letter));
        }
        while (bits != 0) {
            out[n++] = p + __builtin_ctz(bits);
            bits &= bits - 1;
        }
    }
    if (n < enough && p <= last) {
        return n + candidates_plain(set, p, last, limit, static_cast<unsigned char>(p[-1]), out + n,
                                    capacity - n, enough - n, resume);
    }
    *resume = p;
    return n;
}
#endif

#if defined(MIVREL_AVX512)
// The groups of the bytes below 128 from a 128-byte table in two vectors; a byte from 128 on
// gets all the groups any such byte has (a few more candidates than the table, never fewer).
struct class_table {
    __m512i low;
    __m512i high;
    __m512i upper; // the groups of the bytes from 128 on
};

AVX512_TARGET inline __m512i classes_of(__m512i v, const class_table &t) {
    const __mmask64 upper = _mm512_movepi8_mask(v);
    return _mm512_mask_mov_epi8(_mm512_maskz_permutex2var_epi8(~upper, t.low, v, t.high), upper,
                                t.upper);
}

AVX512_TARGET int candidates_avx512(const text_set &set, const char *from, const char *last,
                                    const char *limit, const char **out, int capacity, int enough,
                                    const char **resume) {
    int n = 0;
    const char *p = from;
    class_table t[depth];
    for (int j = 0; j < depth; ++j) {
        t[j].low = _mm512_load_si512(set.byte_class[j]);
        t[j].high = _mm512_load_si512(set.byte_class[j] + 64);
        t[j].upper = _mm512_set1_epi8(static_cast<char>(set.upper_classes[j]));
    }
    const __m512i case_bit = _mm512_set1_epi8(0x20);
    const __m512i a = _mm512_set1_epi8('a');
    const __m512i z = _mm512_set1_epi8(25);
    const __m512i words = _mm512_set1_epi8(static_cast<char>(set.word_groups));
    const __m512i others = _mm512_set1_epi8(static_cast<char>(~set.word_groups));
    while (n < enough && p <= last && capacity - n >= 64) {
        // positions p to p + 63, or to `last`; bytes beyond `limit` read as 0
        __mmask64 starts = ~0ULL;
        __mmask64 inside[depth] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
        if (last - p < 63 || limit - p < 63 + depth) {
            starts = last - p >= 63 ? ~0ULL : (~0ULL) >> (63 - (last - p));
            for (int j = 0; j < depth; ++j) {
                const long r = limit - (p + j) + 1;
                inside[j] = starts & (r >= 64 ? ~0ULL : r <= 0 ? 0 : (~0ULL) >> (64 - r));
            }
        }
        const __m512i c0 = classes_of(_mm512_maskz_loadu_epi8(inside[0], p), t[0]);
        const __m512i c1 = classes_of(_mm512_maskz_loadu_epi8(inside[1], p + 1), t[1]);
        const __m512i c2 = classes_of(_mm512_maskz_loadu_epi8(inside[2], p + 2), t[2]);
        const __m512i c3 = classes_of(_mm512_maskz_loadu_epi8(inside[3], p + 3), t[3]);
        const __m512i all = _mm512_and_si512(_mm512_and_si512(c0, c1), _mm512_and_si512(c2, c3));
        __mmask64 bits = _mm512_mask_test_epi8_mask(starts, all, others);
        const __mmask64 word_bits = _mm512_mask_test_epi8_mask(starts, all, words);
        if (word_bits != 0) {
            __m512i previous = _mm512_maskz_loadu_epi8(starts, p - 1);
            __m512i v = _mm512_sub_epi8(_mm512_or_si512(previous, case_bit), a);
            bits |= word_bits & ~_mm512_cmple_epu8_mask(v, z);
        }
        while (bits != 0) {
            out[n++] = p + __builtin_ctzll(bits);
            bits &= bits - 1;
        }
        p += 64;
    }
    *resume = p;
    return n;
}
#endif

} // namespace

search_text make_search_text(const char *text, int length) {
    search_text t{text, length, {0, 0, 0}};
    bool taken[limits::filter_text_max + 16] = {};
    const int n = length < static_cast<int>(sizeof taken) ? length : static_cast<int>(sizeof taken);
    for (int &probe : t.probe) {
        int best = -1;
        for (int i = 0; i < n; ++i) {
            if (!taken[i] &&
                (best < 0 || byte_rank.rank[static_cast<unsigned char>(text[i])] <
                                 byte_rank.rank[static_cast<unsigned char>(text[best])])) {
                best = i;
            }
        }
        probe = best >= 0 ? best : t.probe[0];
        if (best >= 0) {
            taken[best] = true;
        }
    }
    return t;
}

int find_all(const char *from, const char *to, const search_text &needle, int *offsets,
             int capacity, const char **rest) {
    *rest = to;
    if (needle.length <= 0 || to - from < needle.length || capacity <= 0) {
        return 0;
    }
#if defined(MIVREL_AVX512)
    if (level == avx512) {
        return find_avx512(from, to, needle, offsets, capacity, rest);
    }
#endif
#if defined(MIVREL_AVX2)
    if (level == avx2) {
        return find_avx2(from, to, needle, offsets, capacity, rest);
    }
#endif
    int n = 0;
    for (const char *p = from; n < capacity;) {
        const char *s = find_plain(p, to, needle);
        if (s == nullptr) {
            break;
        }
        offsets[n++] = static_cast<int>(s - from);
        p = s + needle.length;
        *rest = p;
    }
    if (n < capacity) {
        *rest = to;
    }
    return n;
}

const char *find_bytes(const char *from, const char *to, const search_text &needle) {
    int offset = 0;
    const char *rest = nullptr;
    return find_all(from, to, needle, &offset, 1, &rest) == 1 ? from + offset : nullptr;
}

void make_text_set(text_set *set, const char *const *texts, const int *lengths, const bool *words,
                   int count) {
    set->count = count;
    set->shortest = limits::filter_text_max + 1;
    set->word_groups = 0;
    std::memset(set->byte_class, 0, sizeof set->byte_class);
    for (signed char &first : set->first_in_group) {
        first = -1;
    }
    // texts with the same first bytes share a group, words apart; beyond 8 such beginnings,
    // groups are shared round robin
    unsigned char beginning[8][depth + 1];
    unsigned char words_only = 0xff;
    int groups = 0;
    int group_of[text_set_capacity];
    for (int i = 0; i < count; ++i) {
        set->text[i] = texts[i];
        set->length[i] = lengths[i];
        set->word[i] = words[i];
        set->shortest = lengths[i] < set->shortest ? lengths[i] : set->shortest;
        unsigned char b[depth + 1];
        for (int j = 0; j < depth; ++j) {
            b[j] = j < lengths[i] ? static_cast<unsigned char>(texts[i][j]) : 0;
            b[j] = words[i] ? fold(b[j]) : b[j];
        }
        b[depth] = words[i] ? 1 : 0;
        int g = 0;
        while (g < groups && std::memcmp(beginning[g], b, depth + 1) != 0) {
            ++g;
        }
        if (g == groups && groups < 8) {
            std::memcpy(beginning[groups++], b, depth + 1);
        } else if (g == groups) {
            g = i % 8;
        }
        group_of[i] = g;
        const auto bit = static_cast<unsigned char>(1u << g);
        if (!words[i]) {
            words_only = static_cast<unsigned char>(words_only & ~bit);
        }
        for (int j = 0; j < depth; ++j) {
            unsigned char *row = set->byte_class[j];
            if (j >= lengths[i]) {
                for (int c = 0; c < 256; ++c) {
                    row[c] = static_cast<unsigned char>(row[c] | bit);
                }
            } else {
                row[b[j]] = static_cast<unsigned char>(row[b[j]] | bit);
                if (words[i] && b[j] >= 'a' && b[j] <= 'z') {
                    row[b[j] - 0x20] = static_cast<unsigned char>(row[b[j] - 0x20] | bit);
                }
            }
        }
    }
    set->word_groups = static_cast<unsigned char>(words_only & ((1u << groups) - 1));
    // chained back to front, so that each chain keeps the texts' order
    for (int i = count - 1; i >= 0; --i) {
        set->next_in_group[i] = set->first_in_group[group_of[i]];
        set->first_in_group[group_of[i]] = static_cast<signed char>(i);
    }
    std::memset(set->half_low, 0, sizeof set->half_low);
    std::memset(set->half_high, 0, sizeof set->half_high);
    for (int j = 0; j < depth; ++j) {
        set->upper_classes[j] = 0;
        for (int c = 0; c < 256; ++c) {
            const unsigned char groups_of_c = set->byte_class[j][c];
            if (c >= 128) {
                set->upper_classes[j] =
                    static_cast<unsigned char>(set->upper_classes[j] | groups_of_c);
            }
            set->half_low[j][c & 15] =
                static_cast<unsigned char>(set->half_low[j][c & 15] | groups_of_c);
            set->half_high[j][c >> 4] =
                static_cast<unsigned char>(set->half_high[j][c >> 4] | groups_of_c);
        }
    }
}

int set_candidates(const text_set &set, const char *from, const char *last, const char *limit,
                   unsigned char before, const char **out, int capacity, int enough,
                   const char **resume) {
    if (set.count == 0 || from > last) {
        *resume = last + 1;
        return 0;
    }
    // the first position, whose byte before is `before`, alone
    const int n = candidates_plain(set, from, from, limit, before, out, capacity, 1, resume);
    const char *p = from + 1;
    if (p > last || n >= enough) {
        *resume = p;
        return n;
    }
#if defined(MIVREL_AVX512)
    if (level == avx512) {
        return n +
               candidates_avx512(set, p, last, limit, out + n, capacity - n, enough - n, resume);
    }
#endif
#if defined(MIVREL_AVX2)
    if (level == avx2) {
        return n + candidates_avx2(set, p, last, limit, out + n, capacity - n, enough - n, resume);
    }
#endif
    return n + candidates_plain(set, p, last, limit, static_cast<unsigned char>(from[0]), out + n,
                                capacity - n, enough - n, resume);
}

unsigned set_groups_at(const text_set &set, const char *s, const char *limit) {
    return groups_of(set, s, limit);
}

bool set_text_at(const text_set &set, int i, const char *s, const char *limit) {
    const int n = set.length[i];
    if (limit - s < n) {
        return false;
    }
    const char *t = set.text[i];
    if (!set.word[i]) {
        return same_bytes(s, t, n);
    }
    for (int k = 0; k < n; ++k) {
        if (fold(static_cast<unsigned char>(s[k])) != fold(static_cast<unsigned char>(t[k]))) {
            return false;
        }
    }
    return !is_letter(static_cast<unsigned char>(s[n]));
}

const char *scan_vector_name() {
    return level == avx512 ? "AVX-512" : level == avx2 ? "AVX2" : "none";
}
