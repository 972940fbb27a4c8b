// Plain and TLS connections behind one set of calls.
#include "platform/stream.h"

namespace {

// A socket's result as a stream result: a failure is remembered for the caller's account of it.
long plain_result(net_stream *st, long result) {
    st->failed = st->failed || (result < 0 && result != net_would_block);
    return result;
}

// A TLS result as a stream result: either want becomes net_would_block, remembering which way to
// wait.
long tls_result(net_stream *st, long result) {
    st->tls_wait = result == tls_want_read || result == tls_want_write ? result : 0;
    if (st->tls_wait != 0) {
        return net_would_block;
    }
    st->failed = st->failed || result < 0;
    return result;
}

} // namespace

net_stream stream_plain(net_socket s) {
    return net_stream{s, nullptr, false, false, 0};
}

int stream_start_tls(net_stream *st, const char *host_name) {
    st->secure = true;
    st->tls = tls_begin(st->s, host_name);
    st->failed = st->tls == nullptr;
    return st->failed ? 1 : 0;
}

long stream_handshake(net_stream *st) {
    return tls_result(st, tls_handshake(st->tls));
}

long stream_read(net_stream *st, char *data, long length) {
    if (st->tls == nullptr) {
        return plain_result(st, net_recv(st->s, data, length));
    }
    return tls_result(st, tls_read(st->tls, data, length));
}

long stream_write(net_stream *st, const char *data, long length) {
    if (st->tls == nullptr) {
        return plain_result(st, net_send(st->s, data, length));
    }
    return tls_result(st, tls_write(st->tls, data, length));
}

net_wait_entry stream_wait_entry(const net_stream *st, bool reading) {
    if (st->tls_wait != 0) {
        reading = st->tls_wait == tls_want_read;
    }
    return {st->s, reading, !reading, false, false};
}

const char *stream_failure_text(const net_stream *st) {
    return st->secure ? tls_failure_text(st->tls) : net_error_text(net_last_error());
}

void stream_close(net_stream *st) {
    tls_end(st->tls);
    net_close(st->s);
    *st = stream_plain(net_no_socket);
}
