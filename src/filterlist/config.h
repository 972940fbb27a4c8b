// The kill file "mivrel.conf" and the filter table read from it.
#pragma once

#include "core/limits.h"

constexpr char name_entry = 'n';    // an author's name, as written on the page
constexpr char link_entry = 'l';    // an author's link
constexpr char content_entry = 'c'; // a word or phrase of comment text, matched as whole words
constexpr char url_entry = 'x';     // a URL fragment of embedded objects and scripts

struct filter_entry {
    char kind;
    int length; // bytes of text
    char text[limits::filter_text_max + 1];
    int line; // the kill-file line it was read from or appended as (0: none)
};

// Rows in the order they were added; every consumer takes the first that matches.
extern filter_entry filter_table[limits::filter_table_size];
extern int filter_count;

// Reads "mivrel.conf" from the working directory, in pieces and whatever its size, into the
// settings and the filter table. A missing file leaves everything as it was and says so in a
// console line; so are lines that cannot be taken named.
void load_config();
// Parses a kill file's text, text[0, length), as load_config does.
void parse_config(const char *text, int length);
// Prints the settings and the filter table.
void echo_config();

// What a reload of the kill file found, for the settings the serving loop must act on.
enum config_reload { config_unchanged, config_reloaded, config_gone };
// Checks, with one metadata call and no read when nothing changed, whether "mivrel.conf" changed
// since it was last read or written by the proxy. If it did, reads it again: the filter table is
// replaced and the settings take the file's values (the caller decides what becomes of them),
// refused lines are named, and a time-stamped line and the echo are printed. A file that
// disappeared keeps everything and is reported once.
config_reload reload_config_if_changed();

// Rewrites "mivrel.conf" without the lines numbered in lines[0, count) and reads it again. Every
// other byte stays as it was. The new text goes to a temporary file that replaces the old one only
// once it is whole on disk, so a failure leaves the old file whole. 0 on success; 1 with the
// reason in words in failure[0, failure_size).
int remove_config_lines(const int *lines, int count, char *failure, int failure_size);

// The row of `kind` whose text is exactly text[0, length), or -1.
int find_filter_entry(char kind, const char *text, int length);
// Adds a row from kill-file line `line`; 0 when added, 1 when the table is full or the text does
// not fit a row.
int add_filter_entry(char kind, const char *text, int length, int line = 0);
// Appends one line made of `format` (a "name %s\n" or "link %s\n") and text to "mivrel.conf",
// and closes the file; the line's number when it was written, 0 when it could not be.
int append_filter_line(const char *format, const char *text);
