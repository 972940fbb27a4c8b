// The page edits against the straightforward in-place reference: identical bodies, lengths and
// console lines on generated pages (discussion pages, token soup, broken structures, NULs inside
// the body, bodies at the edge of message_buffer) with every kind of filter table. Every case runs
// twice: with the searches' vector tests and with their byte-by-byte loops alone.
#include "core/settings.h"
#include "filterlist/config.h"
#include "http/server_url.h"
#include "http/message.h"
#include "reference/reply_buffer.h"
#include "pagefilter/comments.h"
#include "pagefilter/embedded.h"
#include "pagefilter/links.h"
#include "pagefilter/pipeline.h"
#include "pagefilter/search.h"
#include "reference/pagefilter_reference.h"

#include "edit_body.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// The body is kept together with its NUL, so a terminator that is missing or misplaced counts as a
// difference.
struct outcome {
    std::string body; // the body and the NUL after it
    int length;
    std::string console;
};

// Time stamps differ between two runs: "2008-10-28 12:00:00 " becomes "<time> ".
std::string mask_times(const std::string &text) {
    // Only the separator positions are checked, not the digits. A line of 20 bytes or fewer is
    // kept as it is, and a last line without '\n' is still handled.
    std::string out;
    size_t line = 0;
    while (line < text.size()) {
        size_t next = text.find('\n', line);
        next = next == std::string::npos ? text.size() : next + 1;
        std::string l = text.substr(line, next - line);
        if (l.size() > 20 && l[4] == '-' && l[7] == '-' && l[10] == ' ' && l[13] == ':' &&
            l[16] == ':' && l[19] == ' ') {
            l = "<time>" + l.substr(19);
        }
        out += l;
        line = next;
    }
    return out;
}

void place_body(const std::string &body, int header_length) {
    // A failing ASSERT here returns only from place_body, not from the test that called it.
    ASSERT_LE(header_length + body.size() + 1, size_t(limits::message_buffer_size));
    // the bytes behind the body are the same for both runs, whatever they are
    std::memset(message_buffer, 'H', header_length);
    std::memcpy(message_buffer + header_length, body.data(), body.size());
    char *tail = message_buffer + header_length + body.size();
    size_t rest = size_t(message_buffer + limits::message_buffer_size - tail);
    std::memset(tail, '~', rest < 4096 ? rest : 4096);
    *tail = '\0';
    // The stages work on the global message_buffer and message_info, so these fields are set the
    // way a received reply would leave them.
    message_info.header_length = header_length;
    message_info.body_start = message_buffer + header_length;
    message_info.body_length = static_cast<int>(body.size());
    message_info.total_length = header_length + message_info.body_length;
}

// stdout is flushed before the capture is collected, so that lines still buffered by printf are
// counted.
outcome run_stage(void (*stage)(), const std::string &body, int header_length) {
    place_body(body, header_length);
    testing::internal::CaptureStdout();
    stage();
    std::fflush(stdout);
    outcome o;
    o.console = mask_times(testing::internal::GetCapturedStdout());
    // A stage may move the body or change its length, so both are read back from message_info
    // after the stage. One byte more is copied to take the NUL as well.
    o.length = message_info.body_length;
    o.body.assign(message_info.body_start, size_t(message_info.body_length) + 1);
    return o;
}

std::string show_difference(const std::string &a, const std::string &b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    // The excerpt starts 40 bytes before the first difference, or at byte 0 when the difference
    // comes sooner. At i = 100 it covers bytes 60 to 159.
    size_t from = i > 40 ? i - 40 : 0;
    return "first difference at " + std::to_string(i) + "\n  fast:      [" + a.substr(from, 100) +
           "]\n  reference: [" + b.substr(from, 100) + "]";
}

struct stage_pair {
    const char *name;
    void (*fast)();
    void (*reference)();
};

void links_edit() {
    edit_body(rewrite_links);
}

void objects_edit() {
    edit_body(remove_embedded_objects);
}

void comments_edit() {
    edit_body(filter_comments);
}

