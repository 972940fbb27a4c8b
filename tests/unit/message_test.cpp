// Receiving whole messages with read boundaries under the test's control, and sending in pieces.
#include "http/message.h"

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The receiver and the sender on a test socket, as the plain stream the relay uses for browsers.
receive_result receive_from(int fd, http_message *m) {
    // The stream is built anew for each call, so anything the receiver needs in order to resume
    // must live in the http_message. Splitting a message across calls tests exactly that.
    net_stream s = stream_plain(fd);
    return receive_more(&s, m);
}

// Likewise, all progress of a send has to be kept in the send_state, because each call gets a
// fresh stream.
send_result send_to(int fd, send_state *st) {
    net_stream s = stream_plain(fd);
    return send_more(&s, st);
}

// A SOCK_SEQPACKET pair delivers each write as exactly one read.
struct packet_pair {
    // The value -1 marks a writer that write_pieces has already closed. The destructor checks for
    // it, so the end is not closed twice. The reader end is always closed.
    int reader = -1;
    int writer = -1;
    packet_pair() {
        int fds[2];
        // This is a nonfatal check because a constructor cannot use gtest's fatal assertions.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
        reader = fds[0];
        writer = fds[1];
    }
    ~packet_pair() {
        close(reader);
        if (writer >= 0) {
            close(writer);
        }
    }
    // Each piece goes out as one send, so on this socket it arrives as one record. When then_close
    // is true, the writer is closed afterwards, and the reader's next receive sees the end of the
    // stream.
    void write_pieces(const std::vector<std::string> &pieces, bool then_close) {
        for (const std::string &p : pieces) {
            // A failing ASSERT here returns only from write_pieces. The test carries on and fails
            // on its later checks.
            ASSERT_EQ(send(writer, p.data(), p.size(), 0), static_cast<ssize_t>(p.size()));
        }
        if (then_close) {
            close(writer);
            writer = -1;
        }
    }
};

// This is a copy of what a receive produced. The global message is overwritten by the next call to
// receive, so the body is kept as its own string.
struct received {
    int total_length, header_length, body_length;
    std::string body;
    receive_result result;
};

// A single message is shared by all the tests. Tests such as HeaderLinesAreSplitAndKept read its
// header_lines and message_info after receive has returned.
http_message message;

// Receives from a non-blocking reader while the pieces arrive one by one: each piece is followed
// by a receive that finds the socket empty, so the receiver must resume where it stopped.
received receive(const std::vector<std::string> &pieces, message_kind kind, bool then_close) {
    packet_pair pair;
    // Without blocking, the receive that follows each piece finds the socket empty once the piece
    // is read. The receiver then has to report receive_waiting and pick up from there on the next
    // call.
    EXPECT_EQ(net_set_nonblocking(pair.reader), 0);
    receive_begin(&message, kind);
    // The loop starts out waiting so that it reads the first piece. With no pieces and then_close
    // set, only the close is seen, which the cut-short test expects to give receive_nothing.
    receive_result r = receive_waiting;
    for (const std::string &piece : pieces) {
        // Once a result other than waiting comes back, the remaining pieces are never written.
        // That result is the one checked.
        if (r != receive_waiting) {
            break;
        }
        pair.write_pieces({piece}, false);
        r = receive_from(pair.reader, &message);
    }
    // The close is sent only while the message is still unfinished. A reply without a length then
    // ends with its body, and any other unfinished message is cut short.
    if (r == receive_waiting && then_close) {
        pair.write_pieces({}, true);
        r = receive_from(pair.reader, &message);
    }
    const message_record &info = message.message_info;
    received got{info.total_length, info.header_length, info.body_length, "", r};
    // A total_length of 0 means no whole message was received, so there is no body to copy.
    if (got.total_length > 0) {
        got.body = std::string(info.body_start, static_cast<size_t>(got.body_length));
        // The receiver leaves a NUL right after the last byte of the message.
        EXPECT_EQ(message.message_buffer[got.total_length], '\0');
    }
    return got;
}

// Every way of cutting `whole` into two reads, plus one byte per read.
std::vector<std::vector<std::string>> splits(const std::string &whole) {
    // The list holds the whole text as one read, then every cut into two non-empty reads, then one
    // byte per read. A 27-byte message gives 1 + 26 + 1 = 28 ways.
    std::vector<std::vector<std::string>> all{{whole}};
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        all.push_back({whole.substr(0, cut), whole.substr(cut)});
    }
    std::vector<std::string> bytes;
    for (char c : whole) {
        bytes.emplace_back(1, c);
    }
    all.push_back(bytes);
    return all;
}

