// The socket layer's buffer sizes: asking for large buffers gets larger ones than a new socket
// has, and asking for 0 leaves a side as it was.
#include "platform/net.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

namespace {

int buffer_size(net_socket s, int option) {
    int value = 0;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, option, &value, &length), 0);
    return value;
}

} // namespace

TEST(SocketBuffers, LargerWhenAskedForAndUnchangedByZero) {
    const net_socket s = net_stream_socket();
    ASSERT_NE(s, net_no_socket);
    const int receive = buffer_size(s, SO_RCVBUF);
    const int send = buffer_size(s, SO_SNDBUF);
    ASSERT_EQ(net_set_buffers(s, 0, 0), 0);
    EXPECT_EQ(buffer_size(s, SO_RCVBUF), receive);
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), send);
    ASSERT_EQ(net_set_buffers(s, 2 * 1024 * 1024, 0), 0);
    EXPECT_GT(buffer_size(s, SO_RCVBUF), receive);
    EXPECT_EQ(buffer_size(s, SO_SNDBUF), send);
    ASSERT_EQ(net_set_buffers(s, 0, 2 * 1024 * 1024), 0);
    EXPECT_GT(buffer_size(s, SO_SNDBUF), send);
    net_close(s);
}
