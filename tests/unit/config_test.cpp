// The kill file: parsing, white-space rules, limits, the echo, appended lines.
#include "filterlist/config.h"

#include "support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Parses `file_text` from the defaults and returns the echo.
std::string parse_and_echo(std::string file_text, std::string *warnings = nullptr) {
    // The defaults set here are the ones echo_of assumes, and emptying the table keeps entries
    // from an earlier row out of this row's echo.
    set_proxy("myhost", 4004, "reason.com");
    filter_count = 0;
    // parse_config prints its warnings to stdout, so they are captured here and handed back only
    // when the caller asked for them.
    testing::internal::CaptureStdout();
    parse_config(file_text.data(), static_cast<int>(file_text.size()));
    std::string printed = testing::internal::GetCapturedStdout();
    if (warnings) {
        *warnings = printed;
    }
    // A second capture keeps the echo apart from the warnings printed during the parse.
    testing::internal::CaptureStdout();
    echo_config();
    return testing::internal::GetCapturedStdout();
}

// Builds the echo expected for the given entry lines: three right-aligned header lines, the
// entries, then one empty line. For example, echo_of("") gives the defaults followed by "\n\n"
// after the port line.
std::string echo_of(const std::string &entries, const char *server = "reason.com",
                    const char *host = "myhost", int port = 4004) {
    std::ostringstream out;
    out << "servername: \"" << server << "\"\n  hostname: \"" << host << "\"\n      port: " << port
        << "\n"
        << entries << "\n";
    return out.str();
}

