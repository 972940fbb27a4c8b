// The list page: the kill file's settings and entries as the proxy holds them, each entry with a
// button that removes its line from "mivrel.conf"; and the form those buttons (and the Undo button
// of the page that answers an "X") send.
#pragma once

#include "core/text.h"
#include "http/message.h"

// The list page's path, and the path the Remove and Undo forms are sent to.
constexpr char list_page_path[] = "/mivrel/";
constexpr char remove_form_path[] = "/mivrel/remove";

// Answers a GET of the list page: builds it in m's message_buffer and its header in m's
// output_buffer. Changes nothing. Returns the header's length.
int serve_list_page(http_message *m);

// Answers a POST of the Remove form held in m (its body: secret, then one or two line and entry
// pairs): with the start secret and an entry that still stands on that line, removes the lines
// from "mivrel.conf" and from the filter table. Returns the reply header's length.
int serve_remove_form(http_message *m);

// Writes a Remove form for the kill-file lines lines[0, count), whose entries are kinds[i] and
// texts[i]; `label` is the button's text.
void append_remove_form(write_cursor *out, const int *lines, const char *kinds,
                        const char *const *texts, int count, const char *label);