// The lengths 26 and 16 match the chunk sizes written in hex as "1a" and "10" in the chunked rows.
const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string sixteen = "0123456789ABCDEF";

} // namespace

// header_length runs up to and including the blank line. For "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
// that is 16 + 9 + 2 = 27. For chunked rows, total_length is the header plus the decoded body
// only, so the size lines and CRLFs have been removed.
TEST(ReceiveMessage, CompleteMessagesWhateverTheReadBoundaries) {
    struct row {
        const char *name;
        std::string message;
        message_kind kind;
        int header_length;
        std::string body;
    } rows[] = {
        {"request without body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", request_message, 27, ""},
        {"counted", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", request_message, 38,
         "hello"},
        {"counted, length 0", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", reply_message, 38,
         ""},
        {"length in lower case", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", reply_message,
         38, "abc"},
        {"chunked 26 + 16",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1a\r\n" + alphabet + "\r\n10\r\n" +
             sixteen + "\r\n0\r\n\r\n",
         reply_message, 47, alphabet + sixteen},
        {"chunk extensions and upper-case size",
         "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\n\r\n"
         "1A;name=value\r\n" +
             alphabet + "\r\n0;x\r\n\r\n",
         reply_message, 47, alphabet},
        {"a chunked line wins over a length line",
         "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n"
         "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
         reply_message, 68, "ok"},
        {"the same length twice",
         "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", request_message, 57,
         "ok"},
    };
    for (const row &r : rows) {
        for (const auto &pieces : splits(r.message)) {
            received got = receive(pieces, r.kind, false);
            // A wrong total ends the test at the first row and split that show it, and the message
            // names both.
            ASSERT_EQ(got.total_length, r.header_length + static_cast<int>(r.body.size()))
                << r.name << " in " << pieces.size() << " reads";
            EXPECT_EQ(got.header_length, r.header_length) << r.name;
            EXPECT_EQ(got.body, r.body) << r.name << " in " << pieces.size() << " reads";
        }
    }
}

// The blank line that ends the header counts as a third line. Each line is kept as a C string
// without its CRLF.
TEST(ReceiveMessage, HeaderLinesAreSplitAndKept) {
    received got = receive({"GET / HTTP/1.1\r\nHost: x\r\n\r\n"}, request_message, false);
    EXPECT_EQ(got.body_length, 0);
    ASSERT_EQ(message.message_info.line_count, 3);
    EXPECT_STREQ(message.header_lines[0], "GET / HTTP/1.1");
    EXPECT_STREQ(message.header_lines[1], "Host: x");
    EXPECT_STREQ(message.header_lines[2], "");
}

TEST(ReceiveMessage, ReplyWithoutLengthEndsWhenTheServerCloses) {
    // This reply has neither a length nor chunked coding, so its body takes both pieces and ends
    // only with the close.
    received got = receive({"HTTP/1.0 200 OK\r\n\r\nfirst ", "second"}, reply_message, true);
    EXPECT_EQ(got.body, "first second");
    // a request without a length line ends with its header; bytes that came with it stay
    got = receive({"GET / HTTP/1.0\r\n\r\nextra"}, request_message, false);
    EXPECT_EQ(got.body, "extra");
}

// Each of these must complete without then_close, despite a length or chunked line, because a 304,
// a 204 and a reply to a HEAD request carry no body.
TEST(ReceiveMessage, RepliesThatCarryNoBodyEndWithTheirHeader) {
    EXPECT_EQ(
        receive({"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n"}, reply_message, false)
            .body_length,
        0);
    EXPECT_EQ(receive({"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"},
                      reply_message, false)
                  .body_length,
              0);
    EXPECT_EQ(
        receive({"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"}, reply_to_head, false).body_length,
        0);
}

