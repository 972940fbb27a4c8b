// The socket layer on POSIX systems.
#include "platform/net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Shared by every failing call below; it keeps the errno value (or resolver code) of the latest
// failure until the next one, and success never clears it.
static int last_error;

// Records the code and returns 1, the failure result of the calls that answer 0 or 1.
static int fail_with(int code) {
    last_error = code;
    return 1;
}

// Port and address bytes are already in network byte order, so they are copied unchanged;
// value-initialisation zeroes the remaining fields.
static sockaddr_in to_sockaddr(const net_ipv4_address *address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = address->port;
    std::memcpy(&result.sin_addr, address->bytes, sizeof address->bytes);
    return result;
}

// POSIX sockets need no start-up: the asked version is reported as granted and the call always
// succeeds.
int net_startup(std::uint16_t version, net_startup_record *record) {
    record->version = version;
    return 0;
}

void net_cleanup() {}

int net_last_error() {
    return last_error;
}

// EINPROGRESS is counted as would-block, so an unfinished non-blocking connect is classed like a
// send that would wait.
net_error_class net_error_kind(int code) {
    switch (code) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Guarded because a second case label with the same value would not compile where the two
    // codes are equal.
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        return net_error_would_block;
    case ECONNABORTED:
    case EINTR:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
        return net_error_passing;
    default:
        return net_error_lasting;
    }
}

const char *net_error_text(int code) {
    // the resolver's codes are negative on glibc; errno values are positive
    return code < 0 ? gai_strerror(code) : std::strerror(code);
}

// The result of a call that failed with errno on a socket that may be non-blocking.
static int blocked_or_failed() {
    // Would-block codes become net_would_block and all others -1; for example, ECONNRESET yields
    // -1 with last_error set to ECONNRESET.
    last_error = errno;
    return net_error_kind(errno) == net_error_would_block ? net_would_block : -1;
}

net_socket net_stream_socket() {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) {
        last_error = errno;
        return net_no_socket;
    }
    return s;
}

int net_bind(net_socket s, const net_ipv4_address *address) {
    int on = 1;
    // The option only affects a bind made after it, so it is set first; if it fails, nothing is
    // bound.
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return fail_with(errno);
    }
    sockaddr_in target = to_sockaddr(address);
    if (bind(s, reinterpret_cast<sockaddr *>(&target), sizeof target) != 0) {
        return fail_with(errno);
    }
    return 0;
}

int net_listen(net_socket s, int backlog) {
    return listen(s, backlog) == 0 ? 0 : fail_with(errno);
}

net_socket net_accept(net_socket s) {
    for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c >= 0) {
            return c;
        }
        // Only EINTR is retried. On a non-blocking listener EAGAIN also returns net_no_socket, and
        // net_error_kind tells it apart from a real failure.
        if (errno != EINTR) {
            last_error = errno;
            return net_no_socket;
        }
    }
}

int net_connect(net_socket s, const net_ipv4_address *address) {
    sockaddr_in target = to_sockaddr(address);
    if (connect(s, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
        return 0;
    }
    // A non-blocking socket lands here; the code is recorded so that net_last_error reports
    // EINPROGRESS.
    if (errno == EINPROGRESS) {
        last_error = errno;
        return net_would_block;
    }
    if (errno != EINTR) {
        return fail_with(errno);
    }
    // An interrupted connect goes on in the background: wait for its outcome.
    for (;;) {
        // Repeating connect on the same address reports its progress: EALREADY or EINPROGRESS mean
        // it is still under way, EISCONN means it completed, and any other code is the final
        // failure.
        int r = connect(s, reinterpret_cast<sockaddr *>(&target), sizeof target);
        if (r == 0 || errno == EISCONN) {
            return 0;
        }
        if (errno != EINTR && errno != EALREADY && errno != EINPROGRESS) {
            return fail_with(errno);
        }
    }
}

int net_connect_result(net_socket s) {
    int code = 0;
    socklen_t length = sizeof code;
    // SO_ERROR holds the deferred outcome of a non-blocking connect; a refused one gives
    // ECONNREFUSED, which is recorded as the failure.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &code, &length) != 0) {
        return fail_with(errno);
    }
    return code == 0 ? 0 : fail_with(code);
}

int net_set_nonblocking(net_socket s) {
    // The current flags are read first so that O_NONBLOCK is added to them instead of replacing
    // them.
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail_with(errno);
    }
    return 0;
}

int net_set_buffers(net_socket s, int receive_bytes, int send_bytes) {
    // The receive side is set first; if it fails, the send buffer is left untouched.
    if (receive_bytes > 0 &&
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receive_bytes, sizeof receive_bytes) != 0) {
        return fail_with(errno);
    }
    if (send_bytes > 0 &&
        setsockopt(s, SOL_SOCKET, SO_SNDBUF, &send_bytes, sizeof send_bytes) != 0) {
        return fail_with(errno);
    }
    return 0;
}

long net_send(net_socket s, const char *data, long length) {
    for (;;) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE, giving -1, instead of
        // raising SIGPIPE.
        ssize_t n = send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            return blocked_or_failed();
        }
    }
}

long net_recv(net_socket s, char *data, long length) {
    for (;;) {
        ssize_t n = recv(s, data, static_cast<size_t>(length), 0);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            return blocked_or_failed();
        }
    }
}

int net_wait(net_wait_entry *entries, int count, int timeout_ms) {
    // Only the first 64 entries are polled; the fields of any later entries are left as they were.
    constexpr int most = 64;
    pollfd fds[most];
    if (count > most) {
        count = most;
    }
    for (int i = 0; i < count; ++i) {
        fds[i].fd = entries[i].s;
        fds[i].events = static_cast<short>((entries[i].want_read ? POLLIN : 0) |
                                           (entries[i].want_write ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    int r = poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (r < 0) {
        if (errno == EINTR) {
            // The revents were zeroed above, so after a signal every entry comes out neither
            // readable nor writable.
            r = 0; // a signal: the caller looks at its deadlines and waits again
        } else {
            last_error = errno;
            return -1;
        }
    }
    for (int i = 0; i < count; ++i) {
        // poll reports these conditions even when they were not asked for, so a refused connect
        // waited on for writing shows up as both readable and writable.
        const bool trouble = (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
        entries[i].readable = trouble || (fds[i].revents & POLLIN) != 0;
        entries[i].writable = trouble || (fds[i].revents & POLLOUT) != 0;
    }
    return r;
}

void net_close(net_socket s) {
    if (s >= 0) {
        close(s);
    }
}

int net_host_name(char *field, int size) {
    if (size <= 0) {
        return 1;
    }
    int r = gethostname(field, static_cast<size_t>(size));
    // A truncated name may lack its terminator, so the last byte is forced to NUL; the size check
    // above keeps this index valid.
    field[size - 1] = '\0';
    return r == 0 ? 0 : fail_with(errno);
}

int net_resolve(const char *name, std::uint8_t bytes[4]) {
    if (std::strchr(name, ':') != nullptr) {
        // EAI_NONAME is used so that net_error_text gives the resolver's own wording.
        return fail_with(EAI_NONAME);
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    int r = getaddrinfo(name, nullptr, &hints, &found);
    if (r != 0) {
        // EAI_SYSTEM means the real cause is in errno, so that code is recorded instead.
        return fail_with(r == EAI_SYSTEM ? errno : r);
    }
    const auto *first = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    std::memcpy(bytes, &first->sin_addr, 4);
    freeaddrinfo(found);
    return 0;
}

void net_dotted(const std::uint8_t bytes[4], char field[16]) {
    std::snprintf(field, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}
