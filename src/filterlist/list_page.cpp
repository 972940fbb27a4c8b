// The list page and the Remove form.
#include "filterlist/list_page.h"

#include "core/limits.h"
#include "core/settings.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "filterlist/guard.h"
#include "http/own_reply.h"

#include <cstdio>
#include <cstring>

namespace {

// Both the list page and every answer_with page begin with this head and end with page_tail.
const char page_head[] = "<html>\r\n<head>\r\n<title>Mivrel: the kill file</title>\r\n</head>\r\n"
                         "<body>\r\n";
const char page_tail[] = "</body>\r\n</html>\r\n";

// keyword is the short word used for a kind in console lines and in the Removed message.
struct kind_section {
    char kind;
    const char *heading;
    const char *keyword;
};

// The list page shows its sections in this order.
constexpr kind_section sections[] = {{name_entry, "Names", "name"},
                                     {link_entry, "Links", "link"},
                                     {content_entry, "Words and phrases", "cont"},
                                     {url_entry, "URL fragments", "xurl"}};

// Any kind not in sections gets "?".
const char *keyword_of(char kind) {
    for (const kind_section &s : sections) {
        if (s.kind == kind) {
            return s.keyword;
        }
    }
    return "?";
}

// The whole table is walked once per section, so rows are grouped by kind but keep their table
// order within it. Only rows with a kill-file line (line > 0) get a Remove form, since removal
// works by line number.
void append_section(write_cursor *out, const kind_section &section) {
    append_format(out, "<h2>%s</h2>\r\n<ul>\r\n", section.heading);
    int shown = 0;
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.kind != section.kind) {
            continue;
        }
        ++shown;
        append_text(out, "<li><code>");
        append_html_escaped(out, e.text);
        append_text(out, "</code>\r\n");
        if (e.line > 0) {
            const char *text = e.text;
            // A single row is passed as one-element arrays taken by address.
            append_remove_form(out, &e.line, &e.kind, &text, 1, "Remove");
        }
        append_text(out, "</li>\r\n");
    }
    if (shown == 0) {
        append_text(out, "<li>none</li>\r\n");
    }
    append_text(out, "</ul>\r\n");
}

// A page of a heading and one paragraph, `text` escaped, with a link back to the list.
int answer_with(http_message *m, const char *status, const char *heading, const char *text) {
    // The body is built in message_buffer, with one byte held back so the NUL after it always
    // fits, and its start and length are recorded for build_own_reply_header.
    const char *version = own_reply_version(m->header_lines[0]);
    write_cursor out = make_cursor(m->message_buffer, limits::message_buffer_size - 1);
    append_text(&out, page_head);
    append_format(&out, "<h1>%s</h1>\r\n<p>\r\n", heading);
    append_html_escaped(&out, text);
    append_format(&out, "\r\n<p>\r\n<a href=\"%s\">The list</a>\r\n", list_page_path);
    append_text(&out, page_tail);
    *out.position = '\0';
    m->message_info.body_start = m->message_buffer;
    m->message_info.body_length = static_cast<int>(out.position - m->message_buffer);
    return build_own_reply_header(m, version, status);
}

// One field of a form body: the value after "name=" up to the next "&", from *at on; *at moves
// past it. nullptr when the next field is not `name`.
const char *next_field(const char **at, const char *end, const char *name, int *length) {
    // More than n bytes must remain, so reading (*at)[n] stays inside the body. For
    // "line=7&entry=n41", name "line" gives value "7", length 1, and *at moves to "entry=n41".
    const size_t n = std::strlen(name);
    if (static_cast<size_t>(end - *at) <= n || std::strncmp(*at, name, n) != 0 || (*at)[n] != '=') {
        return nullptr;
    }
    const char *value = *at + n + 1;
    // With no "&", the value runs to `end` and *at stops there, which serve_remove_form takes as
    // the whole body being read.
    const char *stop = find_byte(value, end, '&');
    if (stop == nullptr) {
        stop = end;
    }
    *length = static_cast<int>(stop - value);
    *at = stop < end ? stop + 1 : end;
    return value;
}

