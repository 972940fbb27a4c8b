// The filter command page.
#include "filterlist/command.h"

#include "core/limits.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "filterlist/filter_url.h"
#include "filterlist/guard.h"
#include "filterlist/list_page.h"
#include "http/own_reply.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Both decoded texts live in these fields, so the texts that click_record keeps stay valid after
// list_text returns.
static char decoded_name[limits::decoded_text_size];
static char decoded_link[limits::decoded_text_size];

namespace {

// Used both as the page title and as its heading. The ampersand is written as an entity because
// this is HTML text.
const char title_line[] = "Mivrel: A proxy filter for the Reason Hit &amp; Run blog\r\n";

// Writes text with <, > and the double quote as entities; & stays, since the texts are the blog
// page's own HTML.
void append_escaped(write_cursor *out, const char *text) {
    // Return values are ignored: the cursor's overflow flag makes every later append a no-op, and
    // build_page checks nothing, so an oversized page is simply cut.
    for (const char *p = text; *p != '\0'; ++p) {
        const char *entity = *p == '<'   ? "&lt;"
                             : *p == '>' ? "&gt;"
                             : *p == '"' ? "&quot;"
                                         : nullptr;
        if (entity) {
            append_text(out, entity);
        } else {
            append_bytes(out, p, 1);
        }
    }
}

// Why a text cannot become a kill-file line that reads back the same, or nullptr when it can.
const char *refusal_reason(const decoded_text &t) {
    // The same 64-byte limit that add_filter_entry and the kill-file parser enforce for an entry's
    // text.
    if (t.length > limits::filter_text_max) {
        return "is longer than 64 bytes and cannot be listed";
    }
    for (int i = 0; i < t.length; ++i) {
        // A CR or LF would end the kill-file line early, and a TAB would read back as a space,
        // since the config parser normalises both.
        if (static_cast<unsigned char>(t.text[i]) < 0x20) {
            return "holds a control character and cannot be listed";
        }
    }
    // This expects length to be at least 1, which build_page ensures by listing only non-empty
    // texts. The parser collapses double spaces and drops a trailing one, so such a text would not
    // match its own line when read back.
    if (t.text[0] == ' ' || t.text[t.length - 1] == ' ' || std::strstr(t.text, "  ")) {
        return "begins or ends with a space or holds two in a row, which <code>mivrel.conf</code> "
               "would not keep, and cannot be listed";
    }
    return nullptr;
}

// The lines one click added to the kill file, for the page's Undo button and the console.
struct click_record {
    // At most two: one name and one link per click.
    int count;
    // Kill-file line numbers returned by append_filter_line, used by the Undo form and the console
    // line.
    int lines[2];
    char kinds[2];
    const char *texts[2];
};

void note_listed(click_record *click, char kind, const decoded_text &t, int line) {
    if (line != 0) {
        click->lines[click->count] = line;
        click->kinds[click->count] = kind;
        click->texts[click->count] = t.text;
        ++click->count;
    }
}

// Lists a text that can be listed and is not yet; says how it went, after the text's label.
void list_new_text(write_cursor *out, char kind, const decoded_text &t, click_record *click) {
    // a full table takes no more lines: the file cannot grow past what the table can use
    if (filter_count >= limits::filter_table_size) {
        append_format(out,
                      "was not added: the list holds its %d entries. Entries removed from "
                      "<code>mivrel.conf</code> make room",
                      limits::filter_table_size);
        return;
    }
    // Adds the table entry even when the file write fails, so the author is filtered at once. The
    // check above guarantees the table has room.
    const int line = append_filter_line(kind == name_entry ? "name %s\n" : "link %s\n", t.text);
    add_filter_entry(kind, t.text, t.length, line);
    note_listed(click, kind, t, line);
    append_text(out, line != 0 ? "has been added to <code>mivrel.conf</code>"
                               : "is filtered until the proxy stops, but could not be written to "
                                 "<code>mivrel.conf</code>");
}

// One paragraph about listing a name ('n') or a link ('l').
void list_text(write_cursor *out, char kind, const decoded_text &t, click_record *click) {
    const char *label = kind == name_entry ? "Name" : "Link";
    append_text(out, "<p>\r\n");
    append_text(out, label);
    append_text(out, " \"");
    const char *reason = refusal_reason(t);
    append_escaped(out, t.text);
    append_text(out, "\" ");
    if (reason) {
        append_text(out, reason);
    } else if (find_filter_entry(kind, t.text, t.length) >= 0) {
        append_text(out, "is already listed in <code>mivrel.conf</code>");
    } else {
        list_new_text(out, kind, t, click);
    }
    append_text(out, ".\r\n");
}

// A time-stamped console line naming what one click listed.
void report_listed(const click_record &click) {
    if (click.count == 0) {
        return;
    }
    // Names are listed before links, so when count is 2 the second record is always the link.
    std::printf("%s Listed in mivrel.conf: %s \"%s\"", timestamp_text(),
                click.kinds[0] == name_entry ? "name" : "link", click.texts[0]);
    if (click.count > 1) {
        std::printf(", link \"%s\"", click.texts[1]);
    }
    std::printf(".\n");
}

void build_page(http_message *m, const decoded_text &name, const decoded_text &link) {
    // One byte is held back so that the NUL written after the page always fits.
    write_cursor out = make_cursor(m->message_buffer, limits::message_buffer_size - 1);
    for (const char *line : {"<html>\r\n", "<head>\r\n", "<title>\r\n", title_line, "</title>\r\n",
                             "</head>\r\n", "<body>\r\n", "<h1>\r\n", title_line, "</h1>\r\n"}) {
        append_text(&out, line);
    }
    // Zeroed, so that a click that adds nothing reports nothing and builds no Undo form.
    click_record click{};
    if (name.length != 0) {
        list_text(&out, name_entry, name, &click);
    }
    if (link.length != 0) {
        list_text(&out, link_entry, link, &click);
    }
    report_listed(click);
    if (click.count != 0) {
        append_text(&out, "<p>\r\n");
        // The form is given exactly the lines this click added, and nothing already listed.
        append_remove_form(&out, click.lines, click.kinds, click.texts, click.count, "Undo");
    }
    for (const char *line :
         {"<p>\r\n", "Press the [Back] button to return to Hit &amp; Run.\r\n", "<p>\r\n",
          "Then press the [Refresh] button to reload the discussion.\r\n", "</body>\r\n",
          "</html>\r\n"}) {
        append_text(&out, line);
    }
    *out.position = '\0';
    // The body fills message_buffer from its start, because the header goes into output_buffer
    // separately.
    m->message_info.body_start = m->message_buffer;
    m->message_info.body_length = static_cast<int>(out.position - m->message_buffer);
}

int refuse_command(http_message *m, const char *version) {
    std::printf("%s An \"X\" link that did not come from this proxy's pages since it started was "
                "refused; nothing was listed.\n",
                timestamp_text());
    return build_error_reply(
        m, version, "403 Forbidden",
        "This link did not come from a page this proxy served since it last started, so nothing "
        "was listed. Reload the discussion and click the X again: that will work.");
}

} // namespace

