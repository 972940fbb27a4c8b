// The TLS layer on non-blocking loopback sockets against python's TLS servers (tls_peer.py) with
// certificates of the test's own authority: a sound certificate carries data both ways and ends in
// an orderly close, every bad one fails with its reason in words, and a second connection to a
// host resumes the first one's session, as the client and the server both see.
#include "core/limits.h"
#include "platform/tls.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A result no TLS call here is checked against: drive returns it when its deadline passes or poll
// fails, and exchange_result starts handshake, end and after_end at it, so a step that never ran
// reads as timed out.
constexpr long timed_out = -100;
// Each wait gets its own deadline of this length from its start: the port line, the handshake, the
// whole request and the whole answer.
constexpr auto patience = std::chrono::seconds(10);

// The peer servers, started once for all tests with their certificates in a temporary directory.
struct peer_process {
    // Stays -1 until fork; stop_peer sets it back to -1 once the child is reaped and kills only
    // while it is positive.
    pid_t pid = -1;
    int input = -1; // the peer's standard input: closing it ends the peer
    std::string dir;
    // Server name to port, e.g. "good" to the number after "good=" in the peer's line; start_peer
    // requires exactly 8 names, the ones the tests look up.
    std::map<std::string, int> ports;
};
peer_process peer;

std::string shell_quoted(const std::string &text) {
    return "'" + text + "'";
}

// The peer's one line of NAME=PORT pairs, read within `patience`.
std::string read_port_line(int fd) {
    // Reads one byte at a time so nothing past the newline is taken; poll waits at most 1 s, so
    // the deadline is checked at least once a second.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    char c = 0;
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) == 1 && read(fd, &c, 1) == 1) {
            line += c;
        } else if (p.revents & POLLHUP) {
            // A hangup with nothing left to read means the peer exited; the partial line then
            // fails the count check in start_peer.
            break;
        }
    }
    return line;
}

void start_peer() {
    int input[2];
    int output[2];
    ASSERT_EQ(pipe(input), 0);
    ASSERT_EQ(pipe(output), 0);
    peer.pid = fork();
    ASSERT_GE(peer.pid, 0);
    // The child takes the pipes as standard input and output, closes the ends it does not use and
    // becomes the python peer, given the certificate directory; _exit(127) ends it without running
    // the test's cleanup if exec fails.
    if (peer.pid == 0) {
        dup2(input[0], 0);
        dup2(output[1], 1);
        close(input[1]);
        close(output[0]);
        execl(MIVREL_PYTHON, MIVREL_PYTHON, TLS_PEER_SCRIPT, peer.dir.c_str(), nullptr);
        _exit(127);
    }
    close(input[0]);
    // Closing the write end here lets the parent's poll see a hangup when the peer exits without
    // writing its line.
    close(output[1]);
    peer.input = input[1];
    std::istringstream pairs(read_port_line(output[0]));
    close(output[0]);
    for (std::string pair; pairs >> pair;) {
        // The key is the text before '=' and the port is atoi of the text after it, e.g.
        // "good=40001" gives ports["good"] = 40001.
        peer.ports[pair.substr(0, pair.find('='))] = std::atoi(pair.c_str() + pair.find('=') + 1);
    }
    ASSERT_EQ(peer.ports.size(), 8u) << "the TLS peer did not start";
}

void stop_peer() {
    if (peer.input >= 0) {
        // Closing the peer's standard input asks it to end; it then gets 50 checks 100 ms apart, 5
        // s in all, before SIGKILL and a blocking wait.
        close(peer.input);
    }
    for (int tries = 0; peer.pid > 0 && tries < 50; ++tries) {
        if (waitpid(peer.pid, nullptr, WNOHANG) == peer.pid) {
            peer.pid = -1;
        } else {
            usleep(100 * 1000);
        }
    }
    if (peer.pid > 0) {
        kill(peer.pid, SIGKILL);
        waitpid(peer.pid, nullptr, 0);
    }
}

int connect_nonblocking(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually returns EINPROGRESS; writability then marks the end of the
    // attempt and SO_ERROR holds its outcome. Failures are only EXPECTs, so the fd is returned
    // anyway and the TLS calls on it fail.
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        EXPECT_EQ(errno, EINPROGRESS);
    }
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    int error = -1;
    socklen_t length = sizeof error;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
    EXPECT_EQ(error, 0) << "connecting to port " << port;
    return fd;
}

// Calls `step` until it returns anything but a want, waiting on the socket for what it wants.
template <typename Step>
long drive(int fd, std::chrono::steady_clock::time_point deadline, Step step) {
    for (;;) {
        const long result = step();
        // tls_want_read and tls_want_write mean the call must be repeated once the socket is
        // readable or writable.
        if (result != tls_want_read && result != tls_want_write) {
            return result;
        }
        pollfd p{fd, static_cast<short>(result == tls_want_read ? POLLIN : POLLOUT), 0};
        // The deadline is checked before each poll, and a poll that times out after 1 s still
        // leads to another try, so a step that keeps wanting ends as timed_out.
        if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 1000) < 0) {
            return timed_out;
        }
    }
}

