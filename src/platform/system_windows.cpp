// The console and the local time on Windows.
#include "platform/system.h"

#include <cstdio>
#include <time.h>

// The Windows C library has no line buffering (_IOLBF buffers fully): unbuffered, each printf
// reaches the console, a pipe or a file as one write. Standard output stays in text mode, so a
// line ends in CR LF there, as Windows programs write it.
void system_start() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    _tzset();
}

// localtime keeps its result per thread here, and the proxy has one thread.
int local_time_now(std::tm *out) {
    std::time_t now = std::time(nullptr);
    const std::tm *local = std::localtime(&now);
    if (local == nullptr) {
        return 1;
    }
    *out = *local;
    return 0;
}
