// The system layer on Windows.
#include "platform/system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h, which it needs
#include <ntsecapi.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <time.h>

namespace {

int last_error;

// The code of the call that just failed (never 0, so that a failure always shows as one).
int fail_with_last_error() {
    DWORD code = GetLastError();
    last_error = code != 0 ? static_cast<int>(code) : ERROR_GEN_FAILURE;
    return 1;
}

} // namespace

// The Windows C library has no line buffering (_IOLBF buffers fully): unbuffered, every line
// reaches the console, a pipe or a file as soon as it is printed (MinGW's printf then writes it
// byte by byte, a cost the few console lines do not notice). Standard output stays in text mode, so
// its lines end in CR LF, as Windows programs write them.
void sys_console_setup() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    _tzset();
}

// Milliseconds since the system started, in 64 bits: no wrap after 49 days.
std::int64_t sys_now_ms() {
    return static_cast<std::int64_t>(GetTickCount64());
}

// localtime keeps its result per thread here, and the proxy has one thread.
int sys_local_time(sys_local_time_fields *out) {
    std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    if (local == nullptr) {
        return 1;
    }
    *out = {local->tm_year + 1900, local->tm_mon + 1, local->tm_mday,
            local->tm_hour,        local->tm_min,     local->tm_sec};
    return 0;
}

int sys_working_directory(char *field, int size) {
    if (size <= 0) {
        return 1;
    }
    // the length without the NUL, or the size needed when the field is too small
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(size), field);
    if (length == 0 || length >= static_cast<DWORD>(size)) {
        field[0] = '\0';
        return 1;
    }
    return 0;
}

// RtlGenRandom (SystemFunction036 of advapi32): the system's generator, as rand_s uses it.
int sys_random_bytes(unsigned char *out, int count) {
    while (count > 0) {
        const ULONG piece = static_cast<ULONG>(count);
        if (!RtlGenRandom(out, piece)) {
            return fail_with_last_error();
        }
        out += piece;
        count -= static_cast<int>(piece);
    }
    return 0;
}

// The volume and file index name the file as device and inode do on POSIX systems: a file renamed
// over the old one has another index.
int sys_file_stamp_of(const char *path, sys_file_stamp *out) {
    *out = sys_file_stamp{};
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD code = GetLastError();
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                   ? 0
                   : fail_with_last_error();
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(h, &info) != 0;
    if (!known) {
        fail_with_last_error();
    }
    CloseHandle(h);
    if (!known) {
        return 1;
    }
    auto join = [](DWORD high, DWORD low) {
        return (static_cast<std::uint64_t>(high) << 32) | low;
    };
    out->exists = true;
    out->device = info.dwVolumeSerialNumber;
    out->inode = join(info.nFileIndexHigh, info.nFileIndexLow);
    out->size = static_cast<std::int64_t>(join(info.nFileSizeHigh, info.nFileSizeLow));
    // kept in the system's 100-nanosecond steps since 1601: stamps are only compared
    out->modified_ns = static_cast<std::int64_t>(
        join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime));
    return 0;
}

bool sys_same_stamp(const sys_file_stamp &a, const sys_file_stamp &b) {
    return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified_ns == b.modified_ns;
}

struct sys_new_file {
    HANDLE handle;
};

static sys_new_file new_file; // the kill file is the only file replaced, one at a time

sys_new_file *sys_new_file_open(const char *temp_path) {
    HANDLE h = CreateFileA(temp_path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        fail_with_last_error();
        return nullptr;
    }
    new_file.handle = h;
    return &new_file;
}

int sys_new_file_write(sys_new_file *file, const char *data, long length) {
    while (length > 0) {
        DWORD written = 0;
        const DWORD piece = static_cast<DWORD>(length < INT_MAX ? length : INT_MAX);
        if (!WriteFile(file->handle, data, piece, &written, nullptr)) {
            return fail_with_last_error();
        }
        data += written;
        length -= static_cast<long>(written);
    }
    return 0;
}

void sys_new_file_discard(sys_new_file *file, const char *temp_path) {
    if (file->handle != INVALID_HANDLE_VALUE) {
        CloseHandle(file->handle);
        file->handle = INVALID_HANDLE_VALUE;
    }
    DeleteFileA(temp_path);
}

// MoveFileEx replaces the old file in one step; MOVEFILE_WRITE_THROUGH returns only once the move
// is on disk.
int sys_new_file_commit(sys_new_file *file, const char *temp_path, const char *path) {
    if (!FlushFileBuffers(file->handle)) {
        fail_with_last_error();
        const int code = last_error;
        sys_new_file_discard(file, temp_path);
        last_error = code;
        return 1;
    }
    const bool closed = CloseHandle(file->handle) != 0;
    file->handle = INVALID_HANDLE_VALUE;
    if (!closed ||
        !MoveFileExA(temp_path, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail_with_last_error();
        DeleteFileA(temp_path);
        return 1;
    }
    return 0;
}

int sys_last_error() {
    return last_error;
}

// The system's message for the code, without the line end and full stop it comes with.
const char *sys_error_text(int code) {
    static char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(text, sizeof text, "Windows error %d", code);
        return text;
    }
    text[length] = '\0';
    return text;
}