// One connection: the handshake, one request written, the answer read until the server closes.
struct exchange_result {
    long handshake = timed_out;
    std::string failure;
    bool resumed = false;
    long written = 0;
    std::string answer;
    long end = timed_out;       // the read that ended the answer: 0 for a close
    long after_end = timed_out; // one more read after it
};

void write_request(int fd, tls_session *session, const std::string &request, exchange_result *r) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // tls_write may take fewer bytes than offered, so the rest is written again from r->written;
    // the first result that is not positive stops the loop with written short of the request.
    while (r->written < static_cast<long>(request.size())) {
        const long n = drive(fd, deadline, [&] {
            return tls_write(session, request.data() + r->written,
                             static_cast<long>(request.size()) - r->written);
        });
        if (n <= 0) {
            return;
        }
        r->written += n;
    }
}

void read_answer(int fd, tls_session *session, exchange_result *r) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // One 64 KiB buffer shared by every call.
    static char buffer[64 * 1024];
    for (;;) {
        const long n =
            drive(fd, deadline, [&] { return tls_read(session, buffer, sizeof buffer); });
        // 0 is the close, a negative value a failure or timed_out; either ends the answer and is
        // kept in end.
        if (n <= 0) {
            r->end = n;
            break;
        }
        r->answer.append(buffer, static_cast<size_t>(n));
    }
    // Read once more outside drive: the sound-certificate test expects 0 again, so a closed
    // session keeps reporting the close.
    r->after_end = tls_read(session, buffer, sizeof buffer);
}

exchange_result run_exchange(const std::string &server, const char *host,
                             const std::string &request = "notify 0\n") {
    exchange_result r;
    const int fd = connect_nonblocking(peer.ports.at(server));
    tls_session *session = tls_begin(fd, host);
    if (session == nullptr) {
        // No session exists, so the reason comes from tls_failure_text(nullptr) and handshake
        // stays timed_out.
        r.failure = tls_failure_text(nullptr);
        close(fd);
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + patience;
    r.handshake = drive(fd, deadline, [&] { return tls_handshake(session); });
    r.resumed = tls_resumed(session);
    if (r.handshake == 0) {
        write_request(fd, session, request, &r);
        read_answer(fd, session, &r);
    }
    // The reason is fetched only when the handshake failed or the answer did not end in a close.
    if (r.handshake != 0 || r.end != 0) {
        r.failure = tls_failure_text(session);
    }
    tls_end(session);
    close(fd);
    return r;
}

std::string pattern(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) {
        // Byte i is i mod 251, e.g. bytes 250, 251, 252 are 250, 0, 1; 251 divides no power of
        // two, so a block dropped or repeated at a power-of-two boundary shifts the bytes after
        // it.
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

class TlsLayer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the XXXXXX, giving each run its own directory.
        char dir[] = "/tmp/mivrel-tls-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        peer.dir = dir;
        const std::string command = shell_quoted(MIVREL_PYTHON) + " " +
                                    shell_quoted(TLS_CERTS_SCRIPT) + " " + shell_quoted(dir) +
                                    " --name blog.test --name resume.test --name resume12.test"
                                    " --name localhost --ip 127.0.0.1 >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // the test's authority is the whole trust store
        setenv("SSL_CERT_FILE", (peer.dir + "/ca.pem").c_str(), 1);
        setenv("SSL_CERT_DIR", peer.dir.c_str(), 1);
        // tls_startup runs after the trust variables are set and before the peer starts.
        ASSERT_EQ(tls_startup(), 0) << tls_failure_text(nullptr);
        start_peer();
    }
    static void TearDownTestSuite() {
        // The directory is removed last, after the peer that serves certificates from it has
        // stopped.
        tls_cleanup();
        stop_peer();
        std::filesystem::remove_all(peer.dir);
    }
};

} // namespace

TEST_F(TlsLayer, SoundCertificateCarriesDataBothWaysAndEndsInAClose) {
    struct row {
        const char *server, *host, *close;
    };
    const row rows[] = {
        {"good", "blog.test", "notify"}, // close_notify
        {"good", "blog.test", "eof"},    // a close without close_notify is a close too
        {"good", "127.0.0.1", "notify"}, // an IPv4 address, checked against the IP names
        {"good12", "blog.test", "eof"},  // TLS 1.2
    };
    const size_t reply_size = 1000 * 1000;
    const std::string filler(300 * 1000, 'x');
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.server) + " " + r.host + " " + r.close);
        // E.g. "notify 1000000 " plus 300000 filler bytes and "\n" is 300016 bytes, so the
        // answer's first line must contain "got=300016".
        const std::string request =
            std::string(r.close) + " " + std::to_string(reply_size) + " " + filler + "\n";
        const exchange_result got = run_exchange(r.server, r.host, request);
        ASSERT_EQ(got.handshake, 0) << got.failure;
        EXPECT_EQ(got.written, static_cast<long>(request.size()));
        const std::string head = "got=" + std::to_string(request.size()) + "\n";
        // With no newline find gives npos, and npos + 1 wraps to 0, which the next line rejects.
        const size_t head_end = got.answer.find('\n') + 1;
        ASSERT_NE(head_end, 0u);
        EXPECT_NE(got.answer.substr(0, head_end).find(head), std::string::npos);
        // After the first line come exactly reply_size bytes, equal to pattern(reply_size).
        EXPECT_EQ(got.answer.size() - head_end, reply_size);
        EXPECT_TRUE(got.answer.compare(head_end, std::string::npos, pattern(reply_size)) == 0);
        // Both close kinds end the answer with 0, and a read after the close returns 0 as well.
        EXPECT_EQ(got.end, 0) << got.failure;
        EXPECT_EQ(got.after_end, 0);
    }
}

