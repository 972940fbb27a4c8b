// TLS client sessions over the platform's sockets, made for an event loop on non-blocking sockets.
//
// One client context per run: TLS 1.2 or 1.3, the certificate chain verified against the
// system's trust store (SSL_CERT_FILE and SSL_CERT_DIR, when set, name another one), the server's
// host name checked; verification cannot be turned off. A session per exchange comes from a fixed
// pool of limits::tls_session_slots. The last session of a host is remembered and offered again to
// that host, so that later exchanges resume instead of repeating the full handshake.
//
// Calls on a session return a count of bytes (or 0 when done), or one of:
//   tls_want_read, tls_want_write: wait until the socket is readable (writable) and call again;
//   -1: the session failed; tls_failure_text says why, and every later call returns -1 again.
// Only the two wants ask the caller to wait. After a count, call again without waiting (when there
// is room, or bytes left to write): what follows the bytes, more of them, the server's close or a
// failure, may already be inside the session, where polling the socket cannot see it.
#pragma once

#include "platform/net.h"

struct tls_session;

constexpr long tls_want_read = -2;
constexpr long tls_want_write = -3;

// Creates the context; 0 on success, 1 on failure (tls_failure_text(nullptr) says why). A second
// call while started does nothing and succeeds.
int tls_startup();
// Ends every session still open and frees the context and the remembered session.
void tls_cleanup();

// A session on the connected socket s for host_name (sent as SNI unless it is an IPv4 address,
// and the name the certificate must carry). nullptr when no slot is free or OpenSSL fails; then
// tls_failure_text(nullptr) says why. The socket stays the caller's: tls_end does not close it.
// Sets TCP_NODELAY on s, so that a write that follows a handshake flight goes out at once.
tls_session *tls_begin(net_socket s, const char *host_name);
// Advances the handshake: 0 once it is done, tls_want_read, tls_want_write or -1.
long tls_handshake(tls_session *session);
// Up to length bytes, as many as can be had now: a count of bytes, 0 once the server has closed
// (with close_notify or without), tls_want_read, tls_want_write or -1. Bytes that arrived before a
// close or a failure are returned first; the close or failure comes with the next call.
long tls_read(tls_session *session, char *data, long length);
// Writes up to length bytes: a count of bytes, tls_want_write, tls_want_read or -1. After a want,
// call again with the same bytes (they may have moved in memory) until they are counted.
long tls_write(tls_session *session, const char *data, long length);
// Sends close_notify when the session is sound (once, without waiting), keeps the session for
// resumption and frees the slot. nullptr is ignored.
void tls_end(tls_session *session);

// Why the session failed, in words ("certificate has expired", "hostname mismatch"); for nullptr,
// why the last tls_startup or tls_begin failed. Never empty.
const char *tls_failure_text(const tls_session *session);
// Whether the handshake resumed a remembered session instead of making a new one.
bool tls_resumed(const tls_session *session);
