// Rebuilding request headers for the blog server and reply headers for the browser.
#include "http/headers.h"

#include "core/settings.h"
#include "core/text.h"
#include "http/message.h"
#include "http/server_url.h"

#include <cstdio>
#include <cstring>

static int finish_header(const http_message *m, const write_cursor *out) {
    return out->overflow ? -1 : static_cast<int>(out->position - m->output_buffer);
}

// Lines that say where a message's body ends.
static bool is_framing_line(const char *line) {
    return prefix_match_nocase(line, "Content-Length: ") ||
           prefix_match_nocase(line, "Transfer-Encoding: chunked");
}

// Request lines the blog server must not see: persistent-connection lines (the proxy makes one
// request per connection), compression (bodies are edited as text) and conditional requests
// (the reply depends on the filter list, so a "304 Not Modified" could show a stale page).
static bool is_dropped_request_line(const char *line) {
    static const char *const dropped[] = {"Keep-Alive: ", "Connection: ", "Accept-Encoding: ",
                                          "If-Modified-Since: ", "If-None-Match: "};
    for (const char *name : dropped) {
        if (prefix_match(line, name)) {
            return true;
        }
    }
    return false;
}

static void write_referer(write_cursor *out, const char *line) {
    const char *scheme_end = std::strstr(line, "//");
    const char *path = scheme_end ? std::strchr(scheme_end + 2, '/') : nullptr;
    if (path == nullptr) {
        append_text(out, line);
        return;
    }
    append_text(out, blog_server.https ? "Referer: https://" : "Referer: http://");
    append_text(out, blog_server.authority);
    append_text(out, path);
}

int rewrite_request_header(http_message *m) {
    write_cursor out = make_cursor(m->output_buffer, limits::output_buffer_size);
    bool framed = false;
    for (int i = 0; i < m->message_info.line_count; ++i) {
        const char *line = m->header_lines[i];
        if (i == m->message_info.line_count - 1) {
            append_text(&out, "Connection: close\r\n");
        }
        if (is_dropped_request_line(line)) {
            continue;
        }
        if (is_framing_line(line)) {
            // one length line, the length of the body forwarded: a chunked body goes de-chunked,
            // and a length line beside a chunked one, or repeating another, is dropped
            if (framed) {
                continue;
            }
            framed = true;
            if (received_chunked(m)) {
                append_format(&out, "Content-Length: %d", m->message_info.body_length);
            } else {
                append_text(&out, line);
            }
        } else if (prefix_match(line, "Host: ")) {
            append_text(&out, "Host: ");
            append_text(&out, blog_server.authority);
        } else if (prefix_match(line, "Referer: ")) {
            write_referer(&out, line);
        } else {
            append_text(&out, line);
        }
        append_text(&out, "\r\n");
    }
    return finish_header(m, &out);
}

// Writes a line that names the blog with the proxy's address in place of the host's first
// occurrence. From an https blog, "https://" before it becomes "http://": the browser speaks plain
// HTTP to the proxy.
static void write_blog_line(write_cursor *out, const char *line, const char *host, int host_length,
                            const char *proxy_address) {
    const int scheme_length = 8; // "https://"
    const char *cut = host;
    if (blog_server.https && host - line >= scheme_length &&
        std::strncmp(host - scheme_length, "https://", scheme_length) == 0) {
        cut = host - scheme_length;
    }
    append_bytes(out, line, static_cast<int>(cut - line));
    if (cut != host) {
        append_text(out, "http://");
    }
    append_text(out, proxy_address);
    append_text(out, host + host_length);
}

int rewrite_reply_header(http_message *m) {
    char proxy_address[limits::proxy_address_size];
    format_proxy_address(proxy_address);
    const int host_length = static_cast<int>(std::strlen(blog_host));
    write_cursor out = make_cursor(m->output_buffer, limits::output_buffer_size);
    for (int i = 0; i < m->message_info.line_count; ++i) {
        const char *line = m->header_lines[i];
        if (is_framing_line(line)) {
            append_format(&out, "Content-Length: %d\r\n", m->message_info.body_length);
            continue;
        }
        const char *host = find_text(line, line + std::strlen(line), blog_host, host_length);
        if (host != nullptr) {
            write_blog_line(&out, line, host, host_length, proxy_address);
        } else {
            append_text(&out, line);
        }
        append_text(&out, "\r\n");
    }
    return finish_header(m, &out);
}

bool find_https_redirect(const http_message *m, char authority[limits::host_name_size]) {
    static const char location[] = "Location: https://";
    const size_t prefix_length = sizeof location - 1;
    const size_t host_length = std::strlen(blog_host);
    for (int i = 0; i < m->message_info.line_count; ++i) {
        const char *line = m->header_lines[i];
        if (std::strlen(line) < prefix_length || prefix_match_nocase(line, location) == 0) {
            continue;
        }
        const char *name = line + prefix_length;
        if (std::strncmp(name, blog_host, host_length) != 0) {
            continue;
        }
        // the blog's host, and a port if one follows; the path is the browser's
        const char *after = name + host_length;
        const size_t port_length = *after == ':' ? 1 + std::strspn(after + 1, "0123456789") : 0;
        if (after[port_length] != '\0' && after[port_length] != '/') {
            continue;
        }
        std::snprintf(authority, limits::host_name_size, "%.*s",
                      static_cast<int>(host_length + port_length), name);
        return true;
    }
    return false;
}