// One entry named by the form, decoded from its hidden line and entry fields.
struct removal {
    int line;
    char kind;
    char text[limits::filter_text_max + 1];
};

// Reads "line=N&entry=KHEX"; false when the fields are not there or not well formed.
bool read_removal(const char **at, const char *end, removal *r) {
    int length = 0;
    const char *line = next_field(at, end, "line", &length);
    // One to nine digits always fit an int; the leading digits must cover the whole value.
    if (line == nullptr || length < 1 || length > 9 ||
        static_cast<int>(std::strspn(line, "0123456789")) < length) {
        return false;
    }
    r->line = static_cast<int>(read_decimal(line));
    const char *entry = next_field(at, end, "entry", &length);
    // The value is the kind byte and then at least one hex pair, so its length is odd and at least
    // 3, and the decoded text must fit a row.
    if (entry == nullptr || length < 3 || length % 2 == 0 ||
        (length - 1) / 2 > limits::filter_text_max) {
        return false;
    }
    r->kind = entry[0];
    int n = 0;
    for (int i = 1; i < length; i += 2, ++n) {
        const int high = hex_digit_value(entry[i]);
        const int low = hex_digit_value(entry[i + 1]);
        // A "00" pair is refused, so the text never holds a zero byte and strcmp in still_listed
        // sees all of it. Example: "n41" gives kind 'n' and text "A".
        if (high < 0 || low < 0 || (high == 0 && low == 0)) {
            return false;
        }
        r->text[n] = static_cast<char>(high * 16 + low);
    }
    r->text[n] = '\0';
    return true;
}

// Whether the removal names an entry the proxy holds, on the line it came from.
bool still_listed(const removal &r) {
    // Line, kind and text must all match one row, so a form shown before the file was edited and
    // read again is refused when its line numbers now point elsewhere.
    for (int i = 0; i < filter_count; ++i) {
        const filter_entry &e = filter_table[i];
        if (e.line == r.line && e.kind == r.kind && std::strcmp(e.text, r.text) == 0) {
            return true;
        }
    }
    return false;
}

int remove_listed(http_message *m, const removal *removals, int count) {
    int lines[limits::removed_lines_max];
    // Every removal is checked before anything is removed, so one stale entry stops the whole set
    // with 409.
    for (int i = 0; i < count; ++i) {
        if (!still_listed(removals[i])) {
            return answer_with(m, "409 Conflict", "Nothing was removed",
                               "The list changed since this page was shown. Reload the list and "
                               "try again.");
        }
        lines[i] = removals[i].line;
    }
    char failure[256];
    // On failure the kill file stays as it was, and the reason goes both to the console and to the
    // page.
    if (remove_config_lines(lines, count, failure, sizeof failure) != 0) {
        std::printf("%s Removing from mivrel.conf failed: %s.\n", timestamp_text(), failure);
        char text[320];
        std::snprintf(text, sizeof text, "Nothing was removed: %s.", failure);
        return answer_with(m, "500 Internal Server Error", "Nothing was removed", text);
    }
    // Each snprintf is bounded by the space left, so a long list of removals is cut at the
    // buffer's end.
    char text[2 * (limits::filter_text_max + 16) + 96] = "Removed from mivrel.conf:";
    for (int i = 0; i < count; ++i) {
        const removal &r = removals[i];
        std::printf("%s Removed from mivrel.conf: %s \"%s\" (line %d).\n", timestamp_text(),
                    keyword_of(r.kind), r.text, r.line);
        const size_t used = std::strlen(text);
        // A comma goes before every item after the first, e.g. `Removed from mivrel.conf: name
        // "A", link "B"`.
        std::snprintf(text + used, sizeof text - used, "%s %s \"%s\"", i ? "," : "",
                      keyword_of(r.kind), r.text);
    }
    const size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, "%s",
                  ". Reload the discussion to see the comments it hid.");
    return answer_with(m, "200 OK", "Removed", text);
}

} // namespace

