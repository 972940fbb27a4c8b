// The one reply that the page-edit tests, the reference edits, the fuzz target and the benchmark
// lay out and edit: a message buffer and its record, as one exchange of the proxy holds them.
#pragma once

#include "http/message.h"

extern char message_buffer[limits::message_buffer_size];
extern message_record message_info;