// Runs a test body in a fresh temporary working directory.
struct temp_workdir {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable array.
    char path[64] = "/tmp/mivrel-unit-XXXXXX";
    char previous[4096];
    temp_workdir() {
        // EXPECT rather than ASSERT is used here, so a failed step is recorded and construction
        // goes on.
        EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
        EXPECT_NE(mkdtemp(path), nullptr);
        EXPECT_EQ(chdir(path), 0);
    }
    // The test first goes back to the old directory, so the directory that rm -rf removes is no
    // longer the working one.
    ~temp_workdir() {
        EXPECT_EQ(chdir(previous), 0);
        std::string cmd = std::string("rm -rf ") + path;
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // Opens in binary mode, so CR, LF and byte-order-mark bytes reach the file exactly as written.
    static void write(const std::string &text) {
        std::ofstream("mivrel.conf", std::ios::binary) << text;
    }
    static std::string read() {
        std::ifstream in("mivrel.conf", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace

// Each row is parsed from the same defaults, and its whole echo is compared, so a row checks both
// what was taken and what was left out.
TEST(Config, LinesAndTheirEcho) {
    struct row {
        const char *name;
        std::string text, echo;
    } rows[] = {
        {"comment, port, name", "# a comment\nport 8080\nname Some One\n",
         echo_of("      name: \"Some One\"\n", "reason.com", "myhost", 8080)},
        {"every keyword, CR LF ends",
         "server blog.example:8080\r\nhost 127.0.0.1\r\nname A\r\nlink http://a/\r\ncont w\r\nxurl "
         "ads\r\n",
         echo_of("      name: \"A\"\n      link: \"http://a/\"\n   content: \"w\"\n       url: "
                 "\"ads\"\n",
                 "blog.example:8080", "127.0.0.1")},
        {"runs of spaces and tabs", "name  Two   Spaces  \nname\tTab\t\nname \t x\n",
         // a space before a TAB stays: the TAB only turns into a space after that test
         echo_of("      name: \"Two Spaces\"\n      name: \"Tab\"\n      name: \" x\"\n")},
        {"two tabs leave two spaces", "name\t\tx\n", echo_of("      name: \" x\"\n")},
        {"leading space matches nothing", " name x\n\n#name y\n", echo_of("")},
        {"a keyword followed by letters is no keyword", "names Bob\nportable 77\nNAME x\n",
         echo_of("")},
        {"later settings override", "port 1\nport 2\nhost a\nhost b\n",
         echo_of("", "reason.com", "b", 2)},
        {"highest port", "port 65535\n", echo_of("", "reason.com", "myhost", 65535)},
        {"ports that are refused keep the one before",
         "port 80\nport x\nport 0\nport 65536\nport 99999999999999\nport -5\nport +5\nport 5.0\n",
         echo_of("", "reason.com", "myhost", 80)},
        {"a byte-order mark before the first line", "\xEF\xBB\xBFserver blog.example\nname a\n",
         echo_of("      name: \"a\"\n", "blog.example")},
        {"a byte-order mark elsewhere is text", "name a\n\xEF\xBB\xBFname b\n",
         echo_of("      name: \"a\"\n")},
        {"the first bytes of a mark alone are text", "\xEF\xBBname a\n", echo_of("")},
        {"no final line end", "name last", echo_of("      name: \"last\"\n")},
        {"CR-only line ends", "name a\rname b\rport 9\r",
         echo_of("      name: \"a\"\n      name: \"b\"\n", "reason.com", "myhost", 9)},
        {"NUL byte inside a line", std::string("name a\0b\nname c\n", 16),
         echo_of("      name: \"a\"\n      name: \"c\"\n")},
    };
    // The row name goes into the failure message, so a failing case can be told apart from the
    // other rows.
    for (const row &r : rows) {
        EXPECT_EQ(parse_and_echo(r.text), r.echo) << r.name;
    }
}

TEST(Config, LinesThatCannotBeTakenAreNamedAndSkipped) {
    std::string warnings;
    std::string text = "name\nna\nserver\ncont   \nname " + std::string(65, 'n') + "\nname " +
                       std::string(64, 'k') + "\nhost " + std::string(256, 'h') + "\n" +
                       " name x\nport 0x50\n\x01\xff" + std::string(40, 'w') + " x\n \t \n";
    EXPECT_EQ(parse_and_echo(text, &warnings),
              echo_of("      name: \"" + std::string(64, 'k') + "\"\n"));
    EXPECT_EQ(warnings, "Line 1 of mivrel.conf ignored: no value.\n"
                        "Line 2 of mivrel.conf ignored: unknown keyword \"na\".\n"
                        "Line 3 of mivrel.conf ignored: no value.\n"
                        "Line 4 of mivrel.conf ignored: no value.\n"
                        "Line 5 of mivrel.conf ignored: value longer than 64 bytes.\n"
                        "Line 7 of mivrel.conf ignored: value longer than 255 bytes.\n"
                        "Line 8 of mivrel.conf ignored: white space before the keyword.\n"
                        "Line 9 of mivrel.conf ignored: port must be a number from 1 to 65535.\n"
                        "Line 10 of mivrel.conf ignored: unknown keyword \"??" +
                            std::string(30, 'w') + "...\".\n");
}

// 3000 blank or comment lines come before 129 name lines. The table keeps the first 128, and the
// extra one is reported in one summary warning instead of per line.
TEST(Config, TableHoldsAtMost128RowsAndLongFilesAreParsedWhole) {
    std::string text;
    for (int i = 0; i < 3000; ++i) {
        text += i % 2 ? "# comment\n" : "\n";
    }
    for (int i = 0; i < 129; ++i) {
        text += "name n" + std::to_string(i) + "\n";
    }
    text += "port 1234\n"; // after more than 1,024 lines
    std::string warnings;
    std::string echo = parse_and_echo(text, &warnings);
    EXPECT_EQ(filter_count, 128);
    EXPECT_STREQ(filter_table[127].text, "n127");
    // The port line comes after the table filled up, so a full table does not stop the rest of the
    // file from being parsed.
    EXPECT_EQ(proxy_settings.listen_port, 1234);
    EXPECT_EQ(warnings, "Filter table full: 1 entry lines of mivrel.conf ignored.\n");
    // Every stored entry's length field must agree with its NUL-terminated text.
    for (int i = 0; i < filter_count; ++i) {
        EXPECT_EQ(filter_table[i].length, static_cast<int>(std::strlen(filter_table[i].text)));
    }
}

// Walks load_config through a missing file, an empty file and a file larger than
// message_buffer_size.
TEST(Config, LoadConfigSaysWhenTheFileIsMissingAndReadsLargeFilesWhole) {
    temp_workdir dir;
    set_proxy("myhost", 4004);
    filter_count = 0;
    testing::internal::CaptureStdout();
    load_config(); // no file
    std::string printed = testing::internal::GetCapturedStdout();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The message names the working directory and the system's error text for the failed open.
    EXPECT_EQ(printed, std::string("No mivrel.conf in \"") + cwd +
                           "\" (No such file or directory); the defaults are used.\n");
    EXPECT_EQ(proxy_settings.listen_port, 4004);
    temp_workdir::write("");
    load_config();
    // An empty file changes nothing, so the port stays at its default.
    EXPECT_EQ(proxy_settings.listen_port, 4004);
    // The comment line alone is message_buffer_size bytes long, so port 78 takes effect only if
    // reading goes on past one buffer's worth.
    std::string big = "port 77\n" + std::string(limits::message_buffer_size, '#') + "\nport 78\n";
    temp_workdir::write(big);
    load_config();
    EXPECT_EQ(proxy_settings.listen_port, 78);
}

// The same text is parsed once in memory and once through load_config, which reads it in pieces;
// the echoes and warnings must match.
TEST(Config, FileReadInPiecesGivesWhatTheWholeTextGives) {
    // lines and white space that straddle the pieces in which the file is read
    std::string text;
    const char *lines[] = {"name  a\t\tb  \r\n", "cont \t word\r", "xurl x\n", "#\tc\n",
                           "link\t\thttp://l/\n"};
    // At least three times config_read_size bytes are built. The 0 to 6 spaces added after each
    // line shift where the pieces break, so tab runs, CR LF pairs and lines fall across piece
    // edges. The padded lines begin with spaces, so they draw warnings that must also match.
    for (int i = 0; text.size() < 3 * static_cast<size_t>(limits::config_read_size); ++i) {
        text += lines[i % 5];
        text += std::string(static_cast<size_t>(i % 7), ' ');
    }
    std::string whole_warnings;
    // parse_and_echo touches no file, so it can run before the temporary directory exists.
    std::string whole = parse_and_echo(text, &whole_warnings);
    temp_workdir dir;
    temp_workdir::write(text);
    // The same reset as parse_and_echo, so both runs start from identical settings.
    set_proxy("myhost", 4004, "reason.com");
    filter_count = 0;
    testing::internal::CaptureStdout();
    load_config();
    std::string file_warnings = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    echo_config();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), whole);
    EXPECT_EQ(file_warnings, whole_warnings);
    // The text has far more than 128 entry lines, so both runs end with a full table.
    EXPECT_EQ(filter_count, 128);
}

TEST(Config, AppendedLinesReadBackAsTheSameEntries) {
    temp_workdir dir;
    temp_workdir::write("port 5000\nname First"); // the last line has no LF
    filter_count = 0;
    load_config();
    EXPECT_EQ(append_filter_line("name %s\n", "Second Author"), 3); // the line numbers added
    EXPECT_EQ(append_filter_line("link %s\n", "http://x.example/"), 4);
    // An LF is put in before the first appended line, so "name First" is not joined to it.
    EXPECT_EQ(temp_workdir::read(),
              "port 5000\nname First\nname Second Author\nlink http://x.example/\n");
    filter_count = 0;
    load_config();
    ASSERT_EQ(filter_count, 3);
    // find_filter_entry returns the table index: "First" is 0, so the two appended entries are 1
    // and 2.
    EXPECT_EQ(find_filter_entry(name_entry, "Second Author", 13), 1);
    EXPECT_EQ(find_filter_entry(link_entry, "http://x.example/", 17), 2);
    // A prefix of a stored name with its own length does not match, so only the whole text is
    // found.
    EXPECT_EQ(find_filter_entry(name_entry, "Second", 6), -1);
    // a file that cannot be opened for appending is reported
    ASSERT_EQ(chmod("mivrel.conf", 0), 0);
    // Root can open a file whatever its mode bits say, so this check runs only for other users. A
    // failed append returns 0.
    if (geteuid() != 0) {
        EXPECT_EQ(append_filter_line("name %s\n", "x"), 0);
    }
    ASSERT_EQ(unlink("mivrel.conf"), 0);
    ASSERT_EQ(mkdir("mivrel.conf", 0700), 0); // a directory cannot be appended to, even by root
    EXPECT_EQ(append_filter_line("name %s\n", "x"), 0);
    ASSERT_EQ(rmdir("mivrel.conf"), 0);
}

namespace {

// Runs `action` with the console captured; returns what it printed.
template <typename F>
std::string printed_by(F action) {
    testing::internal::CaptureStdout();
    action();
    return testing::internal::GetCapturedStdout();
}

} // namespace

// Follows reload_config_if_changed through an unchanged file, the proxy's own append, an edit by
// hand, removal of the file and its return.
TEST(LiveKillFile, EditsByHandAreReadAgainAndTheProxysOwnAreNot) {
    temp_workdir dir;
    set_proxy("myhost", 4004);
    filter_count = 0;
    temp_workdir::write("name Alice\n");
    load_config();
    // After a fresh load, nothing has changed, and the call prints nothing.
    EXPECT_EQ(printed_by([] { EXPECT_EQ(reload_config_if_changed(), config_unchanged); }), "");
    EXPECT_GT(append_filter_line("name %s\n", "Bob"), 0);
    EXPECT_EQ(reload_config_if_changed(), config_unchanged); // its own line: already in the table

    // Rewriting the whole file by hand makes it different from what the proxy last read or wrote.
    temp_workdir::write("name Carol\nNAME x\nport 5005\n");
    std::string out = printed_by([] { EXPECT_EQ(reload_config_if_changed(), config_reloaded); });
    EXPECT_NE(out.find(" mivrel.conf changed; it is read again.\n"), std::string::npos) << out;
    // A reload prints the warnings from the new text and then the full echo of the new settings.
    EXPECT_NE(out.find("Line 2 of mivrel.conf ignored: unknown keyword \"NAME\".\n"
                       "servername: \"reason.com\"\n  hostname: \"myhost\"\n      port: 5005\n"
                       "      name: \"Carol\"\n\n"),
              std::string::npos)
        << out;
    // Alice and Bob from the old file are gone; the table holds only what the new file gives.
    ASSERT_EQ(filter_count, 1);
    // The line field is the entry's line number in the file, which remove_config_lines takes
    // later.
    EXPECT_EQ(filter_table[0].line, 1);

    ASSERT_EQ(unlink("mivrel.conf"), 0);
    out = printed_by([] { EXPECT_EQ(reload_config_if_changed(), config_gone); });
    EXPECT_NE(out.find(" mivrel.conf is gone; the list stays as it is.\n"), std::string::npos);
    EXPECT_EQ(printed_by([] { reload_config_if_changed(); }), ""); // said once
    // While the file is missing, the table keeps what it had.
    EXPECT_EQ(filter_count, 1);
    temp_workdir::write("name Dave\n");
    // A file that comes back after being gone is read again.
    EXPECT_EQ(reload_config_if_changed(), config_reloaded);
    EXPECT_STREQ(filter_table[0].text, "Dave");
}

TEST(LiveKillFile, RemovingLinesKeepsEveryOtherByte) {
    temp_workdir dir;
    set_proxy("myhost", 4004);
    const std::string before = "\xEF\xBB\xBFname First\r\n# a comment\r\nname  Second  \n"
                               "NAME odd\rcont word\rxurl ads\n\nlink http://l/";
    temp_workdir::write(before);
    filter_count = 0;
    load_config();
    ASSERT_EQ(filter_count, 5);
    EXPECT_EQ(filter_table[1].line, 3);
    EXPECT_EQ(filter_table[2].line, 5);
    char failure[256] = "";
    const int lines[] = {3, 5};
    ASSERT_EQ(remove_config_lines(lines, 2, failure, sizeof failure), 0) << failure;
    EXPECT_EQ(temp_workdir::read(), "\xEF\xBB\xBFname First\r\n# a comment\r\n"
                                    "NAME odd\rxurl ads\n\nlink http://l/");
    ASSERT_EQ(filter_count, 3); // read again at once
    // After the rewrite the entries are First, ads and the link, so "ads" now sits at index 1.
    EXPECT_STREQ(filter_table[1].text, "ads");
    EXPECT_EQ(reload_config_if_changed(), config_unchanged); // its own change
    const int first[] = {1};
    ASSERT_EQ(remove_config_lines(first, 1, failure, sizeof failure), 0) << failure;
    EXPECT_EQ(temp_workdir::read(),
              "\xEF\xBB\xBF# a comment\r\nNAME odd\rxurl ads\n\nlink http://l/");
    // No temporary file is left behind after a successful rewrite.
    EXPECT_EQ(access("mivrel.conf.new", F_OK), -1);
}

// Each of three failures must return 1, put a message in failure and leave mivrel.conf byte for
// byte as it was.
TEST(LiveKillFile, FailuresLeaveTheOldFileWhole) {
    temp_workdir dir;
    std::string before;
    for (int i = 0; i < 2000; ++i) {
        before += "name Reader " + std::to_string(i) + "\n";
    }
    temp_workdir::write(before);
    filter_count = 0;
    load_config();
    const int line[] = {2};
    char failure[256] = "";

    // the file changed by hand since it was read: nothing is written
    temp_workdir::write(before + "name Late\n");
    // The file on disk no longer matches the one last read, so the removal is refused.
    EXPECT_EQ(remove_config_lines(line, 1, failure, sizeof failure), 1);
    EXPECT_NE(std::string(failure).find("changed since it was last read"), std::string::npos);
    EXPECT_EQ(temp_workdir::read(), before + "name Late\n");
    // The original text is restored and loaded again, so the next cases start from a file the
    // proxy has read.
    filter_count = 0;
    temp_workdir::write(before);
    load_config();

    // the temporary file cannot be made
    ASSERT_EQ(mkdir("mivrel.conf.new", 0700), 0);
    EXPECT_EQ(remove_config_lines(line, 1, failure, sizeof failure), 1);
    EXPECT_NE(std::string(failure).find("mivrel.conf.new cannot be written"), std::string::npos)
        << failure;
    ASSERT_EQ(rmdir("mivrel.conf.new"), 0);
    EXPECT_EQ(temp_workdir::read(), before);

    // a write that fails half way (the file size limit stops it at 1,000 bytes)
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
    // makes the write fail instead. The 2000 lines are far more than 1,000 bytes.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int result = remove_config_lines(line, 1, failure, sizeof failure);
    // The limit and the handler are restored before any check, so nothing else the process writes
    // runs under the 1,000-byte limit.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(result, 1);
    EXPECT_NE(std::string(failure).find("could not be rewritten"), std::string::npos) << failure;
    EXPECT_EQ(temp_workdir::read(), before);
    EXPECT_EQ(access("mivrel.conf.new", F_OK), -1);
    // 2000 name lines fill the table to 128, and the failed rewrite leaves it that way.
    EXPECT_EQ(filter_count, 128);
}
