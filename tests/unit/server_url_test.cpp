// Reading the "server" value: a scheme picks TLS and the default port, a value without one is read
// as it always was, and a value with one that cannot name a server is refused with a reason.
#include "http/server_url.h"

#include <gtest/gtest.h>

#include <string>

// Each row is a value that parse_server_value must accept (return 0), with the fields it must
// produce. Without a scheme, a trailing ":PORT" is split off only when PORT is a number in
// 1..65535. Otherwise the whole value stays the host and the port is 80: "reason.com:65536" keeps
// host "reason.com:65536" and port 80. With a scheme, the scheme is matched in any case while the
// host keeps its case. The port defaults to 443 for https and 80 for http, and a lone trailing "/"
// is dropped.
TEST(ServerValue, TakenValues) {
    struct row {
        const char *value;
        bool https;
        const char *host;
        int port;
        const char *authority;
    };
    const row rows[] = {
        // without a scheme: as before, ":PORT" split off only when it is a port
        {"reason.com", false, "reason.com", 80, "reason.com"},
        {"127.0.0.1:4080", false, "127.0.0.1", 4080, "127.0.0.1:4080"},
        {"reason.com:65535", false, "reason.com", 65535, "reason.com:65535"},
        {"reason.com:0", false, "reason.com:0", 80, "reason.com:0"},
        {"reason.com:65536", false, "reason.com:65536", 80, "reason.com:65536"},
        {"reason.com:80x", false, "reason.com:80x", 80, "reason.com:80x"},
        {"reason.com:", false, "reason.com:", 80, "reason.com:"},
        {"http:8080", false, "http", 8080, "http:8080"},
        {"reason.com/path", false, "reason.com/path", 80, "reason.com/path"},
        // with a scheme
        {"https://reason.com", true, "reason.com", 443, "reason.com"},
        {"https://reason.com:8443", true, "reason.com", 8443, "reason.com:8443"},
        {"https://reason.com/", true, "reason.com", 443, "reason.com"},
        {"https://reason.com:443/", true, "reason.com", 443, "reason.com:443"},
        {"HTTPS://Reason.com", true, "Reason.com", 443, "Reason.com"},
        {"http://reason.com", false, "reason.com", 80, "reason.com"},
        {"Http://127.0.0.1:4080", false, "127.0.0.1", 4080, "127.0.0.1:4080"},
        {"https://my_blog-1.example", true, "my_blog-1.example", 443, "my_blog-1.example"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        // Value-initialized, so any field the parser leaves unset reads as zero or false rather
        // than as stack garbage.
        server_url url{};
        const char *reason = nullptr;
        // The reason is streamed into the failure message, so an unexpected refusal shows the
        // parser's own explanation.
        ASSERT_EQ(parse_server_value(r.value, &url, &reason), 0) << reason;
        EXPECT_EQ(url.https, r.https);
        EXPECT_STREQ(url.host, r.host);
        EXPECT_EQ(url.port, r.port);
        EXPECT_STREQ(url.authority, r.authority);
    }
}

TEST(ServerValue, RefusedValuesSayWhy) {
    struct row {
        const char *value;
        const char *reason_part;
    };
    const row rows[] = {
        {"ftp://reason.com", "unknown scheme"},
        {"://reason.com", "unknown scheme"},
        {"httpss://reason.com", "unknown scheme"},
        {"https://", "no host name"},
        {"https://:443", "no host name"},
        {"https:///path", "no host name"},
        {"https://reason.com:", "port"},
        {"https://reason.com:0", "port"},
        {"https://reason.com:65536", "port"},
        {"https://reason.com:123456", "port"},
        {"https://reason.com:44x", "port"},
        {"https://reason.com/discussion", "path"},
        {"https://reason.com//", "path"},
        {"https://reason.com:443/x", "path"},
        {"https://user@reason.com", "host name holds only"},
        {"https://[::1]", "host name holds only"},
        {"https://reason.com?x=1", "host name holds only"},
        {"https://reason com", "host name holds only"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        server_url url{};
        const char *reason = nullptr;
        ASSERT_EQ(parse_server_value(r.value, &url, &reason), 1);
        ASSERT_NE(reason, nullptr);
        // Only a fragment of the reason is matched, so the rest of the wording can change without
        // breaking the test.
        EXPECT_NE(std::string(reason).find(r.reason_part), std::string::npos) << reason;
    }
}

TEST(ServerValue, LongestValueKeepsItsLastByte) {
    std::string name(250, 'a');
    const std::string value = "https://" + name.substr(0, 255 - 8);
    server_url url{};
    const char *reason = nullptr;
    ASSERT_EQ(parse_server_value(value.c_str(), &url, &reason), 0) << reason;
    EXPECT_EQ(std::string(url.host), value.substr(8));
    EXPECT_EQ(std::string(url.authority), value.substr(8));
}