// Every row closes the writer before the message is complete.
TEST(ReceiveMessage, CutShortMessagesReportTotalLengthZero) {
    struct row {
        const char *name;
        std::vector<std::string> pieces;
        message_kind kind;
    } rows[] = {
        {"nothing sent", {}, request_message},
        {"header never ends", {"GET / HTTP/1.1\r\nHost: x\r\n"}, request_message},
        {"counted body short", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, reply_message},
        {"inside a chunk",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"},
         reply_message},
        {"inside a size line",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1", "0"},
         reply_message},
        {"huge chunk size",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\nabc"},
         reply_message},
    };
    for (const row &r : rows) {
        received got = receive(r.pieces, r.kind, true);
        EXPECT_EQ(got.total_length, 0) << r.name;
        EXPECT_EQ(got.body_length, 0) << r.name;
        // With no pieces, no byte arrives before the close, and that is reported differently from
        // a message that stopped partway.
        EXPECT_EQ(got.result, r.pieces.empty() ? receive_nothing : receive_cut_short) << r.name;
    }
}

// Every row is read with then_close set, so a result of receive_malformed is told apart from
// receive_cut_short.
TEST(ReceiveMessage, LengthsThatCannotBeTrustedAreMalformed) {
    const char *rows[] = {
        "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n"
        "content-length: 4\r\n\r\n0\r\n\r\n",
        "POST / HTTP/1.1\r\nContent-Length: -2\r\n\r\nab",
        "POST / HTTP/1.1\r\nContent-Length: 2x\r\n\r\nab",
        "POST / HTTP/1.1\r\nContent-Length: \r\n\r\nab",
        "HTTP/1.1 200 OK\r\nCon\r\n5\r\n\r\nabc", // a prefix of the name counts as the name
    };
    for (const char *message : rows) {
        received got =
            receive({message}, message[0] == 'P' ? request_message : reply_message, true);
        EXPECT_EQ(got.result, receive_malformed) << message;
        EXPECT_EQ(got.total_length, 0) << message;
    }
    // white space around the number is no reason to distrust it
    EXPECT_EQ(
        receive({"POST / HTTP/1.1\r\nContent-Length:  2 \r\n\r\nab"}, request_message, false).body,
        "ab");
}

// A size line that cannot be read ends the body with the chunks decoded before it. Here that is
// "abc", and the bytes "xx" are dropped.
TEST(ReceiveMessage, UnreadableChunkSizeEndsWithTheDecodedBody) {
    received got = receive({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"
                            "-5\r\nxx\r\n"},
                           reply_message, false);
    EXPECT_EQ(got.body, "abc");
    got = receive({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x3\r\nabc\r\n0\r\n\r\n"},
                  reply_message, false);
    // No chunk comes before the size line "0x3", so no bytes reach the body.
    EXPECT_EQ(got.body, "");
}

// The request line, header_line_capacity lines of "X: y" and the blank line make capacity + 2
// lines, which is too many.
TEST(ReceiveMessage, HeaderLimitsCutShortInsteadOfOverrunning) {
    std::string many_lines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < limits::header_line_capacity; ++i) {
        many_lines += "X: y\r\n";
    }
    EXPECT_EQ(receive({many_lines + "\r\n"}, request_message, false).total_length, 0);
    std::string fits = "GET / HTTP/1.1\r\n";
    // With capacity - 2 extra lines, the request line and the blank line bring the count to
    // exactly header_line_capacity, which still fits. The line_count check below shows this.
    for (int i = 0; i < limits::header_line_capacity - 2; ++i) {
        fits += "X: y\r\n";
    }
    EXPECT_GT(receive({fits + "\r\n"}, request_message, false).total_length, 0);
    EXPECT_EQ(message.message_info.line_count, limits::header_line_capacity);

    // The line's text alone is header_copy_size bytes, and its CRLF comes only in the second read.
    std::string long_line = "GET / HTTP/1.1\r\nX: " + std::string(limits::header_copy_size, 'a');
    EXPECT_EQ(receive({long_line, "\r\n\r\n"}, request_message, false).total_length, 0);
}

