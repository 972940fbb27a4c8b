// Replies the proxy writes itself: the status line's version and the error pages.
#include "http/own_reply.h"

#include "core/text.h"

#include <cstring>

const char *own_reply_version(const char *request_line) {
    // The version is the text after the last space: "GET / HTTP/1.1" gives HTTP/1.1, while
    // "HTTP/2" or a line without a space gives HTTP/1.0.
    const char *last_space = std::strrchr(request_line, ' ');
    const char *version = last_space != nullptr ? last_space + 1 : "";
    if (std::strcmp(version, "HTTP/1.1") == 0) {
        return "HTTP/1.1";
    }
    return "HTTP/1.0";
}

int build_error_reply(http_message *m, const char *version, const char *status, const char *text) {
    // The cursor stops one byte short of the buffer, leaving room for the NUL written after the
    // page.
    write_cursor page = make_cursor(m->message_buffer, limits::message_buffer_size - 1);
    append_text(&page, "<html>\r\n<head>\r\n<title>");
    append_text(&page, status);
    append_text(&page, "</title>\r\n</head>\r\n<body>\r\n<h1>");
    append_text(&page, status);
    append_text(&page, "</h1>\r\n<p>\r\n");
    append_html_escaped(&page, text);
    append_text(&page, "\r\n</body>\r\n</html>\r\n");
    *page.position = '\0';
    // Setting the body's start and length first lets build_own_reply_header write a Content-Length
    // that matches the page.
    m->message_info.body_start = m->message_buffer;
    m->message_info.body_length = static_cast<int>(page.position - m->message_buffer);
    return build_own_reply_header(m, version, status);
}

int build_own_reply_header(http_message *m, const char *version, const char *status) {
    write_cursor out = make_cursor(m->output_buffer, limits::output_buffer_size);
    append_format(&out, "%s %s\r\n", version, status);
    append_text(&out, "Content-Type: text/html\r\n");
    append_format(&out, "Content-Length: %d\r\n", m->message_info.body_length);
    append_text(&out, "Connection: close\r\n\r\n");
    // On overflow the caller gets -1 instead of a length.
    return out.overflow ? -1 : static_cast<int>(out.position - m->output_buffer);
}
