// Reading whole HTTP messages from a stream into a message's buffer, and sending byte ranges in
// bounded pieces.
#include "http/message.h"

#include "core/text.h"

#include <cstdio>
#include <cstring>

namespace {

// Outcome of one accounting step: need_more keeps receive_more reading, finished completes the
// message, and cut_short and malformed become receive_cut_short and receive_malformed there.
enum step_result { need_more, finished, cut_short, malformed };

constexpr char header_end_mark[] = "\r\n\r\n";

// Space and the codes from tab to carriage return, so the CR LF that closes a chunk's data is
// skipped before the next size line.
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A status that never carries a body: 1xx, 204 and 304.
bool status_without_body(const char *status_line) {
    // The status is the number after the first space: "HTTP/1.1 304 Not Modified" gives 304, so
    // the reply has no body.
    const char *space = std::strchr(status_line, ' ');
    if (space == nullptr) {
        return false;
    }
    long long status = read_decimal(space + 1);
    return (status >= 100 && status <= 199) || status == 204 || status == 304;
}

// The value of a "Content-Length: " line when it is a plain decimal number (white space around it
// allowed), else -1.
long long length_value(const char *line) {
    // 16 is the length of "Content-Length: "; a shorter line reads as empty and yields -1.
    const char *p = std::strlen(line) >= 16 ? line + 16 : "";
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return -1;
    }
    const long long value = read_decimal(p);
    // read_decimal does not move p, so the digits it read are skipped here before checking that
    // only blanks follow: "Content-Length:  42 " gives 42, "Content-Length: 4x2" gives -1.
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    while (*p == ' ' || *p == '\t') {
        ++p;
    }
    return *p == '\0' ? value : -1;
}

// Decides how the body is delimited once the header lines are known. A chunked line wins over
// length lines, which are then stale; length lines must agree and be numbers.
step_result choose_framing(http_message *m) {
    receive_state *st = &m->receiving;
    // -2 stands for no length line, which differs from -1, the value length_value uses for one
    // that is no number.
    long long length = -2; // none seen yet
    bool chunked = false;
    for (int i = 0; i < m->message_info.line_count; ++i) {
        const char *line = m->header_lines[i];
        if (prefix_match_nocase(line, "Transfer-Encoding: chunked")) {
            chunked = true;
        } else if (prefix_match_nocase(line, "Content-Length: ")) {
            long long value = length_value(line);
            // Equal repeated lengths pass; "Content-Length: 10" beside "Content-Length: 12" is
            // malformed, even for a reply that will carry no body.
            if (value < 0 || (length != -2 && value != length)) {
                return malformed;
            }
            length = value;
        }
    }
    // A reply to HEAD, or a 1xx, 204 or 304 reply, ends with its header whatever length it
    // announced.
    if (st->kind == reply_to_head ||
        (st->kind == reply_message && status_without_body(m->header_lines[0]))) {
        st->framing = message_done;
    } else if (chunked) {
        st->framing = chunked_body;
        st->chunked_framing = true;
        // Decoding works in place: data is moved down over the chunk size lines, starting at the
        // body's first byte.
        st->scan = m->message_info.body_start;
        st->data_end = m->message_info.body_start;
        st->chunk_left = 0;
    } else if (length != -2) {
        st->framing = counted_body;
        st->remaining = length;
    } else {
        // A request without a length or chunked line has no body; such a reply lasts until the
        // server closes.
        st->framing = st->kind == request_message ? message_done : body_until_close;
    }
    return finished;
}