// Writes the secret first and then a line and entry pair for each text, in the order
// serve_remove_form and read_removal read them back. The entry value is the kind byte followed by
// the text as hex pairs, so a posted form body holds only digits, hex digits, the kind byte and
// "&" and "=".
void append_remove_form(write_cursor *out, const int *lines, const char *kinds,
                        const char *const *texts, int count, const char *label) {
    append_format(out, "<form method=\"post\" action=\"%s\">\r\n", remove_form_path);
    append_format(out, "<input type=\"hidden\" name=\"secret\" value=\"%s\">\r\n",
                  start_secret_text());
    for (int i = 0; i < count; ++i) {
        append_format(out, "<input type=\"hidden\" name=\"line\" value=\"%d\">\r\n", lines[i]);
        append_format(out, "<input type=\"hidden\" name=\"entry\" value=\"%c", kinds[i]);
        append_hex_pairs(out, texts[i], static_cast<int>(std::strlen(texts[i])));
        append_text(out, "\">\r\n");
    }
    append_format(out, "<button type=\"submit\">%s</button>\r\n</form>\r\n", label);
}

// The server name and listen host are escaped because they come from the settings, which the kill
// file sets.
int serve_list_page(http_message *m) {
    const char *version = own_reply_version(m->header_lines[0]);
    write_cursor out = make_cursor(m->message_buffer, limits::message_buffer_size - 1);
    append_text(&out, page_head);
    append_text(&out, "<h1>The kill file, mivrel.conf</h1>\r\n<p>\r\nServer: <code>");
    append_html_escaped(&out, proxy_settings.server_name);
    append_text(&out, "</code>, host: <code>");
    append_html_escaped(&out, proxy_settings.listen_host);
    append_format(&out, "</code>, port: <code>%d</code>\r\n", proxy_settings.listen_port);
    for (const kind_section &section : sections) {
        append_section(&out, section);
    }
    append_format(&out,
                  "<p>\r\nThe list holds %d of its %d entries. Edits to mivrel.conf take effect "
                  "on the next page, without a restart.\r\n",
                  filter_count, limits::filter_table_size);
    append_text(&out, page_tail);
    *out.position = '\0';
    m->message_info.body_start = m->message_buffer;
    m->message_info.body_length = static_cast<int>(out.position - m->message_buffer);
    return build_own_reply_header(m, version, "200 OK");
}

// The secret must be the first field, since next_field only looks at the field at `at`. A missing
// or wrong secret, or Fetch Metadata naming another site or a non-document request, gets 403
// before anything is decoded.
int serve_remove_form(http_message *m) {
    const char *at = m->message_info.body_start;
    const char *end = at + m->message_info.body_length;
    int length = 0;
    const char *secret = next_field(&at, end, "secret", &length);
    if (secret == nullptr || !is_start_secret(secret, length) || !fetch_metadata_allows(m)) {
        return answer_with(m, "403 Forbidden", "Nothing was removed",
                           "This form did not come from a page this proxy served since it last "
                           "started. Reload the list and try again.");
    }
    removal removals[limits::removed_lines_max];
    int count = 0;
    // At most removed_lines_max entries are read, which is the size of the lines array in
    // remove_listed.
    while (count < limits::removed_lines_max && at < end &&
           read_removal(&at, end, &removals[count])) {
        ++count;
    }
    // No entry read, or bytes left after the last one read (a malformed field or more than
    // removed_lines_max entries), gets 400 and nothing is removed.
    if (count == 0 || at != end) {
        return answer_with(m, "400 Bad Request", "Nothing was removed",
                           "The form did not say which entry to remove.");
    }
    return remove_listed(m, removals, count);
}
