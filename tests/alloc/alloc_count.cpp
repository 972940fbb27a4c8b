// Counts the heap calls of a process (LD_PRELOAD) and writes the counts at every accept() that
// returns a connection, so that the allocations made while the proxy serves a connection can be
// told from those of start-up. Accepts that find no connection waiting (a non-blocking listener
// asked once more) write nothing: with one client at a time, each line then stands between two
// exchanges.
#include <cstddef>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" {

extern char **environ;
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *p, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *p);

unsigned long allocation_count;
unsigned long release_count;
unsigned long bytes_asked; // the sizes asked for by every allocation counted
static int log_fd = -2;

void *malloc(size_t size) {
    ++allocation_count;
    bytes_asked += size;
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) {
    ++allocation_count;
    bytes_asked += count * size;
    return __libc_calloc(count, size);
}

// A resize counts as a new block for the old one, so that allocations minus releases is the number
// of blocks in use; glibc's realloc(p, 0) only frees.
void *realloc(void *p, size_t size) {
    if (p == nullptr || size != 0) {
        ++allocation_count;
        bytes_asked += size;
    }
    if (p != nullptr) {
        ++release_count;
    }
    return __libc_realloc(p, size);
}

void *memalign(size_t alignment, size_t size) {
    ++allocation_count;
    bytes_asked += size;
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size) {
    ++allocation_count;
    bytes_asked += size;
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **out, size_t alignment, size_t size) {
    ++allocation_count;
    bytes_asked += size;
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;
}

void free(void *p) {
    if (p != nullptr) {
        ++release_count;
    }
    __libc_free(p);
}

static char *put_number(char *at, unsigned long n) {
    char digits[24];
    int k = 0;
    do {
        digits[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n);
    while (k) {
        *at++ = digits[--k];
    }
    return at;
}

// "accept ALLOCATIONS RELEASES BYTES\n" to the file named by MIVREL_ALLOC_LOG.
static void note(void) {
    if (log_fd == -2) {
        const char *name = nullptr;
        for (char **e = environ; e && *e; ++e) {
            const char *v = *e;
            const char *k = "MIVREL_ALLOC_LOG=";
            int i = 0;
            while (k[i] && v[i] == k[i]) {
                ++i;
            }
            if (!k[i]) {
                name = v + i;
            }
        }
        log_fd = name != nullptr ? open(name, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
    }
    if (log_fd < 0) {
        return;
    }
    char line[80] = "accept ";
    char *at = put_number(line + 7, allocation_count);
    *at++ = ' ';
    at = put_number(at, release_count);
    *at++ = ' ';
    at = put_number(at, bytes_asked);
    *at++ = '\n';
    ssize_t ignored = write(log_fd, line, static_cast<size_t>(at - line));
    (void)ignored;
}

// The system call allocates nothing, so the counts written after it are those from before it.
int accept(int s, struct sockaddr *address, socklen_t *length) {
    const int connection = static_cast<int>(syscall(SYS_accept4, s, address, length, 0));
    if (connection >= 0) {
        note();
    }
    return connection;
}

int accept4(int s, struct sockaddr *address, socklen_t *length, int flags) {
    const int connection = static_cast<int>(syscall(SYS_accept4, s, address, length, flags));
    if (connection >= 0) {
        note();
    }
    return connection;
}

} // extern "C"
