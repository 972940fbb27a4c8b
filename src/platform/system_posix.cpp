// The console and the local time on POSIX systems.
#include "platform/system.h"

#include <cstdio>
#include <time.h>

void system_start() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // the C library reads the time zone at its first use: do it now, not in the first exchange
    tzset();
}

int local_time_now(std::tm *out) {
    std::time_t now = std::time(nullptr);
    return localtime_r(&now, out) == nullptr ? 1 : 0;
}
