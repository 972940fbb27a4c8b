// A connection read and written the same way whether it is plain or runs TLS, so that the relay
// above it does not know which.
#pragma once

#include "platform/net.h"
#include "platform/tls.h"

struct net_stream {
    net_socket s;
    tls_session *tls; // the TLS session over s, or nullptr on a plain connection
    bool secure;      // TLS is asked for (tls is nullptr until it starts, or if it could not)
    bool failed;      // a call on the stream has failed
    long tls_wait;    // tls_want_read or tls_want_write after a TLS call that must wait, else 0
};

// A plain stream over s (net_no_socket for none).
net_stream stream_plain(net_socket s);
// Starts TLS for host_name on the stream's connected socket; 0, or 1 when no session could be
// made (stream_failure_text says why). stream_handshake must then succeed before any read or write.
int stream_start_tls(net_stream *st, const char *host_name);
// Advances the TLS handshake: 0 once it is done, net_would_block or -1.
long stream_handshake(net_stream *st);
// Bytes received, 0 once the peer has closed, net_would_block or -1. After a count of bytes call
// again without waiting: TLS may hold more than the socket shows.
long stream_read(net_stream *st, char *data, long length);
// Bytes sent (possibly fewer than length), net_would_block or -1. After net_would_block call again
// with the same bytes.
long stream_write(net_stream *st, const char *data, long length);
// What to wait for after net_would_block: readable when `reading`, writable otherwise, unless TLS
// asked for the other way.
net_wait_entry stream_wait_entry(const net_stream *st, bool reading);
// Why the stream's last call failed, in words: TLS's reason on a secure stream, else the system's.
const char *stream_failure_text(const net_stream *st);
// Ends the TLS session, if any, closes the socket and leaves a stream without a socket.
void stream_close(net_stream *st);
