// The filter command page: decoding, listing, refusals, the page and its header.
#include "filterlist/command.h"
#include "filterlist/guard.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Every command page starts with these bytes and ends with page_end, so each expected page below
// is built by putting the paragraphs between the two.
const std::string page_start = "<html>\r\n<head>\r\n<title>\r\n"
                               "Mivrel: A proxy filter for the Reason Hit &amp; Run blog\r\n"
                               "</title>\r\n</head>\r\n<body>\r\n<h1>\r\n"
                               "Mivrel: A proxy filter for the Reason Hit &amp; Run blog\r\n"
                               "</h1>\r\n";
const std::string page_end = "<p>\r\nPress the [Back] button to return to Hit &amp; Run.\r\n"
                             "<p>\r\nThen press the [Refresh] button to reload the discussion.\r\n"
                             "</body>\r\n</html>\r\n";

// The reply to one request: the header is left empty when serve_filter_command returns a negative
// length, while the page is always read from the message's body.
struct served {
    std::string header, page;
};

// The request is laid out as its request line, its header lines and the blank line that ends them;
// the default headers give the request a single Host line.
served serve(const std::string &request_line, const std::string &headers = "Host: x\r\n") {
    load_header_lines(request_line + "\r\n" + headers + "\r\n");
    http_message *m = test_message();
    int header_length = serve_filter_command(m);
    served s;
    if (header_length >= 0) {
        s.header = std::string(m->output_buffer, static_cast<size_t>(header_length));
    }
    s.page =
        std::string(m->message_info.body_start, static_cast<size_t>(m->message_info.body_length));
    // Each page, the refusals included, must be laid out from the very start of the message
    // buffer.
    EXPECT_EQ(m->message_info.body_start, m->message_buffer);
    return s;
}

// An "X" link's request for the author segment `segment`, which gets the start secret appended.
served serve_segment(const std::string &segment, const std::string &version = "HTTP/1.1") {
    // The secret follows the segment with nothing between, then the closing slash:
    // serve_segment(hex("Ann") + "0000") asks for "/mivrel/filter/" + hex("Ann") + "0000" + secret
    // + "/".
    return serve("GET /mivrel/filter/" + segment + start_secret_text() + "/ " + version);
}

// One line that a page reports as appended: its line number in mivrel.conf, the kind letter that
// the tests pass ('n' for a name, 'l' for a link) and its text.
struct added_line {
    int line;
    char kind;
    std::string text;
};

// The Undo form of a page that added these lines.
std::string undo_form(const std::vector<added_line> &lines) {
    // The form posts the start secret and, for each line, its number and an entry made of the kind
    // letter and the hex of the text; {2, 'n', "Some One"} gives line "2" and entry "n" +
    // hex("Some One").
    std::string form = std::string("<p>\r\n<form method=\"post\" action=\"/mivrel/remove\">\r\n"
                                   "<input type=\"hidden\" name=\"secret\" value=\"") +
                       start_secret_text() + "\">\r\n";
    for (const added_line &l : lines) {
        form += "<input type=\"hidden\" name=\"line\" value=\"" + std::to_string(l.line) +
                "\">\r\n<input type=\"hidden\" name=\"entry\" value=\"" + l.kind + hex(l.text) +
                "\">\r\n";
    }
    return form + "<button type=\"submit\">Undo</button>\r\n</form>\r\n";
}

// A refusal needs both the 403 status line in the header and the sentence on the page.
bool forbidden(const served &s) {
    return s.header.rfind(" 403 Forbidden\r\n") != std::string::npos &&
           s.page.find("did not come from a page this proxy served") != std::string::npos;
}

