// The reply pipeline over the page edits.
#include "pagefilter/pipeline.h"

#include "pagefilter/body.h"
#include "pagefilter/comments.h"
#include "pagefilter/embedded.h"
#include "pagefilter/legacy_message.h"
#include "pagefilter/links.h"

#include <cstring>

char message_buffer[limits::message_buffer_size];
message_record message_info;

int run_reply_pipeline(char *body, int body_length, int capacity) {
    // the edits work in message_buffer, which leaves them the room the body has where it lies
    const int offset = limits::message_buffer_size - capacity;
    char *const start = message_buffer + offset;
    std::memmove(start, body, static_cast<size_t>(body_length));
    start[body_length] = '\0';
    message_info.header_length = offset;
    message_info.body_start = start;
    message_info.body_length = body_length;
    message_info.total_length = offset + body_length;
    body_pipeline_start(static_cast<int>(std::strlen(start)));
    rewrite_links();
    remove_embedded_objects();
    filter_comments();
    body_pipeline_stop();
    std::memmove(body, message_info.body_start, static_cast<size_t>(message_info.body_length) + 1);
    message_info.body_start = start;
    return message_info.body_length;
}
