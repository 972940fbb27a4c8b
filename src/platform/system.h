// What the proxy needs from the operating system besides sockets: the console and the local time.
#pragma once

#include <ctime>

// Makes standard output reach a pipe or a file line by line, as on a console, and reads the
// time zone, so that no exchange has to. Called once at start-up.
void system_start();
// The current local date and time into *out; 0 on success, 1 on failure.
int local_time_now(std::tm *out);
