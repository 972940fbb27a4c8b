// One exchange, moved on step by step as its sockets become ready. A failure ends this exchange
// only: its sockets are closed and, where the browser has had nothing yet, it gets an error page.
#include "proxy/exchange.h"

#include "core/limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "filterlist/own_pages.h"
#include "http/headers.h"
#include "http/own_reply.h"
#include "http/server_url.h"
#include "pagefilter/pipeline.h"

#include <cstdio>
#include <cstring>

// Runs one browser-to-blog exchange as a state machine over non-blocking sockets. The serving loop
// asks exchange_wait_entry which socket a slot waits on, calls exchange_advance when it is ready,
// and calls exchange_check_deadline to end steps that ran out of time. Each step function either
// returns to wait, moves the slot to the next step with begin_step or slot->step, or ends the
// exchange. Several steps call exchange_advance again at once, so one readiness event can carry a
// slot through more than one step. All state lives in the exchange_slot, and message.output_buffer
// is reused for the request sent on and then for the reply.
net_ipv4_address blog_address;

namespace {

// The product is taken in 64 bits, so 60 gives 60000 with no int overflow.
constexpr std::int64_t ms(int seconds) {
    return static_cast<std::int64_t>(seconds) * 1000;
}

constexpr char bad_gateway[] = "502 Bad Gateway";
constexpr char gateway_timeout[] = "504 Gateway Timeout";

// A time-stamped console line about how an exchange ended.
void note(const char *what, const char *outcome) {
    std::printf("%s %s; %s.\n", timestamp_text(), what, outcome);
}

// Resets both clocks: step_ms anchors whole-step limits and progress_ms restarts the silence and
// stall limits, so time spent in an earlier step never counts against this one.
void begin_step(exchange_slot *slot, exchange_step step, std::int64_t now_ms) {
    slot->step = step;
    slot->step_ms = now_ms;
    slot->progress_ms = now_ms;
}

// Sends the reply in output_buffer (header_length bytes) and the body to the browser.
void start_reply(exchange_slot *slot, int header_length, int body_length, std::int64_t now_ms) {
    // The blog's connection is no longer needed once a reply is chosen, so it is closed before the
    // browser is served.
    stream_close(&slot->server);
    const http_message *m = &slot->message;
    send_begin(&slot->sending, m->output_buffer, header_length, m->message_info.body_start,
               body_length);
    begin_step(slot, sending_reply, now_ms);
    // Tries to send at once rather than waiting for the next readiness round.
    exchange_advance(slot, now_ms);
}

// A reply the proxy writes itself, sent instead of the blog's.
void answer_own(exchange_slot *slot, const char *status, const char *text, std::int64_t now_ms) {
    http_message *m = &slot->message;
    int header_length = build_error_reply(m, slot->reply_version, status, text);
    // The page's body length is read back from message_info after build_error_reply; for a HEAD
    // request it is 0, so only the header goes out.
    start_reply(slot, header_length, slot->head ? 0 : m->message_info.body_length, now_ms);
}

// Answers the browser with an error page when the blog gave no reply to pass on: the console line
// says `what` happened; the page says it in words, `page_text` naming the server (its first %s)
// and `detail` (its second, if it has one).
void answer_error(exchange_slot *slot, const char *status, const char *what, const char *page_text,
                  const char *detail, std::int64_t now_ms) {
    char outcome[64];
    // A status longer than the buffer is cut short by snprintf rather than overflowing.
    std::snprintf(outcome, sizeof outcome, "answered %s", status);
    note(what, outcome);
    // Room for a server name and a TLS reason plus the page's fixed words; longer text is
    // truncated by snprintf.
    char text[limits::host_name_size + limits::tls_reason_size + 128];
    // page_text is the format: with only one %s the detail argument is simply unused.
    std::snprintf(text, sizeof text, page_text, proxy_settings.server_name, detail);
    answer_own(slot, status, text, now_ms);
}

void answer_unreachable(exchange_slot *slot, const char *failure, std::int64_t now_ms) {
    // The error is read once, so the console line and the page report the same code.
    const int code = net_last_error();
    std::printf("%s: rc = %d.\n", failure, code);
    answer_error(slot, bad_gateway, net_error_text(code),
                 "The proxy could not reach the blog server \"%s\": %s.", net_error_text(code),
                 now_ms);
}

// A failure of TLS on the server's connection: the console line and the page say why.
void answer_tls_failure(exchange_slot *slot, const char *what, const char *page_text,
                        std::int64_t now_ms) {
    const char *reason = stream_failure_text(&slot->server);
    char line[128 + limits::tls_reason_size];
    std::snprintf(line, sizeof line, "%s: %s", what, reason);
    answer_error(slot, bad_gateway, line, page_text, reason, now_ms);
}

void start_reading_reply(exchange_slot *slot, std::int64_t now_ms) {
    receive_begin(&slot->message, slot->head ? reply_to_head : reply_message);
    begin_step(slot, reading_reply, now_ms);
}

void start_sending_request(exchange_slot *slot, std::int64_t now_ms) {
    begin_step(slot, sending_request, now_ms);
    exchange_advance(slot, now_ms);
}

// The connection to the blog server is made: over https the handshake comes first, within the
// deadline that the connect began (step_ms stays).
void connected(exchange_slot *slot, std::int64_t now_ms) {
    if (!slot->server.secure) {
        start_sending_request(slot, now_ms);
        return;
    }
    if (stream_start_tls(&slot->server, blog_server.host) != 0) {
        answer_tls_failure(slot, "TLS with web server not started",
                           "The proxy could not start a secure connection to the blog server "
                           "\"%s\": %s.",
                           now_ms);
        return;
    }
    // Set directly, not through begin_step, so step_ms keeps the connect's start and the connect
    // and the handshake share one deadline.
    slot->step = handshaking;
    // Starts the handshake now instead of waiting for the socket.
    exchange_advance(slot, now_ms);
}

// Opens the connection to the blog server; the rebuilt request is ready in output_buffer.
void connect_to_blog(exchange_slot *slot, std::int64_t now_ms) {
    slot->server = stream_plain(net_stream_socket());
    // decided now: the kill file, read again before another exchange, may name another server
    slot->server.secure = blog_server.https;
    const net_socket s = slot->server.s;
    // A socket that cannot be made non-blocking is treated like one that could not be made, since
    // every step relies on calls that return instead of waiting.
    if (s == net_no_socket || net_set_nonblocking(s) != 0) {
        answer_unreachable(slot, "Unable to create socket", now_ms);
        return;
    }
    // larger buffers only save waiting: the exchange works with whatever the system grants
    net_set_buffers(s, limits::socket_buffer_size, 0);
    begin_step(slot, connecting, now_ms);
    // A non-blocking connect: 0 means connected already, net_would_block leaves the slot in
    // connecting until the socket is ready, any other result answers 502.
    int r = net_connect(s, &blog_address);
    if (r == 0) {
        connected(slot, now_ms);
    } else if (r != net_would_block) {
        answer_unreachable(slot, "Unable to connect to web server", now_ms);
    }
}

void forward_request(exchange_slot *slot, std::int64_t now_ms) {
    http_message *m = &slot->message;
    int header_length = rewrite_request_header(m);
    // A negative length means the rebuilt header did not fit; the browser is dropped without a
    // page.
    if (header_length < 0) {
        note("Rebuilt request header too long", "connection closed");
        exchange_close(slot);
        return;
    }
    // The request is queued before connecting because sending_request only calls send_more and
    // never sets up the send itself.
    send_begin(&slot->sending, m->output_buffer, header_length, m->message_info.body_start,
               m->message_info.body_length);
    connect_to_blog(slot, now_ms);
}

void request_received(exchange_slot *slot, std::int64_t now_ms) {
    http_message *m = &slot->message;
    const char *request_line = m->header_lines[0];
    // The trailing space keeps a method that merely starts with HEAD from matching; the comparison
    // is case-sensitive.
    slot->head = std::strncmp(request_line, "HEAD ", 5) == 0;
    // Recorded before anything can fail, so every later page of the proxy's own uses the browser's
    // version.
    slot->reply_version = own_reply_version(request_line);
    const int header_length = serve_own_page(m);
    // serve_own_page has three outcomes: not_own_page sends the request on, a negative length
    // means the page did not fit, any other value is a reply header already in output_buffer.
    if (header_length == not_own_page) {
        forward_request(slot, now_ms);
    } else if (header_length < 0) {
        note("Page of the proxy's own too long", "connection closed");
        exchange_close(slot);
    } else {
        start_reply(slot, header_length, m->message_info.body_length, now_ms);
    }
}

void read_request(exchange_slot *slot, std::int64_t now_ms) {
    http_message *m = &slot->message;
    const long before = m->receiving.received;
    receive_result r = receive_more(&slot->browser, m);
    // Only bytes that actually arrived move the silence clock; a ready socket that yields nothing
    // does not.
    if (m->receiving.received != before) {
        slot->progress_ms = now_ms;
    }
    switch (r) {
    case receive_waiting:
        return;
    case receive_complete:
        request_received(slot, now_ms);
        return;
    // The browser closed before sending anything: the slot is freed with no console line.
    case receive_nothing:
        break;
    case receive_cut_short:
        note("Request from browser cut short", "connection closed");
        break;
    case receive_malformed: {
        note("Request with two different lengths or a length that is no number",
             "answered 400 Bad Request");
        // Set here because request_received, which normally sets it, is never reached for this
        // request.
        slot->reply_version = own_reply_version(m->header_lines[0]);
        answer_own(slot, "400 Bad Request",
                   "The request was not passed on: its length cannot be trusted.", now_ms);
        return;
    }
    }
    exchange_close(slot);
}

void finish_connect(exchange_slot *slot, std::int64_t now_ms) {
    // Once the pending connect's socket is ready, this gives its outcome; non-zero means it
    // failed.
    if (net_connect_result(slot->server.s) != 0) {
        answer_unreachable(slot, "Unable to connect to web server", now_ms);
        return;
    }
    connected(slot, now_ms);
}

// Never a fallback to plain HTTP: a handshake that fails, the certificate check among it, ends
// the exchange with the reason.
void handshake(exchange_slot *slot, std::int64_t now_ms) {
    long r = stream_handshake(&slot->server);
    // The handshake needs more traffic; it resumes on the next readiness of the server socket.
    if (r == net_would_block) {
        return;
    }
    if (r != 0) {
        answer_tls_failure(slot, "TLS handshake with web server failed",
                           "The proxy could not make a secure connection to the blog server "
                           "\"%s\": %s.",
                           now_ms);
        return;
    }
    start_sending_request(slot, now_ms);
}

// The line after a failed piece: which part of the message, to which peer.
void report_send_failure(const exchange_slot *slot, const char *peer) {
    std::printf("Error while sending %s to %s.\n", slot->sending.part == 0 ? "header" : "body",
                peer);
}

// Whether a send moved on, for the stall limit.
bool sent_more(const send_state &before, const send_state &after) {
    // Either a new part or a new offset within the part counts as progress.
    return before.part != after.part || before.offset != after.offset;
}

void send_request(exchange_slot *slot, std::int64_t now_ms) {
    const send_state before = slot->sending;
    send_result r = send_more(&slot->server, &slot->sending);
    if (sent_more(before, slot->sending)) {
        slot->progress_ms = now_ms;
    }
    if (r == send_done) {
        start_reading_reply(slot, now_ms);
        return;
    }
    // Only send_failed is left past this point; any other result is still waiting.
    if (r != send_failed) {
        return;
    }
    report_send_failure(slot, "server");
    const char *page_text = "The proxy could not send the request to the blog server \"%s\": %s.";
    // Over TLS the console line also carries the stream's reason; over plain HTTP the same reason
    // goes only to the page.
    if (slot->server.secure) {
        answer_tls_failure(slot, "Request not delivered", page_text, now_ms);
    } else {
        answer_error(slot, bad_gateway, "Request not delivered", page_text,
                     stream_failure_text(&slot->server), now_ms);
    }
}

// Said once per run: a blog reached over plain HTTP that redirects to its https address answers
// every page with that redirect, which no browser can follow through the proxy.
void hint_at_https(const http_message *m) {
    // Static, so the hint is printed at most once for the whole process.
    static bool said = false;
    char authority[limits::host_name_size];
    // The cheap checks come first, so the reply is only searched while the hint is still unsaid
    // and the blog is plain HTTP.
    if (said || blog_server.https || !find_https_redirect(m, authority)) {
        return;
    }
    said = true;
    std::printf("%s The blog redirects to https://%s: it wants HTTPS. Write \"server https://%s\" "
                "in mivrel.conf and start the proxy again.\n",
                timestamp_text(), authority, authority);
}

void reply_received(exchange_slot *slot, std::int64_t now_ms) {
    stream_close(&slot->server);
    http_message *m = &slot->message;
    hint_at_https(m);
    message_record &info = m->message_info;
    // The pipeline may rewrite the body in place and returns its new length; its room is the
    // buffer minus the header, so with a 400-byte header the body may use all but 400 bytes of the
    // buffer.
    info.body_length = run_reply_pipeline(info.body_start, info.body_length,
                                          limits::message_buffer_size - info.header_length);
    // Runs after the pipeline, so info.body_length already holds the filtered length when the
    // header is rebuilt.
    int header_length = rewrite_reply_header(m);
    if (header_length < 0) {
        answer_error(slot, bad_gateway, "Rebuilt reply header too long",
                     "The blog server \"%s\" sent a reply header too long to pass on.", "", now_ms);
        return;
    }
    start_reply(slot, header_length, info.body_length, now_ms);
}

void read_reply(exchange_slot *slot, std::int64_t now_ms) {
    http_message *m = &slot->message;
    const long before = m->receiving.received;
    receive_result r = receive_more(&slot->server, m);
    if (m->receiving.received != before) {
        slot->progress_ms = now_ms;
    }
    if (r == receive_complete) {
        reply_received(slot, now_ms);
    } else if (r != receive_waiting && slot->server.secure && slot->server.failed) {
        answer_tls_failure(slot, "Reply from server broken off",
                           "The secure connection to the blog server \"%s\" failed during its "
                           "reply: %s.",
                           now_ms);
    } else if (r == receive_malformed) {
        answer_error(slot, bad_gateway,
                     "Reply from server with two different lengths or a length that is no number",
                     "The blog server \"%s\" sent a reply whose length cannot be trusted.", "",
                     now_ms);
    } else if (r != receive_waiting) {
        answer_error(slot, bad_gateway, "Reply from server cut short",
                     "The blog server \"%s\" broke off its reply.", "", now_ms);
    }
}

void send_reply(exchange_slot *slot, std::int64_t now_ms) {
    const send_state before = slot->sending;
    send_result r = send_more(&slot->browser, &slot->sending);
    if (sent_more(before, slot->sending)) {
        slot->progress_ms = now_ms;
    }
    if (r == send_failed) {
        report_send_failure(slot, "browser");
    }
    // Done or failed, the slot is freed: each browser connection carries exactly one exchange.
    if (r != send_waiting) {
        exchange_close(slot);
    }
}

} // namespace

