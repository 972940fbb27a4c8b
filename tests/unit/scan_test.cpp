// The page filter's scans against plain loops that say the same thing: one text, all of a text's
// occurrences, and sets of texts and words, on random texts over small alphabets (so that near
// misses are everywhere), with each text placed at the end of its buffer so that a read past it
// is caught under AddressSanitizer. Built with every vector variant (see tests/CMakeLists.txt).
#include "pagefilter/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A text in a buffer of exactly its size.
struct exact_text {
    std::unique_ptr<char[]> bytes;
    int size;
    explicit exact_text(const std::string &s) : bytes(new char[s.size()]), size(int(s.size())) {
        std::memcpy(bytes.get(), s.data(), s.size());
    }
    const char *begin() const {
        return bytes.get();
    }
    const char *end() const {
        return bytes.get() + size;
    }
};

std::string random_text(std::mt19937 &random, int length, const std::string &alphabet) {
    std::string s;
    for (int i = 0; i < length; ++i) {
        s += alphabet[random() % alphabet.size()];
    }
    return s;
}

bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

const std::string alphabets[] = {"ab", "abc<>/ ", "aAbB .-", std::string("x\x80\xff\xe9 y", 6)};

TEST(Scan, FindBytesAndFindAllAgreeWithAPlainSearch) {
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        const std::string &alphabet = alphabets[round % 4];
        const exact_text text(random_text(random, int(random() % 300), alphabet));
        const std::string needle = random_text(random, 1 + int(random() % 6), alphabet);
        const search_text t = make_search_text(needle.data(), int(needle.size()));
        const std::string s(text.begin(), text.end());
        const int from = text.size > 0 ? int(random() % (text.size + 1)) : 0;
        // first occurrence
        const size_t expected = s.find(needle, size_t(from));
        const char *found = find_bytes(text.begin() + from, text.end(), t);
        ASSERT_EQ(found ? long(found - text.begin()) : -1L,
                  expected == std::string::npos ? -1L : long(expected))
            << "text " << s << " needle " << needle << " from " << from;
        // every occurrence, each search going on after the last, in batches of up to 3
        std::vector<int> all;
        for (size_t at = s.find(needle, size_t(from)); at != std::string::npos;
             at = s.find(needle, at + needle.size())) {
            all.push_back(int(at));
        }
        std::vector<int> got;
        const char *p = text.begin() + from;
        for (;;) {
            int offsets[3];
            const char *rest = nullptr;
            const int n = find_all(p, text.end(), t, offsets, 3, &rest);
            for (int i = 0; i < n; ++i) {
                got.push_back(int(p - text.begin()) + offsets[i]);
            }
            if (rest == text.end()) {
                break;
            }
            ASSERT_EQ(n, 3);
            p = rest;
        }
        ASSERT_EQ(got, all) << "text " << s << " needle " << needle;
    }
}

struct set_case {
    std::vector<std::string> texts;
    std::vector<bool> words;
};

// Whether text i of the case occurs at s (a word also with no letter before or after it).
bool occurs(const set_case &c, size_t i, const std::string &s, size_t at, size_t limit) {
    const std::string &t = c.texts[i];
    if (at + t.size() > limit) {
        return false;
    }
    for (size_t k = 0; k < t.size(); ++k) {
        unsigned char a = static_cast<unsigned char>(s[at + k]);
        unsigned char b = static_cast<unsigned char>(t[k]);
        if (c.words[i] ? fold(a) != fold(b) : a != b) {
            return false;
        }
    }
    if (!c.words[i]) {
        return true;
    }
    const bool letter_before = at > 0 && is_letter(static_cast<unsigned char>(s[at - 1]));
    const bool letter_after =
        at + t.size() < s.size() && is_letter(static_cast<unsigned char>(s[at + t.size()]));
    return !letter_before && !letter_after;
}

