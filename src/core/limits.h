// Every fixed size of the proxy, in one place, each with the reason for it.
#pragma once

namespace limits {

// One whole HTTP message (request, reply or confirmation page) and, at start-up, the kill file.
constexpr int message_buffer_size = 2 * 1024 * 1024;
// The received header, copied so that it can be cut into lines in place.
constexpr int header_copy_size = 64 * 1024;
// Lines of one header; a header with more lines is cut short.
constexpr int header_line_capacity = 1024;
// A rebuilt header about to be sent.
constexpr int output_buffer_size = 64 * 1024;
// Bytes a single send may carry; longer ranges go out in pieces of this size.
constexpr int send_piece_size = 32 * 1024;
// One formatted text of append_format, its NUL included.
constexpr int format_scratch_size = 1024;
// A host name setting, its NUL included.
constexpr int host_name_size = 256;
// "host:port" of the proxy's own address: a host name, a colon and any 32-bit number.
constexpr int proxy_address_size = host_name_size + 16;
// Rows of the filter table.
constexpr int filter_table_size = 128;
// Bytes of one filter entry's text (its field holds one more for the NUL).
constexpr int filter_text_max = 64;
// The start secret that every "X" link carries, as hexadecimal digits.
constexpr int secret_digits = 32;
// The encoded author segment and the "X" link built from it, NUL included: 1,024 bytes for the
// author's texts, as ever, and room for the secret, so that the secret takes no author's link.
constexpr int hex_text_size = 1024 + secret_digits;
constexpr int filter_link_size = 1024 + secret_digits;
// Kill-file lines one Remove or Undo form takes out: an author's name and link.
constexpr int removed_lines_max = 2;
// The page edits work from one buffer into a second of message_buffer's size, private to the reply
// pipeline: each edit reads the body in one piece and writes it edited in one piece.
constexpr int pipeline_scratch_size = message_buffer_size;
// Keys of the first two bytes of a content row (six bits of each): the rows of a key are chained,
// so a position of a comment is compared with the few rows that begin as it does.
constexpr int word_pair_keys = 64 * 64;
// Bytes of a content row's beginning that the vector test of the word search compares at every
// position: three leave few positions to look up, while a fourth would cost more than it saves.
constexpr int word_bytes_tested = 3;
// A decoded name or link on the command page, NUL included.
constexpr int decoded_text_size = 256;
// The kill file is read in pieces of this size, whatever its size.
constexpr int config_read_size = 64 * 1024;
// A kill-file line as far as it is kept, its NUL included: longer than any setting or entry with
// its keyword, so a longer line is refused as too long whatever the rest holds.
constexpr int config_line_size = 1024;
// Bytes of an unknown keyword shown in the console line that names it.
constexpr int config_word_shown = 32;
// The working directory named when the kill file is missing.
constexpr int config_path_size = 1024;
// Seconds a browser may stay silent while its request is incomplete.
constexpr int browser_idle_seconds = 10;
// Seconds the blog server may stay silent while its reply is incomplete.
constexpr int server_idle_seconds = 60;
// Seconds a peer may refuse to take more bytes before the send counts as failed.
constexpr int send_stall_seconds = 60;
// Seconds a browser has for its whole request from the moment it is accepted: a request trickled
// a byte at a time never trips the silence timeout, and must not hold its slot for ever.
constexpr int request_deadline_seconds = 30;
// Seconds a connection to the blog server may take to be made: the system's own limit is minutes.
constexpr int connect_deadline_seconds = 10;
// Seconds sending one reply to a browser may take in all: a browser that reads a byte now and
// then never stalls a send, and must not hold its slot for ever.
constexpr int reply_send_deadline_seconds = 120;
// Milliseconds the proxy stops accepting after an accept failed for a passing reason (too many
// open files, no buffers), so that it does not spin on the same failure.
constexpr int accept_pause_ms = 100;
// Socket buffers asked for: a reply as large as message_buffer, so that the blog server can hand
// over its whole reply without waiting for the proxy to read, and the proxy its whole reply to the
// browser without waiting for the browser (the system may grant less).
constexpr int socket_buffer_size = message_buffer_size;
// Exchanges served at once: a browser opens up to six connections to one host, so six let a
// page's requests run side by side. Each has its own message buffers.
constexpr int parallel_exchanges = 6;
// Pending browser connections the listener holds while every slot is busy.
constexpr int listen_backlog = 64;
// TLS sessions open at once: one per exchange in flight, and one spare.
constexpr int tls_session_slots = parallel_exchanges + 1;
// A TLS failure's reason in words, NUL included: OpenSSL's reasons are well under 100 bytes.
constexpr int tls_reason_size = 256;

} // namespace limits