void exchange_start(exchange_slot *slot, net_socket browser, std::int64_t now_ms) {
    slot->browser = stream_plain(browser);
    // The server stream starts with no socket; one is made only when a request is forwarded.
    slot->server = stream_plain(net_no_socket);
    slot->head = false;
    // Used for the proxy's own replies until a request line gives the browser's version.
    slot->reply_version = "HTTP/1.0";
    slot->accepted_ms = now_ms;
    receive_begin(&slot->message, request_message);
    begin_step(slot, reading_request, now_ms);
}

net_wait_entry exchange_wait_entry(const exchange_slot *slot) {
    switch (slot->step) {
    case reading_request:
        return stream_wait_entry(&slot->browser, true);
    case connecting:
        // The raw socket is used since no TLS exists yet; a non-blocking connect is completed when
        // its socket becomes writable.
        return {slot->server.s, false, true, false, false};
    case handshaking:
    case reading_reply:
        return stream_wait_entry(&slot->server, true);
    case sending_request:
        return stream_wait_entry(&slot->server, false);
    case sending_reply:
        return stream_wait_entry(&slot->browser, false);
    case slot_free:
        break;
    }
    // A free slot has nothing to wait for, so it gets an entry without a socket.
    return {net_no_socket, false, false, false, false};
}

