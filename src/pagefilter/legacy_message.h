// The one body the page edits work on, until they take it as an argument.
#pragma once

#include "http/message.h"

extern char message_buffer[limits::message_buffer_size];
extern message_record message_info;
