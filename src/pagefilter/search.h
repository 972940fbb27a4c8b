// Searches over [from, to) for the page edits: a text, or a byte looked for backwards; and the
// switch between their two ways of testing positions.
#pragma once

// x86-64 processors with AVX2 test 32 positions of a search at a time; the byte-by-byte loops take
// the positions left over, and all of them on other processors.
#if defined(__x86_64__) && defined(__GNUC__)
#define PAGEFILTER_AVX2 1
#define PAGEFILTER_AVX2_CODE __attribute__((target("avx2")))
#endif

// Whether the searches use AVX2: where the processor has it, unless switched off. The tests
// switch it off to compare both ways.
bool vector_searches();
void switch_vector_searches(bool on);

// A text to look for, with the two of its bytes that are rarest in pages: those are tested at
// many starts at once, and the whole text is compared only where both agree. The text is not
// copied; it must outlive the searches.
struct needle {
    const char *text;
    int length;
    int probe[2]; // offsets of the bytes tested first; both 0 in a text of one byte
};
needle make_needle(const char *text, int length);

// The first occurrence of the needle that lies inside [from, to), or nullptr.
const char *find_needle(const char *from, const char *to, const needle &n);

// The last byte c in [from, to), or nullptr.
const char *find_byte_back(const char *from, const char *to, char c);
