// The system layer on POSIX systems.
#include "platform/system.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The code of the last failure recorded through fail_with; nothing resets it on success, so
// sys_last_error still reports that failure after later calls succeed.
static int last_error;

static int fail_with(int code) {
    last_error = code;
    return 1;
}

void sys_console_setup() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tzset();
}

// CLOCK_MONOTONIC is not moved when the wall clock is set; for example 5 s and 250000000 ns give
// 5250 ms.
std::int64_t sys_now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int sys_local_time(sys_local_time_fields *out) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        return 1;
    }
    *out = {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            local.tm_hour,        local.tm_min,     local.tm_sec};
    return 0;
}

int sys_working_directory(char *field, int size) {
    if (size <= 0) {
        return 1;
    }
    // getcwd fails when the path does not fit in size bytes; the field is then emptied so that
    // callers always hold a terminated string.
    if (getcwd(field, static_cast<size_t>(size)) == nullptr) {
        field[0] = '\0';
        return 1;
    }
    return 0;
}

int sys_random_bytes(unsigned char *out, int count) {
    int done = 0;
    while (done < count) {
        // getrandom may return fewer bytes than asked, or fail with EINTR on a signal; the loop
        // asks again for the rest and counts nothing for an interrupted call. A count of 0 makes
        // no call and succeeds.
        ssize_t n = getrandom(out + done, static_cast<size_t>(count - done), 0);
        if (n < 0 && errno != EINTR) {
            return fail_with(errno);
        }
        done += n > 0 ? static_cast<int>(n) : 0;
    }
    return 0;
}

int sys_file_stamp_of(const char *path, sys_file_stamp *out) {
    *out = sys_file_stamp{};
    struct stat st {};
    if (stat(path, &st) != 0) {
        // A missing file or a path through something that is not a directory counts as "no file":
        // 0 with the zeroed stamp, exists false.
        return errno == ENOENT || errno == ENOTDIR ? 0 : fail_with(errno);
    }
    out->exists = true;
    out->device = static_cast<std::uint64_t>(st.st_dev);
    out->inode = static_cast<std::uint64_t>(st.st_ino);
    out->size = static_cast<std::int64_t>(st.st_size);
    // For example 3 s and 500 ns give 3000000500.
    out->modified_ns =
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

bool sys_same_stamp(const sys_file_stamp &a, const sys_file_stamp &b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

struct sys_new_file {
    int fd;
};

// Every open returns this same object, so a second open before commit or discard replaces its fd.
static sys_new_file new_file; // the kill file is the only file replaced, one at a time

sys_new_file *sys_new_file_open(const char *temp_path) {
    // O_TRUNC clears a temporary file left by an earlier failed replacement.
    int fd = open(temp_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail_with(errno);
        return nullptr;
    }
    new_file.fd = fd;
    return &new_file;
}

int sys_new_file_write(sys_new_file *file, const char *data, long length) {
    while (length > 0) {
        ssize_t n = write(file->fd, data, static_cast<size_t>(length));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail_with(errno);
        }
        data += n;
        length -= n;
    }
    return 0;
}

void sys_new_file_discard(sys_new_file *file, const char *temp_path) {
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    unlink(temp_path);
}

int sys_new_file_commit(sys_new_file *file, const char *temp_path, const char *path) {
    // the new file keeps the old one's permissions
    struct stat old {};
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type; with
    // no old file the mode from open stays.
    if (stat(path, &old) == 0) {
        fchmod(file->fd, old.st_mode & 07777);
    }
    // The contents are synced before the rename so that path never names a file whose text has not
    // reached the disk.
    if (fsync(file->fd) != 0) {
        int code = errno;
        // errno is saved first because the close and unlink in discard may change it.
        sys_new_file_discard(file, temp_path);
        return fail_with(code);
    }
    int r = close(file->fd);
    // The fd is cleared even when close failed, so a later discard does not close it again.
    file->fd = -1;
    // When close fails the rename is skipped, and errno is still close's.
    if (r != 0 || rename(temp_path, path) != 0) {
        int code = errno;
        unlink(temp_path);
        return fail_with(code);
    }
    return 0;
}

int sys_last_error() {
    return last_error;
}

const char *sys_error_text(int code) {
    return std::strerror(code);
}
