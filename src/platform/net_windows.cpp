// The socket layer on Windows: Windows Sockets 1.1 (ws2_32), IPv4 stream sockets that block or
// not, and select to wait for several at once.
#include "platform/net.h"

#include "platform/system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int last_error;

int fail_with(int code) {
    last_error = code;
    return 1;
}

// The code of the call that just failed, kept before anything else can overwrite it.
int fail_with_last_error() {
    return fail_with(WSAGetLastError());
}

// A SOCKET is a kernel handle, and Windows keeps handles within 32 bits so that 32-bit and
// 64-bit programs can share them: an int holds one whole, also in the 64-bit build, and
// INVALID_SOCKET (all bits set) becomes -1, which is net_no_socket.
SOCKET to_handle(net_socket s) {
    return static_cast<SOCKET>(static_cast<std::intptr_t>(s));
}

net_socket from_handle(SOCKET h) {
    return h == INVALID_SOCKET ? net_no_socket : static_cast<net_socket>(h);
}

sockaddr_in to_sockaddr(const net_ipv4_address *address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address->port;
    std::memcpy(&result.sin_addr, address->bytes, sizeof address->bytes);
    return result;
}

// send and recv take an int count; longer ranges are handled in more than one call.
int clamp_length(long length) {
    return length > INT_MAX ? INT_MAX : static_cast<int>(length);
}

int set_int_option(net_socket s, int option, int value) {
    const char *bytes = reinterpret_cast<const char *>(&value);
    if (setsockopt(to_handle(s), SOL_SOCKET, option, bytes, sizeof value) != 0) {
        return fail_with_last_error();
    }
    return 0;
}

// The result of a call that failed on a socket that may be non-blocking.
long blocked_or_failed() {
    fail_with_last_error();
    return net_error_kind(last_error) == net_error_would_block ? net_would_block : -1;
}

// An entry that waits for anything also waits for trouble: a failed connect shows only there.
void fill_sets(const net_wait_entry &e, fd_set *reads, fd_set *writes, fd_set *troubles) {
    const SOCKET h = to_handle(e.s);
    if (e.want_read) {
        FD_SET(h, reads);
    }
    if (e.want_write) {
        FD_SET(h, writes);
    }
    if (e.want_read || e.want_write) {
        FD_SET(h, troubles);
    }
}

} // namespace

int net_startup(std::uint16_t version, net_startup_record *record) {
    WSADATA data;
    // WSAStartup reports its failure as its result: WSAGetLastError needs a started library
    int r = WSAStartup(version, &data);
    if (r != 0) {
        record->version = 0;
        return fail_with(r);
    }
    record->version = data.wVersion;
    return 0;
}

void net_cleanup() {
    WSACleanup();
}

int net_last_error() {
    return last_error;
}

net_error_class net_error_kind(int code) {
    switch (code) {
    // also what a non-blocking connect says while it goes on (WSAEINPROGRESS means another thing
    // here: a blocking call of Windows Sockets 1.1 under way)
    case WSAEWOULDBLOCK:
        return net_error_would_block;
    // a browser that reset its connection before it was accepted is reported by accept here
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEINTR:
    case WSAEMFILE:
    case WSAENOBUFS:
    case WSA_NOT_ENOUGH_MEMORY:
        return net_error_passing;
    default:
        return net_error_lasting;
    }
}

// Windows Sockets' codes are the system's error codes, with their messages.
const char *net_error_text(int code) {
    return sys_error_text(code);
}

net_socket net_stream_socket() {
    SOCKET h = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (h == INVALID_SOCKET) {
        fail_with_last_error();
    }
    return from_handle(h);
}

