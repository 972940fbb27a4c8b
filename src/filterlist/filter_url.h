// The "X" link's target, filter_url: "http://<listen_host>:<listen_port>", filter_path, the author
// segment and "/". The comment filter writes it into every kept comment, the command page reads it
// back; both go through this module.
#pragma once

constexpr char filter_path[] = "/mivrel/filter/";

// The author segment: every byte of the name as two lowercase hexadecimal digits, "00", the same
// for the link, and "00". "00" can only stand for a zero byte, so it ends each text. Writes it at
// `out` (no NUL) and returns its length, or -1, with nothing meaningful written, when it would
// take more than `capacity` bytes.
int encode_author_segment(char *out, int capacity, const char *name, int name_length,
                          const char *link, int link_length);

// Where a request line holds a filter_url: the segment starts right after filter_path and ends at
// the next "/", which *segment_end receives. nullptr when the line holds no filter_path, or no "/"
// after it.
const char *find_author_segment(const char *request_line, const char **segment_end);

// An author text decoded from a segment, in a field of limits::decoded_text_size bytes: at most
// that less one are stored, with a NUL after them; `length` counts every byte decoded, also those
// that did not fit.
struct decoded_text {
    char *text;
    int length;
};

// Decodes the name from the segment's start up to its "00" pair (or the first position that holds
// no pair of hexadecimal digits), and the link from two bytes after that up to its own end.
void decode_author_segment(const char *segment, const char *segment_end, decoded_text *name,
                           decoded_text *link);
