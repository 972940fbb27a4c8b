// The platform's socket layer through its own interface, on loopback: the same contracts on every
// platform, and the error codes each platform reports.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

#ifdef _WIN32
constexpr int refused_code = 10061; // WSAECONNREFUSED
#else
constexpr int refused_code = ECONNREFUSED;
#endif

net_ipv4_address loopback(int port) {
    net_ipv4_address a{net_family_ipv4, 0, {127, 0, 0, 1}};
    const std::uint8_t order[2] = {static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port)};
    std::memcpy(&a.port, order, 2);
    return a;
}

// A socket bound to a loopback port that nothing else holds: the layer reports no port numbers,
// so ports are tried in turn from one the clock picks, a bounded number of times.
net_socket bind_free_port(net_ipv4_address *address) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 64; ++attempt) {
        *address = loopback(20000 + static_cast<int>((stamp / 1000 + attempt * 7919) % 20000));
        net_socket s = net_stream_socket();
        if (s != net_no_socket && net_bind(s, address) == 0) {
            return s;
        }
        net_close(s);
    }
    return net_no_socket;
}

// A connected pair on loopback: `near` is the accepted side, `far` the connecting one.
struct connected_pair {
    net_socket listener = net_no_socket, near = net_no_socket, far = net_no_socket;
    net_ipv4_address address{};
    connected_pair() {
        listener = bind_free_port(&address);
        EXPECT_NE(listener, net_no_socket);
        EXPECT_EQ(net_listen(listener, 4), 0);
        far = net_stream_socket();
        EXPECT_EQ(net_connect(far, &address), 0);
        near = net_accept(listener);
        EXPECT_NE(near, net_no_socket);
    }
    ~connected_pair() {
        net_close(near);
        net_close(far);
        net_close(listener);
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NetLayer : public testing::Test {
  protected:
    static net_startup_record record;
    static void SetUpTestSuite() {
        ASSERT_EQ(net_startup(0x0101, &record), 0);
    }
    static void TearDownTestSuite() {
        net_cleanup();
    }
};
net_startup_record NetLayer::record;

} // namespace

TEST_F(NetLayer, StartsWithTheVersionAskedFor) {
    EXPECT_EQ(record.version, 0x0101);
}

TEST_F(NetLayer, ResolvesAddressesAndNamesButNeverEmptyOrColonTexts) {
    struct row {
        const char *name;
        const char *dotted; // nullptr: the name must not resolve
    } rows[] = {
        {"127.0.0.1", "127.0.0.1"}, {"127.1.2.3", "127.1.2.3"},
        {"localhost", "127."},      {"", nullptr},
        {"127.0.0.1:80", nullptr},  {"a:b", nullptr},
    };
    for (const row &r : rows) {
        std::uint8_t bytes[4] = {};
        int result = net_resolve(r.name, bytes);
        if (r.dotted == nullptr) {
            EXPECT_EQ(result, 1) << r.name;
            EXPECT_NE(net_last_error(), 0) << r.name;
            continue;
        }
        ASSERT_EQ(result, 0) << r.name;
        char dotted[16];
        net_dotted(bytes, dotted);
        EXPECT_EQ(std::string(dotted).rfind(r.dotted, 0), 0u) << r.name << " gave " << dotted;
    }
}

TEST_F(NetLayer, HostNameIsNulTerminatedInAnyField) {
    char field[256];
    ASSERT_EQ(net_host_name(field, sizeof field), 0);
    EXPECT_GT(std::strlen(field), 0u);
    char small[2] = {'x', 'x'};
    net_host_name(small, sizeof small); // too small for most names: a failure, but terminated
    EXPECT_EQ(small[1], '\0');
}

TEST_F(NetLayer, RefusedConnectionReportsThePlatformsCode) {
    net_ipv4_address address;
    net_socket bound = bind_free_port(&address); // bound but not listening: connections refused
    ASSERT_NE(bound, net_no_socket);
    net_socket s = net_stream_socket();
    EXPECT_EQ(net_connect(s, &address), 1);
    EXPECT_EQ(net_last_error(), refused_code);
    net_close(s);
    net_close(bound);
}

TEST_F(NetLayer, BytesArriveAndAnOrderlyCloseReadsAsZero) {
    connected_pair pair;
    ASSERT_EQ(net_send(pair.far, "hello", 5), 5);
    char got[16] = {};
    long total = 0;
    for (int reads = 0; reads < 5 && total < 5; ++reads) {
        long n = net_recv(pair.near, got + total, static_cast<long>(sizeof got) - total);
        ASSERT_GT(n, 0);
        total += n;
    }
    EXPECT_EQ(std::string(got, static_cast<size_t>(total)), "hello");
    net_close(pair.far);
    pair.far = net_no_socket;
    EXPECT_EQ(net_recv(pair.near, got, sizeof got), 0);
}

TEST_F(NetLayer, WaitTimesOutAfterTheMillisecondsGiven) {
    connected_pair pair;
    net_wait_entry entry{pair.near, true, false, false, false};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(net_wait(&entry, 1, 1000), 0);
    const double waited = seconds_since(start);
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_FALSE(entry.readable);
}

TEST_F(NetLayer, NonBlockingCallsSayWouldBlockAndWaitSaysWhenReady) {
    connected_pair pair;
    ASSERT_EQ(net_set_nonblocking(pair.near), 0);
    ASSERT_EQ(net_set_nonblocking(pair.listener), 0);
    char got[8];
    EXPECT_EQ(net_recv(pair.near, got, sizeof got), net_would_block);
    EXPECT_EQ(net_error_kind(net_last_error()), net_error_would_block);
    EXPECT_EQ(net_accept(pair.listener), net_no_socket); // nobody else is connecting
    EXPECT_EQ(net_error_kind(net_last_error()), net_error_would_block);

    net_wait_entry entries[2] = {{pair.near, true, false, false, false},
                                 {pair.near, false, true, false, false}};
    EXPECT_EQ(net_wait(entries, 2, 0), 1); // room to send, nothing to read
    EXPECT_FALSE(entries[0].readable);
    EXPECT_TRUE(entries[1].writable);
    ASSERT_EQ(net_send(pair.far, "x", 1), 1);
    EXPECT_EQ(net_wait(entries, 1, 5000), 1);
    EXPECT_TRUE(entries[0].readable);
    EXPECT_EQ(net_recv(pair.near, got, sizeof got), 1);
}

// A connection refused while the socket does not block: the wait reports the socket, and the
// outcome carries the platform's code (Windows shows it in select's exception set only).
TEST_F(NetLayer, RefusedNonBlockingConnectIsReportedThroughTheWait) {
    net_ipv4_address address;
    net_socket bound = bind_free_port(&address);
    ASSERT_NE(bound, net_no_socket);
    net_socket s = net_stream_socket();
    ASSERT_EQ(net_set_nonblocking(s), 0);
    int r = net_connect(s, &address);
    if (r == net_would_block) {
        net_wait_entry entry{s, false, true, false, false};
        ASSERT_EQ(net_wait(&entry, 1, 5000), 1);
        EXPECT_TRUE(entry.writable);
        r = net_connect_result(s);
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(net_last_error(), refused_code);
    EXPECT_NE(std::string(net_error_text(refused_code)).find("refused"), std::string::npos)
        << net_error_text(refused_code);
    net_close(s);
    net_close(bound);
}

// Sending to a peer that has gone fails with a code and raises no signal that would end the
// program.
TEST_F(NetLayer, SendingToAClosedPeerFailsQuietly) {
    connected_pair pair;
    ASSERT_EQ(net_set_nonblocking(pair.near), 0);
    net_close(pair.far);
    pair.far = net_no_socket;
    static char block[64 * 1024];
    long result = 0;
    for (int sends = 0; sends < 200 && result != -1; ++sends) {
        result = net_send(pair.near, block, sizeof block);
        if (result == net_would_block) {
            net_wait_entry entry{pair.near, false, true, false, false};
            net_wait(&entry, 1, 100);
        }
    }
    EXPECT_EQ(result, -1);
    EXPECT_NE(net_last_error(), 0);
}

// A restarted proxy binds its port again while connections of the last run linger, but no other
// socket may bind a port that a listener holds.
TEST_F(NetLayer, PortBindsAgainAfterCloseButNotWhileHeld) {
    net_ipv4_address address;
    {
        connected_pair pair;
        address = pair.address;
        ASSERT_EQ(net_send(pair.near, "x", 1), 1);
        // the accepted side closes first and keeps the port in TIME_WAIT
        net_close(pair.near);
        pair.near = net_no_socket;
        net_close(pair.listener);
        pair.listener = net_no_socket;
    }
    net_socket again = net_stream_socket();
    ASSERT_EQ(net_bind(again, &address), 0) << net_last_error();
    ASSERT_EQ(net_listen(again, 4), 0);
    net_socket rival = net_stream_socket();
    EXPECT_EQ(net_bind(rival, &address), 1);
    net_close(rival);
    net_close(again);
}

TEST_F(NetLayer, BufferRequestsAreTaken) {
    net_socket s = net_stream_socket();
    ASSERT_NE(s, net_no_socket);
    EXPECT_EQ(net_set_buffers(s, 2 * 1024 * 1024, 2 * 1024 * 1024), 0);
    EXPECT_EQ(net_set_buffers(s, 0, 0), 0);
    net_close(s);
}