// Windows binds again past connections in TIME_WAIT without any option. Its SO_REUSEADDR would
// instead let another program bind the same port and take the browsers' connections; exclusive
// use forbids that.
int net_bind(net_socket s, const net_ipv4_address *address) {
    if (set_int_option(s, SO_EXCLUSIVEADDRUSE, 1) != 0) {
        return 1;
    }
    sockaddr_in target = to_sockaddr(address);
    if (bind(to_handle(s), reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        return fail_with_last_error();
    }
    return 0;
}

int net_listen(net_socket s, int backlog) {
    return listen(to_handle(s), backlog) == 0 ? 0 : fail_with_last_error();
}

net_socket net_accept(net_socket s) {
    SOCKET h = accept(to_handle(s), nullptr, nullptr);
    if (h == INVALID_SOCKET) {
        fail_with_last_error();
    }
    return from_handle(h);
}

// A non-blocking connect reports WSAEWOULDBLOCK here where POSIX reports EINPROGRESS.
int net_connect(net_socket s, const net_ipv4_address *address) {
    sockaddr_in target = to_sockaddr(address);
    if (connect(to_handle(s), reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
        return 0;
    }
    fail_with_last_error();
    return net_error_kind(last_error) == net_error_would_block ? net_would_block : 1;
}

int net_connect_result(net_socket s) {
    int code = 0;
    int length = sizeof code;
    if (getsockopt(to_handle(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length) !=
        0) {
        return fail_with_last_error();
    }
    return code == 0 ? 0 : fail_with(code);
}

int net_set_nonblocking(net_socket s) {
    u_long on = 1;
    return ioctlsocket(to_handle(s), FIONBIO, &on) == 0 ? 0 : fail_with_last_error();
}

int net_set_buffers(net_socket s, int receive_bytes, int send_bytes) {
    if (receive_bytes > 0 && set_int_option(s, SO_RCVBUF, receive_bytes) != 0) {
        return 1;
    }
    if (send_bytes > 0 && set_int_option(s, SO_SNDBUF, send_bytes) != 0) {
        return 1;
    }
    return 0;
}

// Windows has no SIGPIPE: a send to a closed connection fails with an error code.
long net_send(net_socket s, const char *data, long length) {
    int n = send(to_handle(s), data, clamp_length(length), 0);
    return n == SOCKET_ERROR ? blocked_or_failed() : n;
}

long net_recv(net_socket s, char *data, long length) {
    int n = recv(to_handle(s), data, clamp_length(length), 0);
    return n == SOCKET_ERROR ? blocked_or_failed() : n;
}

// select, which Windows Sockets 1.1 has, rather than WSAPoll: a connection that cannot be made is
// reported in the exception set, which WSAPoll of Windows before 10 (2004) never reports.
int net_wait(net_wait_entry *entries, int count, int timeout_ms) {
    count = count < FD_SETSIZE ? count : FD_SETSIZE;
    fd_set reads, writes, troubles;
    FD_ZERO(&reads);
    FD_ZERO(&writes);
    FD_ZERO(&troubles);
    for (int i = 0; i < count; ++i) {
        fill_sets(entries[i], &reads, &writes, &troubles);
    }
    if (troubles.fd_count == 0) {
        // select refuses empty sets: only the time is waited for
        Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
        return 0;
    }
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    if (select(0, &reads, &writes, &troubles, timeout_ms < 0 ? nullptr : &limit) == SOCKET_ERROR) {
        fail_with_last_error();
        return -1;
    }
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        net_wait_entry &e = entries[i];
        const SOCKET h = to_handle(e.s);
        // two entries may name one socket: each learns only what it asked about
        const bool trouble = (e.want_read || e.want_write) && FD_ISSET(h, &troubles) != 0;
        e.readable = trouble || (e.want_read && FD_ISSET(h, &reads) != 0);
        e.writable = trouble || (e.want_write && FD_ISSET(h, &writes) != 0);
        ready += e.readable || e.writable ? 1 : 0;
    }
    return ready;
}

void net_close(net_socket s) {
    if (s != net_no_socket) {
        closesocket(to_handle(s));
    }
}

int net_host_name(char *field, int size) {
    if (size <= 0) {
        return 1;
    }
    int r = gethostname(field, size);
    field[size - 1] = '\0';
    return r == 0 ? 0 : fail_with_last_error();
}

// gethostbyname takes dotted-decimal texts as well as names. Unlike the POSIX resolver it
// answers an empty name with this machine's addresses: that is refused here, as a colon is.
int net_resolve(const char *name, std::uint8_t bytes[4]) {
    if (name[0] == '\0' || std::strchr(name, ':') != nullptr) {
        return fail_with(WSAHOST_NOT_FOUND);
    }
    const hostent *entry = gethostbyname(name);
    if (entry == nullptr) {
        return fail_with_last_error();
    }
    if (entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list[0] == nullptr) {
        return fail_with(WSANO_DATA);
    }
    std::memcpy(bytes, entry->h_addr_list[0], 4);
    return 0;
}

void net_dotted(const std::uint8_t bytes[4], char field[16]) {
    std::snprintf(field, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}