// Looks for the end of the header among the bytes received; the n newest bytes are new.
step_result find_header(http_message *m, long n) {
    receive_state *st = &m->receiving;
    // Backing up 3 bytes finds a mark split across reads, such as "\r\n\r" at the end of one read
    // and "\n" in the next.
    char *from = st->write - n - 3;
    if (from < m->message_buffer) {
        from = m->message_buffer;
    }
    const char *mark = find_text(from, st->write, header_end_mark, 4);
    if (mark == nullptr) {
        // Without a mark, as many bytes as header_copy holds mean the header cannot fit there.
        return st->write - m->message_buffer >= limits::header_copy_size ? cut_short : need_more;
    }
    int header_length = static_cast<int>(mark + 4 - m->message_buffer);
    if (header_length >= limits::header_copy_size) {
        return cut_short;
    }
    std::memcpy(m->header_copy, m->message_buffer, static_cast<size_t>(header_length));
    int rest = 0;
    split_lines(m->header_copy, header_length, m->header_lines, limits::header_line_capacity,
                &m->message_info.line_count, &rest);
    // When split_lines leaves part of the header uncut, the header is treated as not fitting.
    if (rest < header_length) {
        return cut_short;
    }
    m->message_info.header_length = header_length;
    m->message_info.body_start = m->message_buffer + header_length;
    return choose_framing(m);
}

// Reads the chunk-size line at st->scan. 1 with *size and *line_length set; 0 when the line is
// not complete yet; -1 when no size can be read there.
int read_chunk_size(const receive_state *st, long long *size, long *line_length) {
    const char *p = st->scan;
    while (p < st->write && is_space(*p)) {
        ++p;
    }
    // Only blanks so far: the size line has not arrived yet.
    if (p == st->write) {
        return 0;
    }
    // Not a hex digit: decode_chunks takes this as the end of the message.
    if (hex_digit_value(*p) < 0) {
        return -1;
    }
    long long value = 0;
    for (; p < st->write && hex_digit_value(*p) >= 0; ++p) {
        // The value stops growing once it passes the buffer size, so a long digit run cannot
        // overflow; it then stays at least that size and decode_chunks answers cut_short.
        if (value <= limits::message_buffer_size) {
            value = value * 16 + hex_digit_value(*p);
        }
    }
    // The CR LF is searched after the digits, so anything between them and it, such as a chunk
    // extension, is passed over; line_length counts from scan, skipped blanks included.
    const char *line_end = find_text(p, st->write, "\r\n", 2);
    if (line_end == nullptr) {
        return 0;
    }
    *size = value;
    *line_length = line_end + 2 - st->scan;
    return 1;
}

// Decodes the chunked bytes received so far, moving each data byte once down to data_end.
step_result decode_chunks(receive_state *st) {
    while (st->scan < st->write) {
        if (st->chunk_left == 0) {
            long long size = 0;
            long line_length = 0;
            int r = read_chunk_size(st, &size, &line_length);
            if (r == 0) {
                break;
            }
            // A zero size is the last chunk; whatever follows it is left undecoded and data_end
            // marks the body's end.
            if (r < 0 || size == 0) {
                st->framing = message_done;
                return finished;
            }
            if (size >= limits::message_buffer_size) {
                return cut_short;
            }
            st->scan += line_length;
            st->chunk_left = size;
            continue;
        }
        long long take = st->write - st->scan;
        if (take > st->chunk_left) {
            take = st->chunk_left;
        }
        // The ranges may overlap, since data_end never passes scan: for "5\r\nhello" at the body's
        // start, scan moves 3 bytes past the size line and "hello" moves 3 bytes down.
        std::memmove(st->data_end, st->scan, static_cast<size_t>(take));
        st->data_end += take;
        st->scan += take;
        st->chunk_left -= take;
    }
    // keep an incomplete size line right behind the decoded data; the next read lands after it
    long pending = st->write - st->scan;
    // This also hands the room freed by the removed size lines to the next read.
    std::memmove(st->data_end, st->scan, static_cast<size_t>(pending));
    st->scan = st->data_end;
    st->write = st->data_end + pending;
    *st->write = '\0';
    return need_more;
}

// Accounts for n newly received bytes; says whether the message is complete.
step_result account(http_message *m, long n) {
    receive_state *st = &m->receiving;
    // Once the header is found, n becomes the body bytes that arrived with it: a read of 500 bytes
    // with a 300-byte header leaves 200.
    if (st->framing == header_pending) {
        step_result r = find_header(m, n);
        if (r != finished) {
            return r;
        }
        n = st->write - m->message_info.body_start; // body bytes that came with the header
    }
    switch (st->framing) {
    case counted_body:
        st->remaining -= n;
        if (st->remaining <= 0) {
            st->framing = message_done;
        }
        break;
    case chunked_body:
        // decode_chunks itself sets message_done when the last chunk is seen; the check below
        // reports that.
        if (decode_chunks(st) == cut_short) {
            return cut_short;
        }
        break;
    default:
        break;
    }
    return st->framing == message_done ? finished : need_more;
}