// The first position in [from, last] where a text of the set occurs, from the set's candidates
// compared text by text; *which receives the text found there.
const char *first_in_set(const text_set &set, const char *from, const char *last, const char *limit,
                         unsigned char before, int *which) {
    std::vector<const char *> found(128);
    for (const char *p = from; p <= last;) {
        const char *resume = p;
        const auto previous = p == from ? before : static_cast<unsigned char>(p[-1]);
        const int n = set_candidates(set, p, last, limit, previous, found.data(), int(found.size()),
                                     1, &resume);
        for (int k = 0; k < n; ++k) {
            const char *c = found[size_t(k)];
            const auto byte_before = c == from ? before : static_cast<unsigned char>(c[-1]);
            for (unsigned g = set_groups_at(set, c, limit); g != 0; g &= g - 1) {
                for (int i = set.first_in_group[__builtin_ctz(g)]; i >= 0;
                     i = set.next_in_group[i]) {
                    if ((!set.word[i] || !is_letter(byte_before)) &&
                        set_text_at(set, i, c, limit)) {
                        *which = i;
                        return c;
                    }
                }
            }
        }
        p = resume;
    }
    return nullptr;
}

TEST(Scan, SetsFindTheFirstTextOrWordThatOccurs) {
    std::mt19937 random(11);
    for (int round = 0; round < 3000; ++round) {
        const std::string &alphabet = alphabets[round % 4];
        set_case c;
        const int count = 1 + int(random() % (round % 7 == 0 ? 20 : 5));
        for (int i = 0; i < count; ++i) {
            c.texts.push_back(random_text(random, 1 + int(random() % 7), alphabet));
            c.words.push_back(random() % 2 == 0);
        }
        std::vector<const char *> texts;
        std::vector<int> lengths;
        std::unique_ptr<bool[]> words(new bool[size_t(count)]);
        for (int i = 0; i < count; ++i) {
            texts.push_back(c.texts[size_t(i)].data());
            lengths.push_back(int(c.texts[size_t(i)].size()));
            words[size_t(i)] = c.words[size_t(i)];
        }
        static text_set set;
        make_text_set(&set, texts.data(), lengths.data(), words.get(), count);
        // a text followed by one readable byte, which a word's end is tested against
        const std::string s = random_text(random, 1 + int(random() % 400), alphabet);
        const exact_text text(s);
        const int limit = text.size - 1;
        const int from = int(random() % size_t(text.size));
        const int last = from + int(random() % size_t(limit - from + 1));
        long expected = -1;
        for (int at = from; at <= last && expected < 0; ++at) {
            for (int i = 0; i < count; ++i) {
                if (occurs(c, size_t(i), s, size_t(at), size_t(limit))) {
                    expected = at;
                }
            }
        }
        const auto before = static_cast<unsigned char>(from > 0 ? s[size_t(from) - 1] : '\0');
        int which = -1;
        const char *found = first_in_set(set, text.begin() + from, text.begin() + last,
                                         text.begin() + limit, before, &which);
        ASSERT_EQ(found ? long(found - text.begin()) : -1L, expected)
            << "text [" << s << "] from " << from << " last " << last;
        if (found != nullptr) {
            ASSERT_TRUE(occurs(c, size_t(which), s, size_t(expected), size_t(limit)));
        }
        // the candidates hold every position where a text occurs
        std::vector<const char *> out(200);
        std::vector<int> candidates;
        for (const char *p = text.begin() + from; p <= text.begin() + last;) {
            const char *resume = nullptr;
            const auto previous = p == text.begin() ? '\0' : p[-1];
            const int n = set_candidates(set, p, text.begin() + last, text.begin() + limit,
                                         static_cast<unsigned char>(previous), out.data(),
                                         int(out.size()), 1 + int(random() % 64), &resume);
            for (int k = 0; k < n; ++k) {
                candidates.push_back(int(out[size_t(k)] - text.begin()));
            }
            ASSERT_GT(resume, p);
            p = resume;
        }
        for (int at = from; at <= last; ++at) {
            for (int i = 0; i < count; ++i) {
                if (occurs(c, size_t(i), s, size_t(at), size_t(limit))) {
                    ASSERT_NE(std::find(candidates.begin(), candidates.end(), at), candidates.end())
                        << "text [" << s << "] misses " << at;
                }
            }
        }
    }
}

} // namespace