// The order of the stages matches reference_pipeline: links first, then embedded objects, then
// comments.
const stage_pair stages[] = {
    {"rewrite_links", links_edit, reference_rewrite_links},
    {"remove_embedded_objects", objects_edit, reference_remove_embedded_objects},
    {"filter_comments", comments_edit, reference_filter_comments},
};

// Runs the reply pipeline's edits one by one, fast and reference on the same input; returns false
// after the first difference (reported as a test failure).
bool same_pipeline(const std::string &page, int header_length, const std::string &what) {
    // Each stage starts from the output of the fast run before it. The loop continues only when
    // that output matches the reference's, so both runs of each stage begin with the same text.
    std::string body = page;
    for (const stage_pair &s : stages) {
        outcome fast = run_stage(s.fast, body, header_length);
        outcome reference = run_stage(s.reference, body, header_length);
        if (fast.length != reference.length || fast.console != reference.console ||
            fast.body != reference.body) {
            ADD_FAILURE() << what << ", " << s.name << ": length " << fast.length << " vs "
                          << reference.length << "\nconsole fast: " << fast.console
                          << "console reference: " << reference.console << "\n"
                          << show_difference(fast.body, reference.body);
            return false;
        }
        // The NUL is dropped, because place_body adds its own after the body.
        body = fast.body.substr(0, size_t(fast.length));
    }
    return true;
}

// The room given is everything from body_start to the end of message_buffer. With a header of 300
// bytes that is message_buffer_size - 300. The pipeline's return value becomes the new body
// length.
void whole_pipeline() {
    char *body = message_info.body_start;
    message_info.body_length =
        run_reply_pipeline(body, message_info.body_length,
                           static_cast<int>(message_buffer + limits::message_buffer_size - body));
}

void reference_pipeline() {
    // Each reference edit changes message_info in place, so calling them in order hands the text
    // from one to the next.
    message_info.body_start[message_info.body_length] = '\0';
    reference_rewrite_links();
    reference_remove_embedded_objects();
    reference_filter_comments();
}

// The same for the whole reply pipeline as the proxy runs it: the edits hand the text on from
// one to the next, wherever in message_buffer it lies between them.
bool same_whole_pipeline(const std::string &page, int header_length, const std::string &what) {
    outcome fast = run_stage(whole_pipeline, page, header_length);
    char *const after_header = message_buffer + header_length;
    // However the text moves between the edits, the whole pipeline must leave the body starting
    // right after the header.
    EXPECT_EQ(message_info.body_start, after_header) << what;
    outcome reference = run_stage(reference_pipeline, page, header_length);
    if (fast.length != reference.length || fast.console != reference.console ||
        fast.body != reference.body) {
        ADD_FAILURE() << what << ", whole pipeline: length " << fast.length << " vs "
                      << reference.length << "\nconsole fast: " << fast.console
                      << "console reference: " << reference.console << "\n"
                      << show_difference(fast.body, reference.body);
        return false;
    }
    return true;
}

void set_listen(const char *host, int port) {
    // snprintf cuts a host that is too long for listen_host and always ends it with a NUL.
    std::snprintf(proxy_settings.listen_host, sizeof proxy_settings.listen_host, "%s", host);
    proxy_settings.listen_port = port;
}

struct row {
    char kind;
    std::string text;
};

void set_table(const std::vector<row> &rows) {
    // Setting the count to 0 empties the table first, so each call sets a whole table and an empty
    // list leaves no entries.
    filter_count = 0;
    for (const row &r : rows) {
        add_filter_entry(r.kind, r.text.data(), static_cast<int>(r.text.size()));
    }
}

// The names include an entity, a single letter and a space, and one link is empty. Each of these
// can trip the matching of names and links.
const std::vector<std::string> author_names = {
    "Arlo Brisk", "Bea Kettle", "Cyrus &amp; Co", "Dagny", "X", "Emmet Lumley", "Fern", "a b"};
