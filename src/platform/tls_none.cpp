// TLS for builds without OpenSSL: every call fails, saying so.
#include "platform/tls.h"

namespace {

constexpr const char *not_supported = "HTTPS is not supported in this build";

} // namespace

// Fails every time; tls_failure_text(nullptr) then gives the same reason as every other call.
int tls_startup() {
    return 1;
}

void tls_cleanup() {}

tls_session *tls_begin(net_socket, const char *) {
    return nullptr;
}

long tls_handshake(tls_session *) {
    return -1;
}

long tls_read(tls_session *, char *, long) {
    return -1;
}

long tls_write(tls_session *, const char *, long) {
    return -1;
}

// No session is ever made, so there is nothing to end.
void tls_end(tls_session *) {}

const char *tls_failure_text(const tls_session *) {
    return not_supported;
}

bool tls_resumed(const tls_session *) {
    return false;
}