// Read in binary so that the bytes the command appended are compared exactly.
std::string conf_text() {
    std::ifstream in("mivrel.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test runs in a new directory of its own, so the mivrel.conf that the commands append to
// starts as the single line written in SetUp.
class CommandPage : public testing::Test {
  protected:
    // mkdtemp replaces the X's in place, so this needs to be a writable array and not a literal.
    char dir[64] = "/tmp/mivrel-command-XXXXXX";
    char previous[4096] = "";
    void SetUp() override {
        ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
        ASSERT_NE(mkdtemp(dir), nullptr);
        ASSERT_EQ(chdir(dir), 0);
        std::ofstream("mivrel.conf") << "port 4004\n";
        set_table({});
        load_config(); // the file as the proxy knows it: one line
        // The table is emptied again, so each test starts with no rows, whatever load_config put
        // in it.
        set_table({});
        // A new secret for each test; every segment is built after this call, so it carries the
        // current secret.
        ASSERT_EQ(make_start_secret(), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous), 0);
        // Removes whatever the test left, including the directory that one test puts where
        // mivrel.conf was.
        ASSERT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
    }
};

} // namespace

TEST_F(CommandPage, ListsNameAndLinkOnceAndSaysSoAfterwards) {
    // The name's bytes in hex, "00", then the link's bytes in hex and "00".
    std::string segment = hex("Some One") + "00" + hex("http://one.example/") + "00";
    testing::internal::CaptureStdout();
    served first = serve_segment(segment);
    std::string console = testing::internal::GetCapturedStdout();
    std::string added =
        page_start + "<p>\r\nName \"Some One\" has been added to <code>mivrel.conf</code>.\r\n" +
        "<p>\r\nLink \"http://one.example/\" has been added to "
        "<code>mivrel.conf</code>.\r\n" +
        undo_form({{2, 'n', "Some One"}, {3, 'l', "http://one.example/"}}) + page_end;
    EXPECT_EQ(first.page, added);
    EXPECT_EQ(first.header, "HTTP/1.1 200 OK\r\nContent-type: text/html\r\nContent-length: " +
                                std::to_string(added.size()) + "\r\n\r\n");
    EXPECT_EQ(conf_text(), "port 4004\nname Some One\nlink http://one.example/\n");
    // A fixed 19-character prefix is skipped, so the comparison begins at the space after it.
    EXPECT_EQ(console.substr(19),
              " Listed in mivrel.conf: name \"Some One\", link \"http://one.example/\".\n");
    ASSERT_EQ(filter_count, 2);
    EXPECT_EQ(filter_table[0].kind, name_entry);
    EXPECT_EQ(filter_table[1].kind, link_entry);

    // The same segment again: both texts are found in the table, nothing is appended, and the
    // status line follows the request's HTTP/1.0.
    served again = serve_segment(segment, "HTTP/1.0");
    EXPECT_EQ(again.page,
              page_start +
                  "<p>\r\nName \"Some One\" is already listed in <code>mivrel.conf</code>.\r\n" +
                  "<p>\r\nLink \"http://one.example/\" is already listed in "
                  "<code>mivrel.conf</code>.\r\n" +
                  page_end);
    // 17 bytes: "HTTP/1.0 200 OK" and its CRLF.
    EXPECT_EQ(again.header.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(conf_text(), "port 4004\nname Some One\nlink http://one.example/\n");
    EXPECT_EQ(filter_count, 2);
}

// The table is emptied before each row but mivrel.conf is not, so the file ends with every row's
// appended lines in row order.
TEST_F(CommandPage, SegmentsAndTheirDecoding) {
    struct row {
        const char *name;
        std::string segment, paragraphs;
    } rows[] = {
        {"plain author: name only", hex("Ann") + "0000",
         "<p>\r\nName \"Ann\" has been added to <code>mivrel.conf</code>.\r\n"},
        {"nothing at all", "0000", ""},
        {"upper-case digits", "414E4E0000",
         "<p>\r\nName \"ANN\" has been added to <code>mivrel.conf</code>.\r\n"},
        {"a bad pair ends the name; the link starts two bytes on", "4142zz" + hex("L") + "00",
         "<p>\r\nName \"AB\" has been added to <code>mivrel.conf</code>.\r\n"
         "<p>\r\nLink \"L\" has been added to <code>mivrel.conf</code>.\r\n"},
        {"& stays, <, > and quotes become entities", hex("T &amp; Q") + "00" + hex("\"><b>") + "00",
         "<p>\r\nName \"T &amp; Q\" has been added to <code>mivrel.conf</code>.\r\n"
         "<p>\r\nLink \"&quot;&gt;&lt;b&gt;\" has been added to <code>mivrel.conf</code>.\r\n"},
    };
    for (const row &r : rows) {
        set_table({});
        const std::string page = serve_segment(r.segment).page;
        // Only the head is compared, since an Undo form follows the paragraphs when something was
        // added; the tail is checked on its own.
        EXPECT_EQ(page.substr(0, page_start.size() + r.paragraphs.size()),
                  page_start + r.paragraphs)
            << r.name;
        EXPECT_EQ(page.substr(page.size() - page_end.size()), page_end) << r.name;
    }
    // "nothing at all" appends nothing; in the bad-pair row, "zz" ends the name as "AB" and the
    // link is decoded from the bytes after it, up to its "00".
    EXPECT_EQ(conf_text(), "port 4004\nname Ann\nname ANN\nname AB\nlink L\n"
                           "name T &amp; Q\nlink \"><b>\n");
}

TEST_F(CommandPage, LinksWithoutTheSecretOrFromElsewhereListNothing) {
    const std::string segment = hex("Innocent") + "0000";
    const std::string secret = start_secret_text();
    std::string wrong = secret;
    // A secret of the same length that differs in one character: 'a' becomes 'b' and every other
    // character becomes 'a'.
    wrong[7] = wrong[7] == 'a' ? 'b' : 'a';
    std::string upper = secret;
    for (char &c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct row {
        const char *name;
        std::string request_line, headers;
    } rows[] = {
        {"no secret", "GET /mivrel/filter/" + segment + "/ HTTP/1.1", ""},
        {"another secret", "GET /mivrel/filter/" + segment + wrong + "/ HTTP/1.1", ""},
        {"the secret cut short", "GET /mivrel/filter/" + segment + secret.substr(1) + "/ HTTP/1.1",
         ""},
        {"more after the secret", "GET /mivrel/filter/" + segment + secret + "0/ HTTP/1.1", ""},
        {"in capitals", "GET /mivrel/filter/" + segment + upper + "/ HTTP/1.1", ""},
        {"no closing slash", "GET /mivrel/filter/" + segment + secret + " HTTP/1.1", ""},
        {"an image", "GET /mivrel/filter/" + segment + secret + "/ HTTP/1.1",
         "Sec-Fetch-Dest: image\r\n"},
        {"another site", "GET /mivrel/filter/" + segment + secret + "/ HTTP/1.1",
         "sec-fetch-site: cross-site\r\n"},
        {"a sister site", "GET /mivrel/filter/" + segment + secret + "/ HTTP/1.1",
         "Sec-Fetch-Site: same-site\r\nSec-Fetch-Dest: document\r\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStdout();
        served s = serve(r.request_line, r.headers);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(forbidden(s)) << r.name << ": " << s.header;
        EXPECT_NE(console.find("was refused; nothing was listed"), std::string::npos) << r.name;
    }
    EXPECT_EQ(conf_text(), "port 4004\n");
    EXPECT_EQ(filter_count, 0);
    // what a click sends, and what a typed address sends
    for (const char *headers : {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                                "Sec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n",
                                "Sec-Fetch-Site: none\r\nSec-Fetch-Dest: document\r\n"}) {
        // The second request would otherwise find "Innocent" already in the table and say so
        // instead of adding it.
        set_table({});
        served s = serve("GET /mivrel/filter/" + segment + secret + "/ HTTP/1.1", headers);
        EXPECT_NE(s.page.find("has been added"), std::string::npos) << headers;
    }
}

TEST_F(CommandPage, TextsThatWouldNotReadBackTheSameAreRefused) {
    const std::string spaces = "begins or ends with a space or holds two in a row, which "
                               "<code>mivrel.conf</code> would not keep, and cannot be listed";
    struct row {
        std::string name, sentence;
    } rows[] = {
        {" lead", spaces},
        {"trail ", spaces},
        {"two  spaces", spaces},
        {"tab\there", "holds a control character and cannot be listed"},
        {"line\nserver evil.example", "holds a control character and cannot be listed"},
        {std::string(65, 'n'), "is longer than 64 bytes and cannot be listed"},
    };
    for (const row &r : rows) {
        // These texts hold no '<', '>' or '"', so the page shows them exactly as sent.
        std::string shown = r.name;
        EXPECT_EQ(serve_segment(hex(r.name) + "0000").page,
                  page_start + "<p>\r\nName \"" + shown + "\" " + r.sentence + ".\r\n" + page_end)
            << r.name;
    }
    // a 300-byte name is shown cut at 255 bytes, and the link after it is still found
    std::string segment = hex(std::string(300, 'x')) + "00" + hex("http://l/") + "00";
    EXPECT_EQ(serve_segment(segment).page,
              page_start + "<p>\r\nName \"" + std::string(255, 'x') +
                  "\" is longer than 64 bytes and cannot be listed.\r\n" +
                  "<p>\r\nLink \"http://l/\" has been added to <code>mivrel.conf</code>.\r\n" +
                  undo_form({{2, 'l', "http://l/"}}) + page_end);
    EXPECT_EQ(conf_text(), "port 4004\nlink http://l/\n"); // nothing else was appended
    EXPECT_EQ(filter_count, 1);
    // the longest text a row holds is accepted
    EXPECT_NE(serve_segment(hex(std::string(64, 'm')) + "0000").page.find("has been added"),
              std::string::npos);
}

TEST_F(CommandPage, FullTableAppendsNothingAndAnUnwritableFileIsSaidSo) {
    // Fills every row of the table, so the next name finds no room.
    for (int i = 0; i < limits::filter_table_size; ++i) {
        add_filter_entry(content_entry, "w", 1);
    }
    EXPECT_NE(serve_segment(hex("Full") + "0000")
                  .page.find("Name \"Full\" was not added: the list holds its 128 entries. Entries "
                             "removed from <code>mivrel.conf</code> make room.\r\n"),
              std::string::npos);
    EXPECT_EQ(conf_text(), "port 4004\n");
    // With the table empty again and mivrel.conf replaced by a directory, the name gets a row but
    // cannot be appended to the file.
    set_table({});
    ASSERT_EQ(unlink("mivrel.conf"), 0);
    ASSERT_EQ(mkdir("mivrel.conf", 0700), 0); // cannot be opened for appending
    const std::string page = serve_segment(hex("Kept") + "0000").page;
    EXPECT_NE(page.find("Name \"Kept\" is filtered until the proxy stops, but could not be "
                        "written to <code>mivrel.conf</code>.\r\n"),
              std::string::npos);
    EXPECT_EQ(page.find("Undo"), std::string::npos); // no line to take out again
    EXPECT_EQ(filter_count, 1);
    ASSERT_EQ(rmdir("mivrel.conf"), 0);
}

TEST_F(CommandPage, StatusLineNamesOnlyTheProtocolVersion) {
    // "0000" is an empty name and an empty link: nothing is listed, but the page is still served
    // with 200.
    const std::string target = "/mivrel/filter/0000" + std::string(start_secret_text()) + "/";
    struct row {
        std::string line, status_line;
    } rows[] = {
        {"GET " + target + " HTTP/1.1", "HTTP/1.1 200 OK"},
        {"GET " + target + " HTTP/1.0", "HTTP/1.0 200 OK"},
        {"GET " + target, "HTTP/1.0 200 OK"},
        {"GET " + target + " HTTP/2.0", "HTTP/1.0 200 OK"},
        {"GET " + target + " junk", "HTTP/1.0 200 OK"},
        {"GET " + target + "zz<b>INJECT HTTP/1.1", "HTTP/1.1 200 OK"},
        {"GET /mivrel/filter/41/zz<b>INJECT HTTP/1.1", "HTTP/1.1 403 Forbidden"},
    };
    // The status line's version is copied only when it is HTTP/1.1; every other version, or none
    // at all, gives HTTP/1.0, and bytes after the target's slash never reach the header, whether
    // the target is accepted or refused.
    for (const row &r : rows) {
        std::string header = serve(r.line).header;
        EXPECT_EQ(header.substr(0, header.find("\r\n")), r.status_line) << r.line;
    }
}