const std::vector<std::string> author_links = {"http://www.arlo.example/",
                                               "mailto:bea@mail.example", "http://c.example/~me",
                                               "", "http://fern.example/blog/"};
// Several words are short or differ only in case, such as "x" and "X", or are pieces of markup
// words, such as "http".
const std::vector<std::string> words = {
    "moonbat", "wingnut", "sheeple", "statist thug", "read my blog", "x", "X", "http", "blck"};
const std::vector<std::string> fragments = {
    "ads.adnet.example", "track.example", "pixel", "script", "<", "frag"};

struct generator {
    // The seed is fixed, and each test builds its own generator, so the vector and loop runs of a
    // test see exactly the same pages and tables.
    std::mt19937 random;
    explicit generator(unsigned seed) : random(seed) {}

    // n must be positive. Every caller passes a constant or the size of a non-empty list.
    int below(int n) {
        return static_cast<int>(random() % static_cast<unsigned>(n));
    }
    bool chance(int percent) {
        return below(100) < percent;
    }
    template <typename T>
    const T &pick(const std::vector<T> &v) {
        return v[size_t(below(static_cast<int>(v.size())))];
    }

    // Each lower-case ASCII letter is made upper case with a 30% chance, so words match only when
    // the filter ignores case.
    std::string cased(std::string w) {
        for (char &c : w) {
            if (chance(30) && c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        return w;
    }

    std::string text_run(int approx) {
        // These include near misses, listed words inside longer ones or next to punctuation, plus
        // non-ASCII bytes and newlines.
        static const std::vector<std::string> plain = {"the ",
                                                       "market ",
                                                       "liberty ",
                                                       "vote ",
                                                       "price, ",
                                                       "tax. ",
                                                       "moonbats ",
                                                       "awingnut ",
                                                       "sheepled ",
                                                       "(moonbat) ",
                                                       "Moonbat! ",
                                                       "statist thugs ",
                                                       "read my blogroll ",
                                                       "\xe9t\xe9 ",
                                                       "42 ",
                                                       "x-ray ",
                                                       "\n"};
        std::string out;
        // Text is added until the run reaches at least approx bytes, so it may end up a little
        // longer. About 4% of the additions are listed words, with a random separator.
        while (int(out.size()) < approx) {
            out += chance(4) ? cased(pick(words)) + pick(std::vector<std::string>{" ", ".", "s "})
                             : pick(plain);
        }
        return out;
    }

    std::string element() {
        std::string f = pick(fragments);
        // Among these shapes, case 4 puts the closing tag before the opening one, and case 3 has
        // the fragment inside the script's text instead of an attribute.
        switch (below(6)) {
        case 0:
            return "<script type=\"text/javascript\" src=\"http://" + f + "/a.js\"></script>";
        case 1:
            return "<object width=\"1\"><embed src=\"http://" + f + "/p.swf\"></embed></object>";
        case 2:
            return "<noscript><img src=\"http://" + f + "/p.gif\"></noscript>";
        case 3:
            return "<script>var u = '" + f + "';</script>";
        case 4:
            return "</script> " + f + " <script src=x>";
        default:
            return "<embed src=\"" + f + "\">";
        }
    }

    std::string link_to_blog() {
        static const std::vector<std::string> forms = {"=\"http://", "='http://", "= \"http://",
                                                       "=\"https://"};
        // In 80% of links the usual form is used, and the rest pick any of the four forms, the
        // usual one included. 90% of links point to blog_host.
        std::string form = chance(80) ? forms[0] : pick(forms);
        return "<a href" + form + std::string(chance(90) ? blog_host : "elsewhere.example") +
               "/blog/" + std::to_string(below(1000)) + "\">post</a>";
    }

    std::string block(int index) {
        // In 5% of blocks the class is only "whi", a cut-off prefix of the longer class.
        std::string cls = chance(50) ? "white-com-blck" : "com-blck";
        if (chance(5)) {
            cls = "whi";
        }
        std::string name = chance(10) ? cased(pick(words)) : pick(author_names);
        std::string link = pick(author_links);
        // An empty link leaves the author as plain text, without an anchor.
        std::string who = link.empty() ? name : "<a href=\"" + link + "\">" + name + "</a>";
        std::string b = "<div class=\"" + cls + "\" id=\"c" + std::to_string(index) + "\">\n<p>" +
                        who + " | " + link_to_blog() + "</p>\n<p>" + text_run(below(300) + 20);
        if (chance(20)) {
            b += link_to_blog();
        }
        if (chance(5)) {
            b += element();
        }
        b += "</p>\n</div>";
        return b;
    }

    // A discussion page in the structure the comment filter expects.
    std::string page(int blocks) {
        // The page has an element in the head and a blog link before the first block. A newline
        // follows about 70% of the blocks.
        std::string p = "<html><head>" + element() + "</head><body>" + link_to_blog() + "\n";
        for (int i = 0; i < blocks; ++i) {
            p += block(i);
            if (chance(70)) {
                p += "\n";
            }
            if (chance(5)) {
                p += element();
            }
        }
        return p + "</body></html>\n";
    }

    // The page's pieces of structure in random order and number.
    std::string soup(int tokens) {
        const std::vector<std::string> vocabulary = {"<div class=\"",
                                                     "com-blck\"",
                                                     "white-",
                                                     "whi",
                                                     "\">",
                                                     "<p>",
                                                     "</p>",
                                                     "<a href=\"",
                                                     "</a>",
                                                     " | ",
                                                     " |",
                                                     "|",
                                                     "</div>",
                                                     "\n",
                                                     "<",
                                                     ">",
                                                     "\"",
                                                     "=\"http://",
                                                     std::string(blog_host),
                                                     "<script ",
                                                     "</script>",
                                                     "<object ",
                                                     "</object>",
                                                     "<embed ",
                                                     "</embed>",
                                                     "<noscript>",
                                                     "</noscript>",
                                                     "<script>",
                                                     "</",
                                                     " ",
                                                     "ab",
                                                     "Z"};
        std::string s;
        for (int i = 0; i < tokens; ++i) {
            // The shares are 55% structure tokens, 10% names, 7% links, 8% words, 6% fragments, 4%
            // blog links, 3% elements, 6% text and 1% whole blocks.
            int k = below(100);
            if (k < 55) {
                s += pick(vocabulary);
            } else if (k < 65) {
                s += pick(author_names);
            } else if (k < 72) {
                s += pick(author_links);
            } else if (k < 80) {
                s += cased(pick(words));
            } else if (k < 86) {
                s += pick(fragments);
            } else if (k < 90) {
                s += link_to_blog();
            } else if (k < 93) {
                s += element();
            } else if (k < 99) {
                s += text_run(below(40));
            } else {
                s += block(i);
            }
        }
        return s;
    }

    // Breaks a page: cuts out, doubles or moves short stretches around structure.
    std::string broken(std::string p) {
        static const std::vector<std::string> marks = {"</div>", "<p>",  " |", "\"",
                                                       "<",      "</a>", ">",  "com-blck\""};
        int edits = 1 + below(4);
        for (int e = 0; e < edits && !p.empty(); ++e) {
            const std::string &m = pick(marks);
            // The search starts at a random position. When the mark does not appear after it, that
            // edit is skipped.
            size_t at = p.find(m, size_t(below(static_cast<int>(p.size()))));
            if (at == std::string::npos) {
                continue;
            }
            // The three edits are removing the mark, doubling it in place, or inserting a copy at
            // a random spot.
            switch (below(3)) {
            case 0:
                p.erase(at, m.size());
                break;
            case 1:
                p.insert(at, m);
                break;
            default:
                p.insert(size_t(below(static_cast<int>(p.size()))), m);
                break;
            }
        }
        return p;
    }

    std::string with_nuls(std::string p) {
        int n = 1 + below(3);
        for (int i = 0; i < n; ++i) {
            // The position can be the string's size, so a NUL may also be the last byte.
            p.insert(size_t(below(static_cast<int>(p.size()) + 1)), 1, '\0');
        }
        return p;
    }

    std::vector<row> table() {
        std::vector<row> rows;
        // One kind in seven gives an empty table. Kind 6 gives up to 128 rows, and the others 1 to
        // 12.
        int kind = below(7);
        int n = kind == 0 ? 0 : 1 + below(kind == 6 ? 128 : 12);
        for (int i = 0; i < n; ++i) {
            // The shares are 30% names, 15% links, 30% content words, with one in ten of those
            // empty, 15% URL fragments, and 10% texts that appear in no page.
            int k = below(100);
            if (k < 30) {
                rows.push_back({name_entry, chance(90) ? pick(author_names) : cased(pick(words))});
            } else if (k < 45) {
                rows.push_back({link_entry, pick(author_links)});
            } else if (k < 75) {
                rows.push_back({content_entry, chance(90) ? cased(pick(words)) : ""});
            } else if (k < 90) {
                rows.push_back({url_entry, pick(fragments)});
            } else {
                rows.push_back({pick(std::vector<char>{name_entry, content_entry, url_entry}),
                                "absent" + std::to_string(i)});
            }
        }
        return rows;
    }

    // the proxy's own address, and whether the blog is reached over https (whose links to the
    // blog lead back through the proxy too)
    void listen() {
        // With https on, links to the blog are rewritten as well, so both settings of the address
        // are covered.
        blog_server.https = chance(40);
        switch (below(4)) {
        case 0:
            set_listen("127.0.0.1", 4004);
            break;
        case 1:
            set_listen("a", 1); // a replacement shorter than the search text
            break;
        case 2: { // a replacement of the search text's length
            // Four bytes shorter than blog_host, so with ":123" the host and port together come to
            // blog_host's length.
            std::string host(std::strlen(blog_host) > 4 ? std::strlen(blog_host) - 4 : 1, 'h');
            set_listen(host.c_str(), 123);
            break;
        }
        default:
            // The host is 200 to 254 'L' bytes, which gives the longest replacements.
            set_listen(std::string(200 + below(55), 'L').c_str(), 65535);
            break;
        }
    }
};

class PagefilterEquivalence : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        // The parameter chooses between the searches' vector tests and their byte-by-byte loops
        // alone.
        switch_vector_searches(GetParam());
    }
    void TearDown() override {
        // The defaults are restored, so tests that run later don't inherit the vector setting or
        // https.
        switch_vector_searches(true);
        blog_server.https = false;
    }
};

