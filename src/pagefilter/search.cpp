// Searches over plain memory: a text by its two rarest bytes, 64 starts at a time with AVX2, one
// probe byte at a time with memchr otherwise.
#include "pagefilter/search.h"

#include <cstdint>
#include <cstring>

#if defined(PAGEFILTER_AVX2)
#include <immintrin.h>
#endif

namespace {

bool vectors_wanted = true;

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

int rank_at(const char *text, int i) {
    return byte_rank.rank[static_cast<unsigned char>(text[i])];
}

// The rarest byte of text[0, length) other than at `except`; 0 when there is none.
int rarest_byte(const char *text, int length, int except) {
    int best = -1;
    for (int i = 0; i < length; ++i) {
        if (i != except && (best < 0 || rank_at(text, i) < rank_at(text, best))) {
            best = i;
        }
    }
    return best < 0 ? 0 : best;
}

bool occurs_at(const char *s, const needle &n) {
    return std::memcmp(s, n.text, static_cast<size_t>(n.length)) == 0;
}

#if defined(PAGEFILTER_AVX2)
// The starts p to p + 31 whose probe bytes agree with the needle's, as bits.
PAGEFILTER_AVX2_CODE inline std::uint64_t probe_hits(const char *p, const needle &n, __m256i first,
                                                     __m256i second) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n.probe[0]));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + n.probe[1]));
    const __m256i both =
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second));
    return static_cast<unsigned>(_mm256_movemask_epi8(both));
}

// Tests the starts from *p on, 64 at a time, while their bytes lie before last + length; *p
// moves to the first start not tested.
PAGEFILTER_AVX2_CODE const char *find_by_probes(const char **p, const char *last, const needle &n) {
    const __m256i first = _mm256_set1_epi8(n.text[n.probe[0]]);
    const __m256i second = _mm256_set1_epi8(n.text[n.probe[1]]);
    for (const char *s = *p; last - s >= 63; s += 64, *p = s) {
        for (std::uint64_t hits =
                 probe_hits(s, n, first, second) | probe_hits(s + 32, n, first, second) << 32;
             hits != 0; hits &= hits - 1) {
            const char *start = s + __builtin_ctzll(hits);
            if (occurs_at(start, n)) {
                return start;
            }
        }
    }
    return nullptr;
}
#endif

} // namespace

bool vector_searches() {
#if defined(PAGEFILTER_AVX2)
    static const bool processor_has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return vectors_wanted && processor_has_avx2;
#else
    return false;
#endif
}

void switch_vector_searches(bool on) {
    vectors_wanted = on;
}

needle make_needle(const char *text, int length) {
    needle n{text, length, {0, 0}};
    n.probe[0] = rarest_byte(text, length, -1);
    n.probe[1] = length > 1 ? rarest_byte(text, length, n.probe[0]) : n.probe[0];
    return n;
}

const char *find_needle(const char *from, const char *to, const needle &n) {
    if (n.length <= 0 || to - from < n.length) {
        return nullptr;
    }
    const char *last = to - n.length; // the last start
    const char *p = from;
#if defined(PAGEFILTER_AVX2)
    if (vector_searches()) {
        if (const char *found = find_by_probes(&p, last, n)) {
            return found;
        }
    }
#endif
    const int k = n.probe[0];
    while (p <= last) {
        const auto *q = static_cast<const char *>(
            std::memchr(p + k, n.text[k], static_cast<size_t>(last - p) + 1));
        if (q == nullptr) {
            return nullptr;
        }
        if (occurs_at(q - k, n)) {
            return q - k;
        }
        p = q - k + 1;
    }
    return nullptr;
}

const char *find_byte_back(const char *from, const char *to, char c) {
    for (const char *p = to; p > from;) {
        if (*--p == c) {
            return p;
        }
    }
    return nullptr;
}