// For a chunked body, end is data_end, so total_length leaves out the size lines; the NUL fits
// because a read never fills the buffer.
receive_result end_message(http_message *m, const char *end) {
    message_record &info = m->message_info;
    info.total_length = static_cast<int>(end - m->message_buffer);
    info.body_length = info.total_length - info.header_length;
    m->message_buffer[info.total_length] = '\0';
    return receive_complete;
}

// A cut-short message with no byte received becomes receive_nothing; a malformed one stays
// malformed.
receive_result end_early(http_message *m, receive_result why) {
    m->message_info.total_length = 0;
    m->message_info.body_length = 0;
    m->receiving.framing = message_done;
    return m->receiving.received == 0 && why == receive_cut_short ? receive_nothing : why;
}

} // namespace

// Value-initialising the state sets received to 0, chunked_framing to false and data_end to
// nullptr, which receive_more relies on to choose the message's end.
void receive_begin(http_message *m, message_kind kind) {
    m->receiving = receive_state{};
    m->receiving.kind = kind;
    m->receiving.framing = header_pending;
    m->receiving.write = m->message_buffer;
    m->message_info.total_length = 0;
}

receive_result receive_more(net_stream *s, http_message *m) {
    receive_state *st = &m->receiving;
    char *const buffer_end = m->message_buffer + limits::message_buffer_size;
    for (;;) {
        long room = buffer_end - st->write;
        long n = stream_read(s, st->write, room);
        if (n == net_would_block) {
            return receive_waiting;
        }
        // A close is the normal end only of a body that lasts until close.
        if (n == 0 && st->framing == body_until_close) {
            return end_message(m, st->write);
        }
        // A read that fills all the remaining room leaves no byte for the NUL and counts as not
        // fitting; 0 or an error in any other framing ends the message cut short.
        if (n <= 0 || n >= room) {
            st->received += n > 0 ? n : 0;
            return end_early(m, receive_cut_short);
        }
        st->received += n;
        st->write += n;
        *st->write = '\0';
        step_result r = account(m, n);
        if (r == cut_short) {
            return end_early(m, receive_cut_short);
        }
        if (r == malformed) {
            return end_early(m, receive_malformed);
        }
        if (r == finished) {
            // data_end is set only for a chunked body; other messages end where the last read
            // stopped.
            return end_message(m, st->data_end != nullptr ? st->data_end : st->write);
        }
    }
}

void send_begin(send_state *st, const char *header, int header_length, const char *body,
                int body_length) {
    *st = send_state{{header, body}, {header_length, body_length}, 0, 0};
}

static int current_piece(const send_state *st) {
    int left = st->length[st->part] - st->offset;
    return left < limits::send_piece_size ? left : limits::send_piece_size;
}

void report_failed_piece(const send_state *st, long count) {
    std::printf("Error while transmitting.\n");
    std::printf("Tried to send %d bytes, sent %d bytes.\n", current_piece(st),
                static_cast<int>(count));
}

send_result send_more(net_stream *s, send_state *st) {
    for (;;) {
        // Finished parts are passed over, empty ones at once, so a body_length of 0 goes straight
        // to send_done.
        while (st->part < 2 && st->offset == st->length[st->part]) {
            ++st->part;
            st->offset = 0;
        }
        if (st->part == 2) {
            return send_done;
        }
        // A partial write only advances offset; the loop keeps sending until the stream would
        // block or both parts are out.
        long count = stream_write(s, st->data[st->part] + st->offset, current_piece(st));
        if (count == net_would_block) {
            return send_waiting;
        }
        // A write of 0 bytes counts as failure too; any error count is reported as -1.
        if (count <= 0) {
            report_failed_piece(st, count < 0 ? -1 : count);
            return send_failed;
        }
        st->offset += static_cast<int>(count);
    }
}