TEST_P(PagefilterEquivalence, DiscussionPages) {
    generator g(20081028);
    for (int i = 0; i < 120; ++i) {
        set_table(g.table());
        g.listen();
        std::string page = g.page(g.below(60));
        const int header_length = 100 + g.below(400);
        // Each page stops the test at its first difference, so one difference does not fail every
        // later page too.
        if (!same_pipeline(page, header_length, "page " + std::to_string(i)) ||
            !same_whole_pipeline(page, header_length, "page " + std::to_string(i))) {
            return;
        }
    }
}

TEST_P(PagefilterEquivalence, BrokenPagesAndSoup) {
    generator g(4004);
    for (int i = 0; i < 400; ++i) {
        set_table(g.table());
        g.listen();
        // Odd cases are soup and even cases are broken pages. About one case in five also gets
        // NULs.
        std::string page = i % 2 ? g.soup(g.below(300)) : g.broken(g.page(g.below(12)));
        if (g.chance(20)) {
            page = g.with_nuls(page);
        }
        if (!same_pipeline(page, 50, "case " + std::to_string(i)) ||
            !same_whole_pipeline(page, 50, "case " + std::to_string(i))) {
            return;
        }
    }
}

// Broken and odd structures, each with tables that keep, remove or test the blocks around it.
TEST_P(PagefilterEquivalence, OddStructures) {
    // Each fixture is tried alone, between kept blocks, and twice between blocks that a "Gone"
    // name entry removes.
    const std::string kept = "<div class=\"com-blck\"><p>Kept | a</p></div>\n";
    const std::string gone = "<div class=\"white-com-blck\"><p>Gone | b</p></div>";
    const char *const fixtures[] = {
        // "</div>" before the marker, after the nearest "<"
        "<div </div>class=\"com-blck\"><p>A | x</p></div>",
        // no "</div>", no "<p>", no " |", no closing link quote, no ">", no "</a>"
        "<div class=\"com-blck\"><p>A | x</p>",
        "<div class=\"com-blck\">A | x</div>",
        "<div class=\"com-blck\"><p>A</p></div>",
        "<div class=\"com-blck\"><p><a href=\"http://a.example",
        "<div class=\"com-blck\"><p><a href=\"http://a.example\"",
        "<div class=\"com-blck\"><p><a href=\"http://a.example\">A</b> | x</p></div>",
        // an empty author link, and one whose closing quote only comes in the next block
        "<div class=\"com-blck\"><p><a href=\"\">Empty</a> | x</p></div>",
        "<div class=\"com-blck\"><p><a href=\"l>A</a> | x</p></div><div class=\"com-blck\">"
        "<p>B | y</p></div>",
        // a linked author without " |" after the name, and with one far behind the block
        "<div class=\"com-blck\"><p><a href=\"l\">A</a></p></div>",
        "<div class=\"com-blck\"><p><a href=\"l\">A</a></p></div><div class=\"com-blck\"><p>B"
        "</p></div><div class=\"white-com-blck\"><p>C | z moonbat</p></div>",
        // the author line after the block's end: the "X" link lands in the next block
        "<div class=\"com-blck\"></div><div class=\"com-blck\"><p>B | y</p></div>",
        // the page ends inside the author line's "<a href=\""
        "<div class=\"com-blck\"></div><p><a hr",
        // no "<" before the marker
        "com-blck\"><p>A | x</p></div>",
        // the insertion point at, before and inside the class value
        "<p>Nm\" |com-blck\"></div>",
        "<p>N |x\"com-blck\"></div>",
        "<p>Nm\"wh |ite-com-blck\"></div><p>Q\"white-com-blck\" | </div>",
        // a marker whose nearest "<" belongs to the block before
        "<div class=\"com-blck\"><p>A | x</p></div> com-blck\"<p>B | y</div>",
        "<div class=\"com-blck\"><p>Gone | x moonbat</p></div> com-blck\"<p>B | y</div>",
        // blocks without space between them, and a marker that only appears once one goes
        "<div class=\"com-blck\"><p>Gone | moonbat</p></div><div class=\"com-blck\"><p>C | c</p>"
        "</div>",
        "<div class=\"com-<div class=\"com-blck\"><p>Gone | x</p></div>blck\"><p>D | d</p></div>",
        // the class value at the page's end
        "<div class=\"com-blck\"><p>A | x</p></div><div class=\"com-blck\"><p>B | </div>",
        // elements cut out around a fragment, joining text into new fragments and tags
        "fr<script src=frag></script>ag <script >frag</script> frag",
        "<scr<script frag></script>ipt x frag </script>",
        "<<script frag>x</script>script frag</script>",
        "</script> frag <script a>",
        "<noscript>frag</object>x <object a>frag</noscript> <embed frag>",
        "<script frag></script",
        "frag<",
        "<script frag</script>moon<script a>frag</script>bat",
        // a row that begins with "<" next to a letter before the block and after it
        "a<div class=\"com-blck\"><p>A | a</p></div>b",
        " <div class=\"com-blck\"><p>A | a</p></div>;",
    };
    const std::vector<std::vector<row>> tables = {
        {},
        {{name_entry, "Gone"}, {name_entry, "A"}},
        {{content_entry, "moonbat"}, {link_entry, "l"}},
        {{url_entry, "frag"}, {url_entry, "frag"}, {content_entry, "moonbat"}},
        {{url_entry, "ag"}, {url_entry, "frag"}, {name_entry, "Gone"}, {content_entry, "x"}},
        {{link_entry, ""}, {content_entry, "white"}, {url_entry, "<"}},
        {{content_entry, "<div"}, {content_entry, "</div>"}, {content_entry, "| A"}},
    };
    // The index counts fixtures only, so every table and page form of a fixture reports the same
    // number.
    int index = 0;
    for (const char *fixture : fixtures) {
        for (const std::vector<row> &t : tables) {
            set_table(t);
            for (const std::string &page :
                 {std::string(fixture), kept + fixture + kept, gone + fixture + gone + fixture}) {
                set_listen("127.0.0.1", 4004);
                if (!same_pipeline(page, 20, "fixture " + std::to_string(index)) ||
                    !same_whole_pipeline(page, 20, "fixture " + std::to_string(index))) {
                    return;
                }
            }
        }
        ++index;
    }
}

