// Header rewriting: request lines for the blog server, reply lines for the browser.
#include "http/headers.h"

#include "support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A negative length from a rewrite means the header did not fit; otherwise the first length bytes
// of output_buffer are the rebuilt header.
std::string rebuilt(int length) {
    return length < 0 ? "<does not fit>"
                      : std::string(test_message()->output_buffer, static_cast<size_t>(length));
}

// `chunked` stands for a request that the receiver found chunked (and de-chunked).
std::string request(const std::string &header, int body_length = 0, bool chunked = false) {
    load_header_lines(header);
    // body_length is what a rewritten Content-Length line states, as the rows below show with 42
    // and 17.
    test_message()->message_info.body_length = body_length;
    test_message()->receiving.chunked_framing = chunked;
    return rebuilt(rewrite_request_header(test_message()));
}

std::string reply(const std::string &header, int body_length) {
    load_header_lines(header);
    test_message()->message_info.body_length = body_length;
    return rebuilt(rewrite_reply_header(test_message()));
}

} // namespace

// Each row puts one header line between the request line and the blank line. The result always
// ends with "Connection: close". A Referer is rewritten only when the proxy address is followed by
// more text, and a lowercase "connection" is kept because these names match only in exact case.
TEST(RequestHeader, LinesForTheBlogServer) {
    set_proxy("proxy.local", 4004, "blog.example:8080");
    struct row {
        std::string line, expected; // expected "" when the line is dropped
    } rows[] = {
        {"Host: proxy.local:4004", "Host: blog.example:8080\r\n"},
        {"Connection: keep-alive", ""},
        {"Keep-Alive: 115", ""},
        {"Conn", ""}, // a short prefix of a keyword counts as the keyword
        {"Proxy-Connection: keep-alive", "Proxy-Connection: keep-alive\r\n"},
        {"Accept-Encoding: gzip", ""},
        {"If-Modified-Since: Sat, 1 Jan 2000 00:00:00 GMT", ""},
        {"If-None-Match: \"x\"", ""},
        {"connection: keep-alive", "connection: keep-alive\r\n"}, // exact case for these
        {"Referer: http://proxy.local:4004/a/b?c=d",
         "Referer: http://blog.example:8080/a/b?c=d\r\n"},
        {"Referer: http://proxy.local:4004", "Referer: http://proxy.local:4004\r\n"},
        {"Referer: none", "Referer: none\r\n"},
        {"User-Agent: test", "User-Agent: test\r\n"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(request("GET /x HTTP/1.1\r\n" + r.line + "\r\n\r\n", 42),
                  "GET /x HTTP/1.1\r\n" + r.expected + "Connection: close\r\n\r\n")
            << r.line;
    }
}

TEST(RequestHeader, HostAndRefererNameTheServerWithItsScheme) {
    struct row {
        const char *server, *host, *referer;
    } rows[] = {
        {"https://blog.example", "Host: blog.example", "Referer: https://blog.example/a?b"},
        {"HTTPS://blog.example:8443/", "Host: blog.example:8443",
         "Referer: https://blog.example:8443/a?b"},
        {"http://blog.example:8080", "Host: blog.example:8080",
         "Referer: http://blog.example:8080/a?b"},
    };
    for (const row &r : rows) {
        set_proxy("proxy.local", 4004, r.server);
        EXPECT_EQ(request("GET /x HTTP/1.1\r\nHost: proxy.local:4004\r\n"
                          "Referer: http://proxy.local:4004/a?b\r\n\r\n"),
                  std::string("GET /x HTTP/1.1\r\n") + r.host + "\r\n" + r.referer +
                      "\r\nConnection: close\r\n\r\n")
            << r.server;
    }
}

// For a chunked request, each Content-Length and Transfer-Encoding line becomes a single
// "Content-Length: 42" in either order. A plain request keeps its first length line in its own
// case and drops a repeated one.
TEST(RequestHeader, OneLengthLineWithTheLengthForwarded) {
    set_proxy("proxy.local", 4004, "blog.example");
    struct row {
        const char *lines;
        bool chunked;
        const char *expected;
    } rows[] = {
        {"Transfer-Encoding: chunked\r\n", true, "Content-Length: 42\r\n"},
        {"Content-Length: 100\r\nTransfer-Encoding: chunked\r\n", true, "Content-Length: 42\r\n"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 100\r\n", true, "Content-Length: 42\r\n"},
        {"content-length: 42\r\n", false, "content-length: 42\r\n"},
        {"Content-Length: 42\r\nX: y\r\nContent-Length: 42\r\n", false,
         "Content-Length: 42\r\nX: y\r\n"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(request(std::string("POST /x HTTP/1.1\r\n") + r.lines + "\r\n", 42, r.chunked),
                  std::string("POST /x HTTP/1.1\r\n") + r.expected + "Connection: close\r\n\r\n")
            << r.lines;
    }
}

// Either length line becomes "Content-Length" with the body's length of 17 in that spelling. In a
// Location naming blog_host, only the first occurrence is replaced, so the copy in the query
// stays.
TEST(ReplyHeader, LinesForTheBrowser) {
    set_proxy("127.0.0.1", 4004);
    const std::string host = blog_host;
    struct row {
        std::string line, expected;
    } rows[] = {
        {"Content-Length: 999", "Content-Length: 17\r\n"},
        {"content-length: 999", "Content-Length: 17\r\n"},
        {"Transfer-Encoding: chunked", "Content-Length: 17\r\n"},
        {"Location: http://" + host + "/a?" + host,
         "Location: http://127.0.0.1:4004/a?" + host + "\r\n"},
        {"Location: http://elsewhere.example/a", "Location: http://elsewhere.example/a\r\n"},
        {"Set-Cookie: a=b", "Set-Cookie: a=b\r\n"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(reply("HTTP/1.1 200 OK\r\n" + r.line + "\r\n\r\n", 17),
                  "HTTP/1.1 200 OK\r\n" + r.expected + "\r\n")
            << r.line;
    }
    // both length lines give two lines with the same number; neither gives none
    EXPECT_EQ(
        reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 3),
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n");
    // A reply with neither length line gets none added.
    EXPECT_EQ(reply("HTTP/1.0 200 OK\r\n\r\n", 3), "HTTP/1.0 200 OK\r\n\r\n");
}

// From an https blog, "https://" and the blog's host become "http://" and the proxy's address; the
// same lines from a plain blog keep their scheme, as always.
TEST(ReplyHeader, HttpsLinksToTheBlogLandOnTheProxyOverHttp) {
    // In the Link row only the first occurrence of blog_host is rewritten, so the second URL keeps
    // https and the blog's host. Any header naming blog_host is rewritten, even a bare "X:" line
    // or a scheme-relative "//" address.
    const std::string host = blog_host;
    struct row {
        std::string line, from_https, from_plain;
    } rows[] = {
        {"Location: https://" + host + "/next?x=1", "Location: http://127.0.0.1:4004/next?x=1",
         "Location: https://127.0.0.1:4004/next?x=1"},
        {"Location: https://" + host, "Location: http://127.0.0.1:4004",
         "Location: https://127.0.0.1:4004"},
        {"Location: http://" + host + "/a", "Location: http://127.0.0.1:4004/a",
         "Location: http://127.0.0.1:4004/a"},
        {"Link: <https://" + host + "/a>; rel=next, <https://" + host + "/b>",
         "Link: <http://127.0.0.1:4004/a>; rel=next, <https://" + host + "/b>",
         "Link: <https://127.0.0.1:4004/a>; rel=next, <https://" + host + "/b>"},
        {"Location: //" + host + "/a", "Location: //127.0.0.1:4004/a",
         "Location: //127.0.0.1:4004/a"},
        {"X: " + host, "X: 127.0.0.1:4004", "X: 127.0.0.1:4004"},
        {"Location: https://elsewhere.example/", "Location: https://elsewhere.example/",
         "Location: https://elsewhere.example/"},
    };
    // Each row runs twice: once with an https server setting and once with the bare host, to
    // compare the two columns.
    for (const row &r : rows) {
        set_proxy("127.0.0.1", 4004, ("https://" + host).c_str());
        EXPECT_EQ(reply("HTTP/1.1 302 Found\r\n" + r.line + "\r\n\r\n", 0),
                  "HTTP/1.1 302 Found\r\n" + r.from_https + "\r\n\r\n")
            << r.line;
        set_proxy("127.0.0.1", 4004, host.c_str());
        EXPECT_EQ(reply("HTTP/1.1 302 Found\r\n" + r.line + "\r\n\r\n", 0),
                  "HTTP/1.1 302 Found\r\n" + r.from_plain + "\r\n\r\n")
            << r.line;
    }
}

// A match needs a Location header (its name and scheme in any case) whose https address has
// exactly blog_host as its host, with an optional port. An http scheme, a longer or prefixed host,
// Content-Location, an empty authority and the cut-off "Loc" are all refused.
TEST(ReplyHeader, RedirectToTheBlogsHttpsAddressIsFound) {
    const std::string host = blog_host;
    struct row {
        std::string line;
        const char *authority; // nullptr when the line is no such redirect
    } rows[] = {
        {"Location: https://" + host + "/discussion/x", blog_host},
        {"location: HTTPS://" + host, blog_host},
        {"Location: https://" + host + ":8443/", nullptr}, // filled in below
        {"Location: http://" + host + "/", nullptr},
        {"Location: https://" + host + ".evil.example/", nullptr},
        {"Location: https://www." + host + "/", nullptr},
        {"Content-Location: https://" + host + "/", nullptr},
        {"Location: https://", nullptr},
        {"Loc", nullptr},
    };
    const std::string with_port = host + ":8443";
    // rows[2] points into with_port, which lives until the end of the test, past the loop that
    // reads it.
    rows[2].authority = with_port.c_str();
    for (const row &r : rows) {
        load_header_lines("HTTP/1.1 301 Moved Permanently\r\nServer: x\r\n" + r.line + "\r\n\r\n");
        // On a match, the found host, with its port if any, is written into this buffer.
        char authority[limits::host_name_size] = "";
        const bool found = find_https_redirect(test_message(), authority);
        EXPECT_EQ(found, r.authority != nullptr) << r.line;
        if (found && r.authority != nullptr) {
            EXPECT_STREQ(authority, r.authority) << r.line;
        }
    }
}

TEST(ReplyHeader, LongLinesAreKeptWholeAndOverflowIsReported) {
    set_proxy("127.0.0.1", 4004);
    // A 5000-byte cookie line comes out unchanged, so long lines are not cut.
    std::string cookie = "Set-Cookie: " + std::string(5000, 'c');
    EXPECT_EQ(reply("HTTP/1.1 200 OK\r\n" + cookie + "\r\n\r\n", 0),
              "HTTP/1.1 200 OK\r\n" + cookie + "\r\n\r\n");
    // a header that grows beyond output_buffer when rebuilt is refused, never sent half-built
    set_proxy("a-rather-long-proxy-host-name.example", 4004);
    std::string one = std::string("X: ") + blog_host;
    // Padding brings each line to 62 bytes, or 64 with CR LF. Every line holds blog_host, which
    // the rewrite replaces with the longer proxy address, so 1000 such lines grow past
    // output_buffer.
    one += std::string(62 - one.size(), 'a') + "\r\n";
    std::string grows = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1000; ++i) {
        grows += one;
    }
    load_header_lines(grows + "\r\n");
    // The status line, the 1000 lines and the final empty line make 1002.
    ASSERT_EQ(test_message()->message_info.line_count, 1002);
    EXPECT_EQ(rewrite_reply_header(test_message()), -1);
    // fits header_copy, but not output_buffer once "Connection: close" is added
    std::string long_request =
        "GET /" + std::string(limits::output_buffer_size - 30, 'p') + " HTTP/1.1\r\n\r\n";
    load_header_lines(long_request);
    EXPECT_EQ(rewrite_request_header(test_message()), -1);
}
