// The system layer on POSIX systems.
#include "platform/system.h"

#include <cstdio>
#include <ctime>
#include <time.h>
#include <unistd.h>

void sys_console_setup() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    tzset();
}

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
    if (getcwd(field, static_cast<size_t>(size)) == nullptr) {
        field[0] = '\0';
        return 1;
    }
    return 0;
}
