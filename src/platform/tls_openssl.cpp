// TLS client sessions through OpenSSL, on POSIX sockets.
#include "platform/tls.h"

#include "core/limits.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

struct tls_session {
    SSL *ssl;
    net_socket socket;
    bool in_use;
    bool failed;
    int socket_error; // errno of the last failed send or receive, 0 if none
    bool at_end;      // the server has closed its side
    char host[limits::host_name_size];
    char reason[limits::tls_reason_size];
};

namespace {

SSL_CTX *context;
BIO_METHOD *socket_method;
tls_session slots[limits::tls_session_slots];
char startup_reason[limits::tls_reason_size];

// The last host's session, offered again to that host only.
SSL_SESSION *saved_session;
char saved_host[limits::host_name_size];

constexpr const char *unknown_failure = "TLS failure";

void copy_text(char *field, int size, const char *text) {
    std::snprintf(field, static_cast<size_t>(size), "%s", text);
}

void set_reason(char field[limits::tls_reason_size], const char *text) {
    copy_text(field, limits::tls_reason_size, text != nullptr ? text : unknown_failure);
}

// The earliest error OpenSSL queued, in words; the queue is emptied.
void take_queued_reason(char field[limits::tls_reason_size], const char *otherwise) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        set_reason(field, otherwise);
        return;
    }
    const char *words = ERR_reason_error_string(code);
    if (words != nullptr) {
        set_reason(field, words);
        return;
    }
    ERR_error_string_n(code, field, limits::tls_reason_size);
}

// The socket under a session, through send and recv, so that a send to a closed connection
// fails instead of raising SIGPIPE, and the error of a failed call is kept for the reason text.
int socket_write(BIO *bio, const char *data, int length) {
    auto *session = static_cast<tls_session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = send(session->socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_write(bio);
            return -1;
        }
        if (errno != EINTR) {
            session->socket_error = errno;
            return -1;
        }
    }
}

int socket_read(BIO *bio, char *data, int length) {
    auto *session = static_cast<tls_session *>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = recv(session->socket, data, static_cast<size_t>(length), 0);
        if (n >= 0) {
            session->at_end = n == 0;
            return static_cast<int>(n);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            BIO_set_retry_read(bio);
            return -1;
        }
        if (errno != EINTR) {
            session->socket_error = errno;
            return -1;
        }
    }
}

// A socket has nothing to flush, and is at its end once a receive returned 0 (which OpenSSL asks
// to tell a close from a failure); every other control is unsupported.
long socket_control(BIO *bio, int command, long, void *) {
    if (command == BIO_CTRL_EOF) {
        return static_cast<const tls_session *>(BIO_get_data(bio))->at_end ? 1 : 0;
    }
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int make_socket_method() {
    socket_method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mivrel socket");
    return socket_method != nullptr && BIO_meth_set_write(socket_method, socket_write) == 1 &&
                   BIO_meth_set_read(socket_method, socket_read) == 1 &&
                   BIO_meth_set_ctrl(socket_method, socket_control) == 1
               ? 0
               : 1;
}

// Called by OpenSSL for every new session of a verified server (TLS 1.3 sends them after the
// handshake, with the first reads). Keeps it, in place of the one kept before.
int remember_session(SSL *ssl, SSL_SESSION *session) {
    const auto *owner = static_cast<const tls_session *>(SSL_get_app_data(ssl));
    if (owner == nullptr || SSL_SESSION_is_resumable(session) != 1) {
        return 0;
    }
    SSL_SESSION_free(saved_session);
    saved_session = session;
    copy_text(saved_host, limits::host_name_size, owner->host);
    return 1;
}

int configure_context() {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    // Writes count bytes as sockets do, and may be retried from a buffer that moved.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A server that closes without close_notify has closed: HTTP messages carry their own length.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(context,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context, remember_session);
    return SSL_CTX_set_default_verify_paths(context) == 1 ? 0 : 1;
}

tls_session *free_slot() {
    for (tls_session &slot : slots) {
        if (!slot.in_use) {
            return &slot;
        }
    }
    return nullptr;
}

bool is_ipv4_address(const char *name) {
    unsigned char bytes[4];
    return inet_pton(AF_INET, name, bytes) == 1;
}

// The names the session sends and checks: SNI and the certificate's DNS name, or for an IPv4
// address (which SNI cannot carry) the certificate's IP address.
int set_names(SSL *ssl, const char *host_name) {
    if (is_ipv4_address(host_name)) {
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_name) == 1 ? 0 : 1;
    }
    if (SSL_set_tlsext_host_name(ssl, host_name) != 1) {
        return 1;
    }
    // a wildcard stands for a whole label only, as browsers have it
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host_name) == 1 ? 0 : 1;
}

// A new SSL object on the slot's socket, with the host's names and its remembered session.
int open_ssl(tls_session *slot) {
    slot->ssl = SSL_new(context);
    BIO *bio = BIO_new(socket_method);
    if (slot->ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        return 1;
    }
    BIO_set_data(bio, slot);
    BIO_set_init(bio, 1);
    SSL_set_bio(slot->ssl, bio, bio);
    SSL_set_app_data(slot->ssl, slot);
    if (set_names(slot->ssl, slot->host) != 0) {
        return 1;
    }
    if (saved_session != nullptr && std::strcmp(saved_host, slot->host) == 0) {
        return SSL_set_session(slot->ssl, saved_session) == 1 ? 0 : 1;
    }
    return 0;
}

