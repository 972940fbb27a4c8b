// The system layer on Windows.
#include "platform/system.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <time.h>

// The Windows C library has no line buffering (_IOLBF buffers fully): unbuffered, each printf
// reaches the console, a pipe or a file as one write. Standard output stays in text mode, so its
// lines end in CR LF, as Windows programs write them.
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