void exchange_advance(exchange_slot *slot, std::int64_t now_ms) {
    switch (slot->step) {
    case reading_request:
        read_request(slot, now_ms);
        break;
    case connecting:
        finish_connect(slot, now_ms);
        break;
    case handshaking:
        handshake(slot, now_ms);
        break;
    case sending_request:
        send_request(slot, now_ms);
        break;
    case reading_reply:
        read_reply(slot, now_ms);
        break;
    case sending_reply:
        send_reply(slot, now_ms);
        break;
    case slot_free:
        break;
    }
}

// Starting from now makes a free slot report 0 ms left.
std::int64_t exchange_time_left(const exchange_slot *slot, std::int64_t now_ms) {
    std::int64_t deadline = now_ms;
    switch (slot->step) {
    case reading_request: {
        const std::int64_t whole = slot->accepted_ms + ms(limits::request_deadline_seconds);
        const std::int64_t silence = slot->progress_ms + ms(limits::browser_idle_seconds);
        // The earlier of two limits: the whole request's time since accept and the browser's
        // silence since the last byte.
        deadline = whole < silence ? whole : silence;
        break;
    }
    case connecting:
    case handshaking:
        deadline = slot->step_ms + ms(limits::connect_deadline_seconds);
        break;
    case sending_request:
        deadline = slot->progress_ms + ms(limits::send_stall_seconds);
        break;
    case reading_reply:
        deadline = slot->progress_ms + ms(limits::server_idle_seconds);
        break;
    case sending_reply: {
        // The reply to the browser is bounded both in total and by the time since it last took
        // bytes; the nearer one wins.
        const std::int64_t whole = slot->step_ms + ms(limits::reply_send_deadline_seconds);
        const std::int64_t stall = slot->progress_ms + ms(limits::send_stall_seconds);
        deadline = whole < stall ? whole : stall;
        break;
    }
    case slot_free:
        break;
    }
    // Negative once the deadline has passed, by as many milliseconds as it is overdue.
    return deadline - now_ms;
}