// Records why the session failed: the certificate check's verdict when it rejected the
// server, else OpenSSL's queued error, else the socket's.
long record_failure(tls_session *session, const char *otherwise) {
    session->failed = true;
    long verdict = SSL_get_verify_result(session->ssl);
    if (verdict != X509_V_OK) {
        ERR_clear_error();
        set_reason(session->reason, X509_verify_cert_error_string(verdict));
        return -1;
    }
    if (ERR_peek_error() == 0 && session->socket_error != 0) {
        set_reason(session->reason, std::strerror(session->socket_error));
        return -1;
    }
    take_queued_reason(session->reason, otherwise);
    return -1;
}

// What a call that did not succeed means: wait, the server's close (0), or a failure.
long call_outcome(tls_session *session, int result) {
    switch (SSL_get_error(session->ssl, result)) {
    case SSL_ERROR_WANT_READ:
        return tls_want_read;
    case SSL_ERROR_WANT_WRITE:
        return tls_want_write;
    case SSL_ERROR_ZERO_RETURN:
        return 0;
    default:
        return record_failure(session, "the server closed the connection");
    }
}

} // namespace

int tls_startup() {
    if (context != nullptr) {
        return 0;
    }
    ERR_clear_error();
    context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr || configure_context() != 0 || make_socket_method() != 0) {
        take_queued_reason(startup_reason, "the TLS context could not be made");
        tls_cleanup();
        return 1;
    }
    return 0;
}

void tls_cleanup() {
    for (tls_session &slot : slots) {
        if (slot.in_use) {
            slot.failed = true; // no close_notify: the socket may be gone
            tls_end(&slot);
        }
    }
    SSL_SESSION_free(saved_session);
    saved_session = nullptr;
    SSL_CTX_free(context);
    context = nullptr;
    BIO_meth_free(socket_method);
    socket_method = nullptr;
}

tls_session *tls_begin(net_socket s, const char *host_name) {
    tls_session *slot = free_slot();
    if (context == nullptr || slot == nullptr) {
        set_reason(startup_reason,
                   context == nullptr ? "TLS was not started" : "too many TLS sessions at once");
        return nullptr;
    }
    *slot = tls_session{};
    slot->socket = s;
    // A handshake writes small flights back to back: behind Nagle's algorithm the second waits for
    // the server's delayed acknowledgement of the first (40 ms on Linux). Fails harmlessly on
    // anything but TCP.
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    slot->in_use = true;
    copy_text(slot->host, limits::host_name_size, host_name);
    set_reason(slot->reason, unknown_failure);
    ERR_clear_error();
    if (open_ssl(slot) != 0) {
        take_queued_reason(startup_reason, "the TLS session could not be made");
        slot->failed = true;
        tls_end(slot);
        return nullptr;
    }
    return slot;
}

long tls_handshake(tls_session *session) {
    if (session->failed) {
        return -1;
    }
    ERR_clear_error();
    int result = SSL_connect(session->ssl);
    if (result == 1) {
        return 0;
    }
    long outcome = call_outcome(session, result);
    if (outcome == 0) {
        return record_failure(session, "the server closed the connection during the handshake");
    }
    return outcome;
}

long tls_read(tls_session *session, char *data, long length) {
    if (session->failed) {
        return -1;
    }
    long total = 0;
    while (total < length) {
        ERR_clear_error();
        size_t count = 0;
        int result =
            SSL_read_ex(session->ssl, data + total, static_cast<size_t>(length - total), &count);
        if (result == 1) {
            total += static_cast<long>(count);
            continue;
        }
        // A close or failure behind the bytes comes again with the next call: OpenSSL repeats a
        // close, and a failed session fails every call.
        long outcome = call_outcome(session, result);
        return total == 0 ? outcome : total;
    }
    return total;
}

long tls_write(tls_session *session, const char *data, long length) {
    if (session->failed) {
        return -1;
    }
    long total = 0;
    while (total < length) {
        ERR_clear_error();
        size_t count = 0;
        int result =
            SSL_write_ex(session->ssl, data + total, static_cast<size_t>(length - total), &count);
        if (result == 1) {
            total += static_cast<long>(count);
            continue;
        }
        long outcome = call_outcome(session, result);
        return total == 0 ? outcome : total;
    }
    return total;
}

void tls_end(tls_session *session) {
    if (session == nullptr || !session->in_use) {
        return;
    }
    if (session->ssl != nullptr && !session->failed && SSL_is_init_finished(session->ssl)) {
        // Marks the session as ended in good order, which keeps it resumable.
        ERR_clear_error();
        SSL_shutdown(session->ssl);
        ERR_clear_error();
    }
    SSL_free(session->ssl);
    session->ssl = nullptr;
    session->in_use = false;
}

const char *tls_failure_text(const tls_session *session) {
    const char *text = session != nullptr ? session->reason : startup_reason;
    return text[0] != '\0' ? text : unknown_failure;
}

bool tls_resumed(const tls_session *session) {
    return session != nullptr && session->ssl != nullptr && SSL_session_reused(session->ssl) == 1;
}
