// The kill file as a text file of the platform: lines appended end as the system's text files do
// (CR LF on Windows, LF elsewhere), and a file mixing both line ends reads back whole.
#include "filterlist/config.h"

#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

#ifdef _WIN32
const std::string line_end = "\r\n";
#else
const std::string line_end = "\n";
#endif

// Runs a test body in a fresh temporary working directory.
struct scoped_workdir {
    std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::path path;
    scoped_workdir() {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = std::filesystem::temp_directory_path() / ("mivrel-kill-" + std::to_string(stamp));
        std::filesystem::create_directory(path);
        std::filesystem::current_path(path);
    }
    ~scoped_workdir() {
        std::filesystem::current_path(previous);
        std::filesystem::remove_all(path);
    }
};

void write_file(const std::string &bytes) {
    std::ofstream("mivrel.conf", std::ios::binary) << bytes;
}

std::string read_file() {
    std::ifstream in("mivrel.conf", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// Appended lines get the numbers the rewrite counts, so that removing one by its number removes
// that line and no other byte.
TEST(KillFile, AppendsWithThePlatformsLineEndAndRemovesByTheSameNumbers) {
    struct row {
        const char *name;
        std::string start;
        std::string joint; // what the append puts before its line
    } rows[] = {
        {"CR LF lines, an LF line, no line end at the end", "port 5000\r\nname Lf Only\nname First",
         line_end},
        {"a last line ended by a lone CR", "port 5000\r\nname Lf Only\nname First\r", ""},
    };
    for (const row &r : rows) {
        scoped_workdir dir;
        write_file(r.start);
        set_proxy("myhost", 4004);
        filter_count = 0;
        load_config();
        EXPECT_EQ(append_filter_line("name %s\n", "Second Author"), 4) << r.name;
        EXPECT_EQ(append_filter_line("link %s\n", "http://x.example/"), 5) << r.name;
        const std::string link_line = "link http://x.example/" + line_end;
        EXPECT_EQ(read_file(), r.start + r.joint + "name Second Author" + line_end + link_line)
            << r.name;

        filter_count = 0;
        load_config();
        EXPECT_EQ(proxy_settings.listen_port, 5000) << r.name;
        ASSERT_EQ(filter_count, 4) << r.name;
        const char *texts[] = {"Lf Only", "First", "Second Author", "http://x.example/"};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(std::string(filter_table[i].text), texts[i]) << r.name;
            EXPECT_EQ(filter_table[i].line, i + 2) << r.name;
        }
        const int appended_name[] = {4};
        char failure[256] = "";
        ASSERT_EQ(remove_config_lines(appended_name, 1, failure, sizeof failure), 0) << failure;
        EXPECT_EQ(read_file(), r.start + r.joint + link_line) << r.name;
    }
}
