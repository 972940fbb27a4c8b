// Message transfer: the buffers of one HTTP message, and the reading and writing of whole messages
// over streams, plain or TLS, that may be non-blocking (each call does what it can and is called
// again later).
#pragma once

#include "core/limits.h"
#include "platform/stream.h"

// The message held in message_buffer. total_length is 0 after a message that was cut short
// (the peer closed or failed before it was complete, or it did not fit); the other fields then
// describe no message and must not be used.
struct message_record {
    int total_length;  // bytes of the message, chunked framing excluded
    int header_length; // bytes up to and including the CR LF CR LF that ends the header
    int body_length;   // total_length - header_length; the page edits keep it up to date
    char *body_start;  // the byte after the header
    int line_count;    // entries of header_lines in use
};

// What is being read, which decides where a message without a length ends.
enum message_kind {
    request_message, // ends with its header unless it announces a body
    reply_message,   // without a length or chunked line, ends when the server closes
    reply_to_head,   // ends with its header whatever it announces
};

// How the body of the message being received is delimited, and where receiving stands.
enum body_framing { header_pending, counted_body, chunked_body, body_until_close, message_done };

struct receive_state {
    message_kind kind;
    body_framing framing;
    bool chunked_framing; // the header announced a chunked body (its length line is stale)
    char *write;          // where the next read puts its bytes
    char *scan;           // chunked: first received byte not yet decoded
    char *data_end;       // chunked: end of the decoded body (nullptr otherwise)
    long long remaining;  // counted: body bytes still expected
    long long chunk_left; // chunked: bytes of the current chunk still expected
    long received;        // bytes read from the socket for this message
};

// One message and the header rebuilt from it. Each exchange in flight has its own.
struct http_message {
    message_record message_info;
    receive_state receiving;
    // The header, copied and cut into lines in place; header_lines holds the line starts.
    char *header_lines[limits::header_line_capacity];
    char header_copy[limits::header_copy_size];
    // The rebuilt header that is about to be sent.
    char output_buffer[limits::output_buffer_size];
    // A NUL always follows the last byte of the message held here.
    char message_buffer[limits::message_buffer_size];
};

enum receive_result {
    receive_waiting,   // the stream has nothing more now: call again when it is ready
    receive_complete,  // the message is whole in message_buffer
    receive_nothing,   // the peer closed or failed before sending a single byte
    receive_cut_short, // the peer closed or failed inside the message, or it did not fit
    receive_malformed, // its length cannot be trusted: two different lengths, or not a number
};

// Prepares m for a new message of `kind`.
void receive_begin(http_message *m, message_kind kind);
// Reads what `s` has now and accounts for it, until the message is complete, ends, or the stream
// would block. On receive_complete message_info describes the message; on the other endings
// message_info.total_length is 0.
receive_result receive_more(net_stream *s, http_message *m);
// Whether the message received was announced as chunked (and so reached us de-chunked).
inline bool received_chunked(const http_message *m) {
    return m->receiving.chunked_framing;
}

// A byte range sent in pieces of at most 32 KiB: the header, then the body.
struct send_state {
    const char *data[2];
    int length[2];
    int part;   // 0 while the header is being sent, 1 for the body, 2 when all went out
    int offset; // bytes of the current part already sent
};

enum send_result { send_waiting, send_done, send_failed };

void send_begin(send_state *st, const char *header, int header_length, const char *body,
                int body_length);
// Sends what the stream takes now. send_failed after a send that failed, once the two console
// lines about the piece are printed; st->part then says which part it was.
send_result send_more(net_stream *s, send_state *st);
// Prints the two console lines about the piece that could not be sent, as a failed send does
// (for a send that stalled too long).
void report_failed_piece(const send_state *st, long count);
