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

TEST(KillFile, AppendsWithThePlatformsLineEndAndReadsBothLineEnds) {
    scoped_workdir dir;
    // CR LF lines, an LF line and a last line without its line end
    const std::string start = "port 5000\r\nname Lf Only\nname First";
    write_file(start);
    ASSERT_EQ(append_filter_line("name %s\n", "Second Author"), 0);
    ASSERT_EQ(append_filter_line("link %s\n", "http://x.example/"), 0);
    EXPECT_EQ(read_file(), start + line_end + "name Second Author" + line_end +
                               "link http://x.example/" + line_end);

    set_proxy("myhost", 4004);
    filter_count = 0;
    load_config();
    EXPECT_EQ(proxy_settings.listen_port, 5000);
    ASSERT_EQ(filter_count, 4);
    const char *texts[] = {"Lf Only", "First", "Second Author", "http://x.example/"};
    const char kinds[] = {name_entry, name_entry, name_entry, link_entry};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(filter_table[i].text), texts[i]);
        EXPECT_EQ(filter_table[i].kind, kinds[i]);
    }
}
