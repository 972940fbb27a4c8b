// The page filter's searches against plain loops that say the same thing: a text, a byte looked
// for backwards, and the content rows as whole words. Random texts over small alphabets make near
// misses common; each text lies at the end of a buffer of exactly its size, so that a read past it
// is caught under AddressSanitizer; lengths run past the 64 positions that the vector tests take
// at a time. Every case runs with the vector tests and with the byte-by-byte loops alone.
#include "pagefilter/search.h"
#include "pagefilter/words.h"

#include "filterlist/config.h"

#include <gtest/gtest.h>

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

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

const std::string alphabets[] = {"ab", "abc<>/ ", "aAbB .-", std::string("x\x80\xff\xe9 y", 6),
                                 "Tt h-e"};

class Search : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        switch_vector_searches(GetParam());
    }
    void TearDown() override {
        switch_vector_searches(true);
    }
};

TEST_P(Search, FindNeedleAndFindByteBackAgreeWithPlainSearches) {
    std::mt19937 random(7);
    for (int round = 0; round < 4000; ++round) {
        const std::string &alphabet = alphabets[round % 5];
        const int length = int(random() % (round % 10 == 0 ? 1200 : 300));
        const exact_text text(random_text(random, length, alphabet));
        const std::string needle_text = random_text(random, 1 + int(random() % 7), alphabet);
        const needle n = make_needle(needle_text.data(), int(needle_text.size()));
        const std::string s(text.begin(), text.end());
        const int from = int(random() % size_t(text.size + 1));
        const int to = from + int(random() % size_t(text.size - from + 1));
        const std::string window = s.substr(0, size_t(to));
        const size_t expected = window.find(needle_text, size_t(from));
        const char *found = find_needle(text.begin() + from, text.begin() + to, n);
        ASSERT_EQ(found ? long(found - text.begin()) : -1L,
                  expected == std::string::npos ? -1L : long(expected))
            << "text " << s << " needle " << needle_text << " [" << from << ", " << to << ")";
        const char c = alphabet[random() % alphabet.size()];
        const size_t last = to > from ? window.find_last_of(c) : std::string::npos;
        const char *back = find_byte_back(text.begin() + from, text.begin() + to, c);
        ASSERT_EQ(back ? long(back - text.begin()) : -1L,
                  last == std::string::npos || long(last) < from ? -1L : long(last));
    }
}

// Whether a row occurs as a whole word starting at s[at], ending at or before s[to].
bool word_at(const std::vector<std::string> &rows, const std::string &s, size_t at, size_t to,
             char before) {
    if ((at > 0 ? is_letter(s[at - 1]) : is_letter(before))) {
        return false;
    }
    for (const std::string &row : rows) {
        if (row.empty() || at + row.size() > to) {
            continue;
        }
        size_t k = 0;
        while (k < row.size() && fold(s[at + k]) == fold(row[k])) {
            ++k;
        }
        if (k == row.size() && !is_letter(s[at + k])) {
            return true;
        }
    }
    return false;
}

void set_content_rows(const std::vector<std::string> &rows) {
    filter_count = 0;
    for (const std::string &row : rows) {
        ASSERT_EQ(add_filter_entry(content_entry, row.data(), int(row.size())), 0);
    }
    // rows of other kinds are no words
    add_filter_entry(name_entry, "bab", 3);
    add_filter_entry(url_entry, "a", 1);
    prepare_listed_words();
}

TEST_P(Search, ListedWordsAgreeWithAPlainSearch) {
    std::mt19937 random(11);
    const std::string word_alphabets[] = {"aAbB .-", "abAB", "ab <", "Tt h-e\xe9",
                                          std::string("x\x80\xff\xe9 y", 6)};
    for (int round = 0; round < 4000; ++round) {
        const std::string &alphabet = word_alphabets[round % 5];
        std::vector<std::string> rows;
        // now and then more rows than the vector test compares first bytes of
        const int count = 1 + int(random() % (round % 7 == 0 ? 40 : 4));
        for (int i = 0; i < count; ++i) {
            rows.push_back(random_text(random, 1 + int(random() % 6), alphabet));
        }
        if (round % 7 == 0) {
            for (char c = 'c'; c < 'p'; ++c) {
                rows.push_back(std::string(1, c) + "zz");
            }
        }
        set_content_rows(rows);
        // [from, to] lies in the buffer: the byte at `to` is read
        const int length = 1 + int(random() % (round % 10 == 0 ? 1500 : 200));
        const std::string s = random_text(random, length, alphabet);
        const exact_text text(s);
        const int from = int(random() % size_t(text.size));
        const int to = from + int(random() % size_t(text.size - from));
        const char before = round % 3 == 0 ? 'q' : ' ';
        const std::string with_before =
            (from > 0 ? s.substr(0, size_t(from) - 1) : "") + before + s.substr(size_t(from));
        bool expected = false;
        for (int at = from; at < to && !expected; ++at) {
            expected = word_at(rows, from > 0 ? with_before : s, size_t(at), size_t(to), before);
        }
        ASSERT_EQ(holds_listed_word(text.begin() + from, text.begin() + to, before), expected)
            << "text [" << s << "] from " << from << " to " << to << ", " << rows.size()
            << " rows, the first [" << rows[0] << "]";
    }
}

TEST_P(Search, ListedWordsAtTheEdges) {
    set_content_rows({"moonbat", "read my blog", "x", "<div"});
    struct row {
        std::string text;
        char before;
        bool expected;
    } rows[] = {{"a MOONBAT!", ' ', true},
                {"moonbats", ' ', false},
                {"moonbat", 'a', false},
                {"moonbat", '.', true},
                {"ReAd My BlOg", '\0', true},
                {"read my blogroll", ' ', false},
                {"an x-ray", ' ', true},
                {"xx", ' ', false},
                {"\xe9moonbat\xe9", ' ', true},
                {"a<div>", ' ', false},
                {"moonbat", 'M', false},
                {"-<div class", ' ', true},
                {std::string(70, 'z') + " moonbat", ' ', true}};
    for (const row &r : rows) {
        // the byte after the text, which a word ending there is tested against
        const exact_text text(r.text + ".");
        EXPECT_EQ(holds_listed_word(text.begin(), text.end() - 1, r.before), r.expected) << r.text;
    }
    set_content_rows({});
    const exact_text text(std::string("moonbat "));
    EXPECT_FALSE(holds_listed_word(text.begin(), text.end() - 1, ' '));
}

INSTANTIATE_TEST_SUITE_P(Searches, Search, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &way) {
                             return way.param ? "vectors" : "loops";
                         });

} // namespace