// Pages thick with listed words, inside blocks and between them, with short, nested and
// overlapping blocks: the comment filter finds what lies ahead of it in batches, and these make it
// search back before them, drop what it found and search again.
TEST_P(PagefilterEquivalence, DenseWordsAndBlocks) {
    generator g(1752);
    const std::vector<std::string> pieces = {"moonbat ",
                                             "Moonbat, ",
                                             "moonbats ",
                                             "x ",
                                             "xx ",
                                             "a-b ",
                                             "<div class=\"com-blck\">",
                                             "<div class=\"white-com-blck\">",
                                             "<p>",
                                             "N |",
                                             " | ",
                                             "</div>",
                                             "</div>\n",
                                             "<p><a href=\"l\">A</a> | ",
                                             "com-blck\"",
                                             "\xe9moonbat ",
                                             "moonbat\xe9 ",
                                             "<"};
    for (int i = 0; i < 300; ++i) {
        std::string page;
        // sometimes a long stretch of words before the first block
        if (g.chance(30)) {
            // The bound on k is recomputed on each pass, so the length of the stretch is random.
            for (int k = 0; k < 300 + g.below(3000); ++k) {
                page += g.pick(std::vector<std::string>{"moonbat ", "x ", "a-b ", "wingnut. "});
            }
        }
        const int n = g.below(400);
        for (int k = 0; k < n; ++k) {
            page += g.pick(pieces);
            if (g.chance(1)) {
                // a long block full of words
                page += "<div class=\"com-blck\"><p>B | ";
                for (int w = 0; w < 200 + g.below(300); ++w) {
                    page += g.chance(90) ? "moonbat " : "wingnut ";
                }
                page += "</div>";
            }
        }
        // The table gets a listed word, a randomly cased "wingnut", and "N" as either a content
        // word or a name. In about 30% of pages the next call replaces it with a single name
        // entry.
        set_table({{content_entry, g.pick(std::vector<std::string>{"moonbat", "x", "a-b", "<"})},
                   {content_entry, g.cased("wingnut")},
                   {g.chance(50) ? content_entry : name_entry, "N"},
                   {name_entry, "A"}});
        if (g.chance(30)) {
            set_table({{name_entry, "N"}});
        }
        set_listen("127.0.0.1", 4004);
        if (!same_pipeline(page, 30, "dense " + std::to_string(i)) ||
            !same_whole_pipeline(page, 30, "dense " + std::to_string(i))) {
            return;
        }
    }
}

