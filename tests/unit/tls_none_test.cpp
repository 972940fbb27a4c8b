// The TLS layer of builds without OpenSSL: every call fails, and the reason says so.
#include "platform/tls.h"

#include <gtest/gtest.h>

TEST(TlsWithoutOpenSsl, EveryCallFailsSayingHttpsIsNotSupported) {
    EXPECT_EQ(tls_startup(), 1);
    EXPECT_STREQ(tls_failure_text(nullptr), "HTTPS is not supported in this build");
    tls_session *session = tls_begin(0, "blog.test");
    EXPECT_EQ(session, nullptr);
    char byte = 'x';
    EXPECT_EQ(tls_handshake(session), -1);
    EXPECT_EQ(tls_read(session, &byte, 1), -1);
    EXPECT_EQ(tls_write(session, &byte, 1), -1);
    EXPECT_FALSE(tls_resumed(session));
    EXPECT_STREQ(tls_failure_text(session), "HTTPS is not supported in this build");
    tls_end(session);
    tls_cleanup();
}
