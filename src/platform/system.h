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

// `count` bytes from the system's random source, fit for a secret. 0, or 1 when none can be had.
int sys_random_bytes(unsigned char *out, int count);

// What tells whether a file changed on disk without reading it: its identity, size and time of
// last change. Two stamps are equal when nothing about the file changed (or both say "no file").
struct sys_file_stamp {
    bool exists;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t size;
    std::int64_t modified_ns;
};
// One metadata call. 0 with *out filled (out->exists false when there is no such file); 1 when
// the file's state cannot be told, with sys_last_error() set.
int sys_file_stamp_of(const char *path, sys_file_stamp *out);
bool sys_same_stamp(const sys_file_stamp &a, const sys_file_stamp &b);

// Replacing a file so that a failure at any point leaves the old one whole: the new text is
// written to `temp_path` (in the same directory), flushed and synced to disk, then renamed over
// `path`. The steps apart, so that the caller can write the text piece by piece:
struct sys_new_file;
// Opens `temp_path` for writing, replacing any file of that name; nullptr on failure.
sys_new_file *sys_new_file_open(const char *temp_path);
// 0, or 1 on failure (the file stays open: close it with sys_new_file_discard).
int sys_new_file_write(sys_new_file *file, const char *data, long length);
// Flushes, syncs and closes the file, then renames it over `path`. 0, or 1 on failure, after
// which the temporary file is removed and `path` is as it was.
int sys_new_file_commit(sys_new_file *file, const char *temp_path, const char *path);
// Closes and removes the temporary file after a failure.
void sys_new_file_discard(sys_new_file *file, const char *temp_path);

// The error code of the last failed call of this layer, and its description in words.
int sys_last_error();
const char *sys_error_text(int code);
