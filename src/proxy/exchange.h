// One exchange: a browser's request, at most one request to the blog server and its reply, one
// reply to the browser. Each exchange in flight lives in a slot of its own and moves on whenever
// one of its sockets is ready; nothing in it waits.
#pragma once

#include "http/message.h"
#include "platform/stream.h"

#include <cstdint>

enum exchange_step {
    slot_free,
    reading_request, // from the browser
    connecting,      // to the blog server
    handshaking,     // TLS with the blog server, within the connect's deadline
    sending_request, // to the blog server
    reading_reply,   // from the blog server
    sending_reply,   // to the browser
};

struct exchange_slot {
    exchange_step step;
    net_stream browser; // always plain
    net_stream server;  // TLS when the blog server is reached over https
    http_message message;
    send_state sending;
    std::int64_t accepted_ms;  // when the browser was accepted: the request's deadline
    std::int64_t step_ms;      // when the step began: the connect's and the reply's deadlines
    std::int64_t progress_ms;  // when bytes last moved: the silence and stall limits
    bool head;                 // the request was a HEAD: its reply ends with its header
    const char *reply_version; // the status line's version for the proxy's own replies
};

// The blog server's address, resolved at start-up.
extern net_ipv4_address blog_address;

// Starts an exchange in a free slot for a browser connection just accepted.
void exchange_start(exchange_slot *slot, net_socket browser, std::int64_t now_ms);
// The socket the slot waits for and how, for net_wait.
net_wait_entry exchange_wait_entry(const exchange_slot *slot);
// Moves the exchange on after its socket became ready.
void exchange_advance(exchange_slot *slot, std::int64_t now_ms);
// Milliseconds from now until the slot's next deadline.
std::int64_t exchange_time_left(const exchange_slot *slot, std::int64_t now_ms);
// Ends the step whose deadline has passed, as its failure.
void exchange_check_deadline(exchange_slot *slot, std::int64_t now_ms);
// Closes the slot's sockets and frees it.
void exchange_close(exchange_slot *slot);
