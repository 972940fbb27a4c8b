// The "X" link's target, filter_url: "http://<listen_host>:<listen_port>", filter_path, the author
// segment and "/". The comment filter writes it into every kept comment, the command page reads it
// back; both go through this module.
#pragma once

constexpr char filter_path[] = "/mivrel/filter/";

// The author segment: every byte of the name as two lowercase hexadecimal digits, "00", the same
// for the link, "00", and the start secret's 32 digits. "00" can only stand for a zero byte, so it
// ends each text. Writes it at `out` (no NUL) and returns its length, or -1, with nothing
// meaningful written, when it would take more than `capacity` bytes.
int encode_author_segment(char *out, int capacity, const char *name, int name_length,
                          const char *link, int link_length);

// The segment of a path that begins with filter_path: from right after it up to the next "/" inside
// path[0, path_length), which *segment_end receives; nullptr when there is no such "/".
const char *find_author_segment(const char *path, int path_length, const char **segment_end);

// An author text decoded from a segment, in a field of limits::decoded_text_size bytes: at most
// that less one are stored, with a NUL after them; `length` counts every byte decoded, also those
// that did not fit.
struct decoded_text {
    char *text;
    int length;
};

// Decodes the name from the segment's start up to its "00" pair (or the first position that holds
// no pair of hexadecimal digits), and the link from two bytes after that up to its own "00".
// Returns whether the rest of the segment is exactly the start secret.
bool decode_author_segment(const char *segment, const char *segment_end, decoded_text *name,
                           decoded_text *link);