void exchange_check_deadline(exchange_slot *slot, std::int64_t now_ms) {
    // Zero left counts as passed, matching the step's own limit exactly.
    if (slot->step == slot_free || exchange_time_left(slot, now_ms) > 0) {
        return;
    }
    switch (slot->step) {
    case reading_request:
        // Tells the two reading limits apart; a browser that went silent without sending a byte is
        // closed with no console line.
        if (now_ms - slot->accepted_ms >= ms(limits::request_deadline_seconds)) {
            note("Request from browser not complete within 30 seconds", "connection closed");
        } else if (slot->message.receiving.received != 0) {
            note("Request from browser cut short", "connection closed");
        }
        exchange_close(slot);
        break;
    case connecting:
        answer_error(slot, gateway_timeout, "No connection to web server within 10 seconds",
                     "The blog server \"%s\" did not take the connection within 10 seconds.", "",
                     now_ms);
        break;
    case handshaking:
        answer_error(slot, gateway_timeout, "No TLS handshake with web server within 10 seconds",
                     "The blog server \"%s\" did not complete the secure connection within 10 "
                     "seconds.",
                     "", now_ms);
        break;
    case sending_request:
        report_failed_piece(&slot->sending, -1);
        report_send_failure(slot, "server");
        // The browser has had nothing yet, so it still gets a 502 page.
        answer_error(slot, bad_gateway, "Request not delivered",
                     "The blog server \"%s\" did not take the request for 60 seconds.", "", now_ms);
        break;
    case reading_reply:
        answer_error(slot, gateway_timeout, "Reply from server silent for 60 seconds",
                     "The blog server \"%s\" stayed silent for 60 seconds.", "", now_ms);
        break;
    case sending_reply:
        report_failed_piece(&slot->sending, -1);
        report_send_failure(slot, "browser");
        // Part of the reply may already be with the browser, so no page can follow; the connection
        // is just closed.
        exchange_close(slot);
        break;
    case slot_free:
        break;
    }
}

void exchange_close(exchange_slot *slot) {
    stream_close(&slot->browser);
    stream_close(&slot->server);
    // Marking the slot free is what lets a new browser be accepted into it.
    slot->step = slot_free;
}
