// Runs one page edit over the body that message_info describes, as the reply pipeline runs it.
#pragma once

#include "core/limits.h"
#include "http/message.h"
#include "reference/reply_buffer.h"

#include <cstring>

// `edit` is one of the pipeline's edits, int (text, length, out, capacity): it reads the body with
// the room from its start to the end of message_buffer, writes into a second buffer, and its
// result goes back where the body lies.
template <typename page_edit>
void edit_body(page_edit edit) {
    static char out[limits::message_buffer_size];
    char *body = message_info.body_start;
    const auto capacity = static_cast<int>(message_buffer + limits::message_buffer_size - body);
    body[message_info.body_length] = '\0';
    const int length = edit(body, message_info.body_length, out, capacity);
    if (length >= 0) {
        std::memcpy(body, out, static_cast<size_t>(length) + 1);
        message_info.body_length = length;
    }
}
