// The reply that the page-edit tests and tools lay out and edit.
#include "reference/reply_buffer.h"

char message_buffer[limits::message_buffer_size];
message_record message_info;
