// The proxy's view of the operating system's sockets: IPv4 stream sockets, names, and waiting for
// several sockets at once.
//
// Every call that can fail returns a failure value and records an error code that net_last_error()
// reports until the next failure. On POSIX systems that code is errno of the failed call, or, for
// a failed net_resolve, the resolver's own code (an EAI_* value of getaddrinfo, negative on glibc).
// Calls interrupted by a signal are retried; sends never raise SIGPIPE. Sockets block unless
// net_set_nonblocking was called; on a non-blocking socket a call that would wait returns
// net_would_block instead.
// On Windows the code is WSAGetLastError() of the failed call (10061 for a refused connection).
//
// net_posix.cpp implements this layer on POSIX systems, net_windows.cpp on Windows Sockets.
#pragma once

#include <cstdint>

using net_socket = int;
constexpr net_socket net_no_socket = -1;

// The record filled by net_startup; version is non-zero once the layer has been started.
struct net_startup_record {
    std::uint16_t version;
};

// An IPv4 socket address: family 2 (AF_INET), port and address bytes in network byte order.
struct net_ipv4_address {
    std::uint16_t family;
    std::uint16_t port;
    std::uint8_t bytes[4];
};

constexpr std::uint16_t net_family_ipv4 = 2;

// Starts the layer, asking for `version`; 0 on success, 1 on failure.
int net_startup(std::uint16_t version, net_startup_record *record);
void net_cleanup();
int net_last_error();

// What an error code means for the caller.
enum net_error_class {
    net_error_would_block, // nothing to do yet: wait and call again
    net_error_passing,     // concerns one connection or a passing shortage: go on after a pause
    net_error_lasting,     // anything else
};
net_error_class net_error_kind(int code);
// The system's description of an error code, in words (a static text).
const char *net_error_text(int code);

// A new blocking IPv4 TCP socket, or net_no_socket.
net_socket net_stream_socket();
// Binds so that a restart binds again while old connections linger (SO_REUSEADDR on POSIX,
// Windows does so by itself), and so that no other program can bind the same port meanwhile.
int net_bind(net_socket s, const net_ipv4_address *address);
// Listens with `backlog` pending connections. The proxy serves one connection at a time and
// passes a backlog large enough for a browser's parallel connections: a full accept queue drops
// new connections silently, and a browser retries a dropped one only after a second or more.
int net_listen(net_socket s, int backlog);
// Accepts one connection; the peer's address is not reported. net_no_socket on failure (on a
// non-blocking listener also when no connection is waiting: net_error_kind tells).
net_socket net_accept(net_socket s);
// 0 once connected, 1 on failure; on a non-blocking socket net_would_block while the connection
// is being made: wait until the socket is writable, then net_connect_result tells the outcome.
int net_connect(net_socket s, const net_ipv4_address *address);
int net_connect_result(net_socket s);
// Makes every later call on s return net_would_block instead of waiting. 0 or 1.
int net_set_nonblocking(net_socket s);
// Asks for `receive_bytes` of buffer for what the peer sends and `send_bytes` for what s sends
// (0 leaves that side to the system, which may also grant less than asked). A receive buffer
// takes effect for a connection only when set before connecting. 0 on success, 1 on failure.
int net_set_buffers(net_socket s, int receive_bytes, int send_bytes);
// What a call that would have to wait returns on a non-blocking socket.
constexpr int net_would_block = -2;
// Bytes sent (possibly fewer than length), net_would_block or -1.
long net_send(net_socket s, const char *data, long length);
// Bytes received, 0 when the peer closed, net_would_block, or -1 on failure (a timeout included).
long net_recv(net_socket s, char *data, long length);

// One socket to wait for: `want_read` / `want_write` in, `readable` / `writable` out (a socket
// that failed or was closed by its peer counts as both, so that the next call reports it).
struct net_wait_entry {
    net_socket s;
    bool want_read;
    bool want_write;
    bool readable;
    bool writable;
};
// Waits until one of the entries is ready or timeout_ms passed (-1: no limit). Returns how many
// are ready, 0 after the timeout, -1 on failure.
int net_wait(net_wait_entry *entries, int count, int timeout_ms);
// Closes a handle; net_no_socket is ignored. Callers forget a handle once it is closed, since
// a POSIX descriptor number is reused at once.
void net_close(net_socket s);

// The machine's host name into a field of `size` bytes, always NUL-terminated; 0 on success.
int net_host_name(char *field, int size);
// The first IPv4 address of `name` into bytes[4]; 0 on success, 1 on failure.
// A name holding a colon is never resolved (it fails as an unknown host).
int net_resolve(const char *name, std::uint8_t bytes[4]);
// Dotted-decimal text of an address into a field of at least 16 bytes.
void net_dotted(const std::uint8_t bytes[4], char field[16]);
