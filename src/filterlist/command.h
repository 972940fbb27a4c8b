// The filter command page: lists the author carried by a filter_url and confirms it.
#pragma once

#include "http/message.h"

// Answers the filter command held in m (a GET of a path that begins with filter_path) without
// contacting the blog server. With the start secret in its segment, and no Fetch Metadata line
// against it, lists the decoded name and link (in filter_table and in "mivrel.conf") and builds the
// confirmation page, with an Undo button for the lines it added; otherwise lists nothing and
// builds a "403 Forbidden" page. The page goes into m's message_buffer, its header into m's
// output_buffer. Returns the header's length.
int serve_filter_command(http_message *m);
