// Editing the reply body held in message_buffer (message_info's body start and length).
//
// Between body_begin() and body_finish() the body is addressed by offsets from its start; they stay
// valid across edits in the way positions in a text do (an edit before an offset shifts the text
// after it). The text always ends with the NUL at the body's end; the edits keep that NUL and any
// bytes between the first NUL and it. The text may move inside message_buffer, between the end of
// the header and the end of the buffer: message_info.body_start says where it lies afterwards.
#pragma once

#include "pagefilter/scan.h"

// How body_begin() places the edited text: where it lies (for edits that only remove), or
// written anew from the end of the header on (for edits that insert all along the text, which
// then come quickest when the text lies at the end of message_buffer).
enum body_mode { body_edited_in_place, body_written_at_floor };

// While the reply pipeline runs, each edit hands the offset of the text's first NUL to the
// next, so that the text is measured once per reply.
void body_pipeline_start(int text_end);
void body_pipeline_stop();
// The offset of the body's first NUL: handed on in the pipeline, else measured.
int body_known_end();
void body_pass_end(int text_end);

// Makes the body in message_buffer the text to edit.
void body_begin(body_mode mode);
// Closes the text up, its NUL included, and sets the body's start and length.
void body_finish();

// The offset of the first NUL: the searches of the page filter stop there.
int body_text_end();
// Where the edits have reached: the text from this offset on is the text body_begin() found, in
// one stretch that reaches past the final NUL. An offset's distance from the text's end (its
// total length, NUL included, less the offset) does not change while it lies there.
int body_seam();
// The byte at `at` (0 <= at <= the body length).
char body_byte(int at);
// Where the text at `at` is stored and, in *available, how many bytes follow it there
// contiguously; valid until the next edit.
const char *body_span(int at, int *available);

// The first occurrence of the text starting in [from, to - length], or -1.
int body_find(int from, int to, const search_text &needle);
// The first byte c in [from, to), or -1.
int body_find_byte(int from, int to, char c);
// The last byte c in [low, from], or -1.
int body_find_byte_back(int from, int low, char c);
// prefix_match of the text at `at` (up to its first NUL) against `text`.
int body_prefix_match(int at, const char *text);
// 1 when text[at, at + length) equals bytes[0, length).
int body_equal(int at, const char *bytes, int length);

// The text's length now, and whether a text of `length` bytes would fit message_buffer from
// right after the header, with its NUL.
long body_length();
bool body_fits(long length);

// Replaces `remove` bytes at `at` by insert[0, insert_length). 0 when done; 1, with nothing
// changed, when the body would no longer fit message_buffer from right after the header.
int body_replace(int at, int remove, const char *insert, int insert_length);