TEST_P(PagefilterEquivalence, AuthorTextsTooLongForTheLink) {
    set_table({{name_entry, "absent"}});
    // Author texts from 440 to 520 bytes are tried with a short listen host and a long one. The
    // second block repeats the name as plain text.
    for (int length = 440; length <= 520; ++length) {
        for (const char *listen_host : {"127.0.0.1", "long-long-long-long-long-host-name"}) {
            set_listen(listen_host, 4004);
            std::string name(size_t(length), 'n');
            std::string page = "<div class=\"com-blck\"><p><a href=\"" + std::string(20, 'l') +
                               "\">" + name + "</a> | x</p></div>\n<div class=\"com-blck\"><p>" +
                               name + " | y</p></div>";
            if (!same_pipeline(page, 10, "name length " + std::to_string(length))) {
                return;
            }
        }
    }
}

// Bodies that end a few bytes short of message_buffer: some links and "X" links no longer fit.
// The page comes last, so that the reference's moves stay short.
TEST_P(PagefilterEquivalence, BodiesAtTheEdgeOfTheBuffer) {
    generator g(2);
    set_listen("127.0.0.1", 4004);
    std::string page;
    for (int b = 0; b < 12; ++b) {
        page += g.block(b) + "\n";
    }
    const int header_length = 300;
    // One byte of room is kept for the NUL after the body.
    const int room = limits::message_buffer_size - header_length - 1;
    std::vector<int> slacks;
    // The slack goes 0 to 16 one byte at a time, then 19, 22 and on to 118. At a slack of 0 the
    // body and its NUL fill message_buffer exactly.
    for (int slack = 0; slack <= 120; slack += slack < 16 ? 1 : 3) {
        slacks.push_back(slack);
    }
    for (int with_table = 0; with_table < 2; ++with_table) {
        if (with_table) {
            set_table({{name_entry, "Fern"}, {content_entry, "moonbat"}, {url_entry, "pixel"}});
        } else {
            set_table({});
        }
        for (int slack : slacks) {
            // The 'f' filler comes first, so the page's blocks lie right at the end of the room.
            // This assumes the page is shorter than room - slack.
            std::string body = std::string(size_t(room - slack) - page.size(), 'f') + page;
            if (!same_pipeline(body, header_length, "slack " + std::to_string(slack)) ||
                !same_whole_pipeline(body, header_length, "slack " + std::to_string(slack))) {
                return;
            }
        }
    }
}

