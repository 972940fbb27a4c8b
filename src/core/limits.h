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
// The encoded author segment and the "X" link built from it, NUL included.
constexpr int hex_text_size = 1024;
constexpr int filter_link_size = 1024;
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
// Seconds a browser may stay silent while its request is incomplete.
constexpr int browser_idle_seconds = 10;
// Seconds the blog server may stay silent while its reply is incomplete.
constexpr int server_idle_seconds = 60;
// Seconds a peer may refuse to take more bytes before the send counts as failed.
constexpr int send_stall_seconds = 60;
// Socket buffers asked for: a reply as large as message_buffer, so that the blog server can hand
// over its whole reply without waiting for the proxy to read, and the proxy its whole reply to the
// browser without waiting for the browser (the system may grant less).
constexpr int socket_buffer_size = message_buffer_size;
// Pending browser connections the listener holds while one exchange runs.
constexpr int listen_backlog = 64;

} // namespace limits
