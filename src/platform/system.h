// The proxy's view of the operating system apart from sockets: clocks, the console, the working
// directory and the random source.
#pragma once

#include <cstdint>

// Sets the console up once at start-up: standard output line by line (it is read through pipes
// and files too), the time zone read now rather than during the first exchange.
void sys_console_setup();

// Milliseconds from an arbitrary start; never goes backwards.
std::int64_t sys_now_ms();

// The local date and time, as the C library's broken-down fields.
struct sys_local_time_fields {
    int year, month, day, hour, minute, second; // month 1-12
};
// 0 with *out filled, 1 when the local time cannot be had.
int sys_local_time(sys_local_time_fields *out);

// The working directory into a field of `size` bytes, always NUL-terminated; 0 on success.
int sys_working_directory(char *field, int size);