TEST_F(TlsLayer, BadCertificatesAndNonTlsServersFailWithTheirReason) {
    struct row {
        const char *server, *host, *reason;
    };
    // Each reason is compared as exact text, including the ones for a server that does not speak
    // TLS and one that hangs up mid-handshake.
    const row rows[] = {
        {"other-name", "blog.test", "hostname mismatch"},
        {"good", "other-name.test", "hostname mismatch"},
        {"good", "127.0.0.2", "IP address mismatch"},
        {"expired", "blog.test", "certificate has expired"},
        {"unknown-ca", "blog.test", "unable to get local issuer certificate"},
        {"self-signed", "blog.test", "self-signed certificate"},
        {"plain", "blog.test", "wrong version number"},
        {"hangup", "blog.test", "the server closed the connection during the handshake"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.server) + " " + r.host);
        const exchange_result got = run_exchange(r.server, r.host);
        EXPECT_EQ(got.handshake, -1);
        EXPECT_EQ(got.failure, r.reason);
    }
}

TEST_F(TlsLayer, FailedSessionFailsEveryLaterCallWithTheSameReason) {
    const int fd = connect_nonblocking(peer.ports.at("expired"));
    tls_session *session = tls_begin(fd, "blog.test");
    ASSERT_NE(session, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // After this failure, every later call returns -1 and the reason stays the first one.
    ASSERT_EQ(drive(fd, deadline, [&] { return tls_handshake(session); }), -1);
    char byte = 'x';
    EXPECT_EQ(tls_handshake(session), -1);
    EXPECT_EQ(tls_write(session, &byte, 1), -1);
    EXPECT_EQ(tls_read(session, &byte, 1), -1);
    EXPECT_STREQ(tls_failure_text(session), "certificate has expired");
    tls_end(session);
    close(fd);
}

TEST_F(TlsLayer, SecondConnectionToAHostResumesItsSession) {
    struct row {
        const char *server, *host;
    };
    const row rows[] = {{"good", "resume.test"}, {"good12", "resume12.test"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.server);
        const exchange_result first = run_exchange(r.server, r.host);
        ASSERT_EQ(first.handshake, 0) << first.failure;
        EXPECT_FALSE(first.resumed);
        EXPECT_EQ(first.answer.rfind("reused=0 ", 0), 0u);
        // Two more connections show that a session can be resumed again after a resumed
        // connection.
        for (int again = 0; again < 2; ++again) {
            const exchange_result next = run_exchange(r.server, r.host);
            ASSERT_EQ(next.handshake, 0) << next.failure;
            EXPECT_TRUE(next.resumed);
            // The peer's own "reused=" flag confirms the client-side tls_resumed from the server's
            // side.
            EXPECT_EQ(next.answer.rfind("reused=1 ", 0), 0u) << "the server made a new session";
        }
    }
    // the last host's session is offered to that host only
    const exchange_result other = run_exchange("good12", "localhost");
    ASSERT_EQ(other.handshake, 0) << other.failure;
    EXPECT_FALSE(other.resumed);
    EXPECT_EQ(other.answer.rfind("reused=0 ", 0), 0u);
}

TEST_F(TlsLayer, SessionsComeFromAFixedPool) {
    int fds[2];
    // A socketpair is enough because no handshake takes place; sessions only take slots.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    tls_session *sessions[limits::tls_session_slots];
    for (tls_session *&s : sessions) {
        s = tls_begin(fds[0], "blog.test");
        ASSERT_NE(s, nullptr) << tls_failure_text(nullptr);
    }
    // One more than the limit fails with its reason while every slot is held.
    EXPECT_EQ(tls_begin(fds[0], "blog.test"), nullptr);
    EXPECT_STREQ(tls_failure_text(nullptr), "too many TLS sessions at once");
    // Ending any one session frees its slot for the next tls_begin; index 3 needs at least 4
    // slots.
    tls_end(sessions[3]);
    sessions[3] = tls_begin(fds[0], "blog.test");
    EXPECT_NE(sessions[3], nullptr);
    for (tls_session *s : sessions) {
        tls_end(s);
    }
    close(fds[0]);
    close(fds[1]);
}