// More edits than one round of recorded edits holds: the body is written back in between.
TEST_P(PagefilterEquivalence, ManyEditsInOnePage) {
    set_table({{name_entry, "Gone"}});
    std::string links;
    // There are 8300 links to the blog, every other one followed by "/". Each is rewritten once
    // with a shorter replacement and once with a longer one.
    for (int i = 0; i < 8300; ++i) {
        links += "=\"http://" + std::string(blog_host) + (i % 2 ? "/" : "");
    }
    set_listen("a", 1);
    EXPECT_TRUE(same_pipeline(links, 10, "links, shorter"));
    set_listen("127.0.0.1", 4004);
    EXPECT_TRUE(same_pipeline(links, 10, "links, longer"));
    std::string blocks;
    for (int i = 0; i < 4000; ++i) {
        // One block in three carries the name "Gone", so its removals come between blocks that are
        // kept.
        blocks += i % 3 ? "<i com-blck\"<p>Xy |</div>" : "<i com-blck\"<p>Gone |</div>";
    }
    EXPECT_TRUE(same_pipeline(blocks, 10, "blocks"));
}

// Many occurrences of a fragment and few tags: each occurrence looks for the tags around it.
TEST_P(PagefilterEquivalence, FragmentsWithoutTagsStayLinear) {
    set_listen("127.0.0.1", 4004);
    set_table({{url_entry, "ads.example"}, {url_entry, "ads"}});
    auto page_of = [](size_t size) {
        std::string p = "<script src=x>";
        while (p.size() < size) {
            p += "ads.example ";
        }
        // The page ends in "</script" with no '>', so the script never closes. The objects edit
        // has to leave the body as it was, which the check on o.body confirms.
        return p + "</script";
    };
    EXPECT_TRUE(same_pipeline(page_of(20000), 10, "small"));
    std::string big = page_of(limits::message_buffer_size - 100);
    auto started = std::chrono::steady_clock::now();
    // This run is timed rather than compared with the reference. The body is almost the whole
    // buffer and must be handled in under a second.
    outcome o = run_stage(objects_edit, big, 10);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(o.body.substr(0, big.size()), big);
    EXPECT_LT(seconds, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Searches, PagefilterEquivalence, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &way) {
                             // The parameter names the instances "vectors" and "loops".
                             return way.param ? "vectors" : "loops";
                         });

} // namespace
