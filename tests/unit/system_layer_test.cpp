// The platform's system layer through its own interface: file stamps, the atomic replace, the
// random source and the clocks, the same contracts on every platform.
#include "platform/system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Creates a fresh directory under the system temp directory and removes it with everything in it
// on destruction. The steady_clock count in the name gives separate runs different names.
// create_directory without an error_code throws if the directory cannot be made.
struct scoped_directory {
    std::filesystem::path path;
    scoped_directory() {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path = std::filesystem::temp_directory_path() / ("mivrel-sys-" + std::to_string(stamp));
        std::filesystem::create_directory(path);
    }
    ~scoped_directory() {
        std::filesystem::remove_all(path);
    }
    std::string file(const char *name) const {
        return (path / name).string();
    }
};

// Binary mode, so "\r\n" comes back unchanged on Windows and the comparisons with the written
// texts hold.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failure here is recorded as a test failure with the platform's error text, but the zeroed
// stamp is still returned so the test goes on. A missing file is not a failure: it yields exists
// false.
sys_file_stamp stamp_of(const std::string &path) {
    sys_file_stamp s{};
    EXPECT_EQ(sys_file_stamp_of(path.c_str(), &s), 0) << sys_error_text(sys_last_error());
    return s;
}

// Writes the text to temp, then commits it over path. A failed write discards temp. The result is
// 1 when the open or write fails, and otherwise whatever the commit returns.
int replace_file(const std::string &temp, const std::string &path, const std::string &text) {
    sys_new_file *f = sys_new_file_open(temp.c_str());
    if (f == nullptr) {
        return 1;
    }
    if (sys_new_file_write(f, text.data(), static_cast<long>(text.size())) != 0) {
        sys_new_file_discard(f, temp.c_str());
        return 1;
    }
    return sys_new_file_commit(f, temp.c_str(), path.c_str());
}

} // namespace

TEST(SystemLayer, StampsTellFilesApartAndReplaceIsWhole) {
    scoped_directory dir;
    const std::string path = dir.file("kill.conf");
    const std::string temp = dir.file("kill.conf.new");
    const sys_file_stamp none = stamp_of(path);
    EXPECT_FALSE(none.exists);
    EXPECT_TRUE(sys_same_stamp(none, stamp_of(path)));

    std::ofstream(path, std::ios::binary) << "name One\r\n";
    const sys_file_stamp first = stamp_of(path);
    EXPECT_TRUE(first.exists);
    // 10 is the byte count of "name One\r\n"; with binary mode no extra CR is added.
    EXPECT_EQ(first.size, 10);
    EXPECT_TRUE(sys_same_stamp(first, stamp_of(path)));
    EXPECT_FALSE(sys_same_stamp(first, none));

    // the same size written anew in place, and a replace by rename: each is a change
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Same 10-byte size as before, so only the stamp's other fields can tell the two writes apart.
    // The 20 ms sleep gives the modification time room to differ.
    std::ofstream(path, std::ios::binary) << "name Two\r\n";
    const sys_file_stamp rewritten = stamp_of(path);
    EXPECT_FALSE(sys_same_stamp(first, rewritten));
    ASSERT_EQ(replace_file(temp, path, "name Three\r\n"), 0) << sys_error_text(sys_last_error());
    EXPECT_EQ(read_file(path), "name Three\r\n");
    EXPECT_FALSE(std::filesystem::exists(temp));
    const sys_file_stamp replaced = stamp_of(path);
    EXPECT_FALSE(sys_same_stamp(rewritten, replaced));
    // 12 is the byte count of "name Three\r\n".
    EXPECT_EQ(replaced.size, 12);

    // a replace that cannot be made leaves the old file whole and says why
    const std::string elsewhere = dir.file("missing-directory/kill.conf");
    // The temp file lies in an existing directory but the target's directory does not exist. The
    // failure must still leave no temp file behind (checked below).
    EXPECT_EQ(replace_file(temp, elsewhere, "x"), 1);
    EXPECT_NE(sys_last_error(), 0);
    EXPECT_GT(std::strlen(sys_error_text(sys_last_error())), 0u);
    EXPECT_EQ(read_file(path), "name Three\r\n");
    EXPECT_FALSE(std::filesystem::exists(temp));
}

TEST(SystemLayer, RandomBytesDifferFromDrawToDraw) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(sys_random_bytes(a, sizeof a), 0);
    ASSERT_EQ(sys_random_bytes(b, sizeof b), 0);
    // Two 32-byte draws match by chance with probability 2^-256, as does a draw of all zeros.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    const unsigned char zeros[32] = {};
    EXPECT_NE(std::memcmp(a, zeros, sizeof a), 0);
}

TEST(SystemLayer, ClockAdvancesAndLocalTimeAndDirectoryAreThere) {
    const std::int64_t start = sys_now_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::int64_t waited = sys_now_ms() - start;
    EXPECT_GE(waited, 80); // the Windows tick is about 16 ms
    // The 2000 ms ceiling leaves room for a loaded machine while still catching a clock in the
    // wrong unit.
    EXPECT_LT(waited, 2000);
    sys_local_time_fields t{};
    ASSERT_EQ(sys_local_time(&t), 0);
    // A year counted from 1900, as in struct tm, would fail this bound, so the field must be the
    // full year.
    EXPECT_GE(t.year, 2020);
    EXPECT_TRUE(t.month >= 1 && t.month <= 12 && t.day >= 1 && t.day <= 31);
    char directory[512];
    ASSERT_EQ(sys_working_directory(directory, sizeof directory), 0);
    EXPECT_EQ(std::filesystem::path(directory), std::filesystem::current_path());
    char tiny[2];
    // A 2-byte buffer cannot hold the path: the call returns 1 and leaves an empty string.
    EXPECT_EQ(sys_working_directory(tiny, sizeof tiny), 1);
    EXPECT_EQ(tiny[0], '\0');
}
