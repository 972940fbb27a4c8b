// The pages the proxy answers itself instead of the blog: the "X" link's command page, the list
// page and its Remove form. Every other request goes to the blog.
#pragma once

#include "http/message.h"

constexpr int not_own_page = -2;

// When the request in m asks for one of the proxy's own pages, answers it (the page in m's
// message_buffer, the header in its output_buffer) and returns the header's length; else
// not_own_page, with m untouched.
int serve_own_page(http_message *m);