TEST(ReceiveMessage, NulInsideTheHeaderDoesNotHideItsEnd) {
    // The explicit length 26 (16 + 8 + 2) keeps the embedded NUL in the string. header_length = 26
    // then shows that the receiver looked past the NUL for the blank line.
    std::string message("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26);
    received got = receive({message}, request_message, false);
    EXPECT_EQ(got.header_length, 26);
}

TEST(ReceiveMessage, ReadThatFillsTheBufferCutsShort) {
    std::string header = "HTTP/1.1 200 OK\r\n\r\n";
    // The buffer size minus the header minus 100 bytes of fill, plus the 100 'y' bytes, is exactly
    // limits::message_buffer_size. That leaves no byte for the NUL that follows a received
    // message.
    std::string fill(limits::message_buffer_size - header.size() - 100, 'x');
    // a stream socket lets one read fill the buffer exactly
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string whole = header + fill + std::string(100, 'y');
    // A second thread writes, because the socket may not hold the whole text at once and its sends
    // block until the reader catches up.
    std::thread writer([&] {
        size_t off = 0;
        while (off < whole.size()) {
            ssize_t n = send(fds[1], whole.data() + off, whole.size() - off, 0);
            if (n <= 0) {
                break;
            }
            off += static_cast<size_t>(n);
        }
        close(fds[1]);
    });
    receive_begin(&message, reply_message);
    receive_result r = receive_waiting;
    // A cap of 1000 reads keeps a receiver that never stops waiting from hanging the test.
    for (int reads = 0; r == receive_waiting && reads < 1000; ++reads) {
        r = receive_from(fds[0], &message); // a blocking socket: each call waits for bytes
    }
    writer.join();
    close(fds[0]);
    EXPECT_EQ(r, receive_cut_short);
    EXPECT_EQ(message.message_info.total_length, 0);
}

// On the packet socket each send shows up as one read, so the sizes read back reveal the pieces.
// Here that is 4 bytes of header, then send_piece_size bytes, then the 1 byte left over.
TEST(SendMore, HeaderThenBodyInPiecesOfAtMost32KiB) {
    packet_pair pair;
    static char data[3 * limits::send_piece_size];
    send_state st{};
    send_begin(&st, "head", 4, data, limits::send_piece_size + 1);
    EXPECT_EQ(send_to(pair.writer, &st), send_done);
    // The buffer holds two pieces, so a send bigger than send_piece_size would show up as a bigger
    // read.
    static char got[2 * limits::send_piece_size];
    EXPECT_EQ(recv(pair.reader, got, sizeof got, 0), 4);
    EXPECT_EQ(recv(pair.reader, got, sizeof got, 0), limits::send_piece_size);
    EXPECT_EQ(recv(pair.reader, got, sizeof got, 0), 1);
    // With an empty header and an empty body, the send is done at once.
    send_begin(&st, "", 0, data, 0);
    EXPECT_EQ(send_to(pair.writer, &st), send_done);
}

TEST(SendMore, ResumesWhereTheSocketStoppedTakingBytes) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Only the sending end is non-blocking. Once the socket buffer is full, send_more returns
    // send_waiting, and the loop drains the reader before the next call.
    ASSERT_EQ(net_set_nonblocking(fds[0]), 0);
    static char data[limits::message_buffer_size];
    for (size_t i = 0; i < sizeof data; ++i) {
        // The repeating alphabet makes a skipped or repeated stretch change the bytes that are
        // compared at the end.
        data[i] = static_cast<char>('a' + i % 26);
    }
    send_state st{};
    send_begin(&st, "header", 6, data, static_cast<int>(sizeof data));
    std::string out;
    static char piece[65536];
    send_result r = send_waiting;
    for (int rounds = 0; r == send_waiting && rounds < 100000; ++rounds) {
        r = send_to(fds[0], &st);
        ssize_t n = recv(fds[1], piece, sizeof piece, 0);
        if (n > 0) {
            out.append(piece, static_cast<size_t>(n));
        }
    }
    ASSERT_EQ(r, send_done);
    // Whatever is still in the socket after send_done is read without waiting.
    for (ssize_t n; (n = recv(fds[1], piece, sizeof piece, MSG_DONTWAIT)) > 0;) {
        out.append(piece, static_cast<size_t>(n));
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(out, "header" + std::string(data, sizeof data));
}

TEST(SendMore, FailedPieceIsReported) {
    packet_pair pair;
    // With the peer gone, the header's send fails. A fresh socket is put in reader so the
    // destructor has something open to close.
    close(pair.reader);
    pair.reader = socket(AF_UNIX, SOCK_STREAM, 0); // something for the destructor to close
    send_state st{};
    send_begin(&st, "abc", 3, "body", 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(send_to(pair.writer, &st), send_failed); // no SIGPIPE: the test lives on
    std::string out = testing::internal::GetCapturedStdout();
    // part stays 0, the header's part, because the header's send failed.
    EXPECT_EQ(st.part, 0);
    EXPECT_EQ(out, "Error while transmitting.\nTried to send 3 bytes, sent -1 bytes.\n");
}