int serve_filter_command(http_message *m) {
    const char *request_line = m->header_lines[0];
    const char *version = own_reply_version(request_line);
    int path_length = 0;
    const char *path = own_request_path(request_line, "GET", &path_length);
    const char *segment_end = nullptr;
    // find_author_segment runs only when the request line is a GET with a path. Otherwise segment
    // stays nullptr and the command is refused.
    const char *segment = path ? find_author_segment(path, path_length, &segment_end) : nullptr;
    decoded_text name{decoded_name, 0};
    decoded_text link{decoded_link, 0};
    // Short-circuit order: Fetch Metadata is checked only after the segment decoded, and any
    // failure lists nothing.
    if (segment == nullptr || !decode_author_segment(segment, segment_end, &name, &link) ||
        !fetch_metadata_allows(m)) {
        return refuse_command(m, version);
    }
    build_page(m, name, link);

    write_cursor out = make_cursor(m->output_buffer, limits::output_buffer_size);
    append_text(&out, version);
    append_text(&out, " 200 OK\r\n");
    append_text(&out, "Content-type: text/html\r\n");
    // The length comes from the body that build_page just measured, so the page must be built
    // before this line.
    append_format(&out, "Content-length: %d\r\n", m->message_info.body_length);
    append_text(&out, "\r\n");
    // Returns -1 when the header did not fit output_buffer. Otherwise it returns the header's byte
    // count, which carries no NUL.
    return out.overflow ? -1 : static_cast<int>(out.position - m->output_buffer);
}
