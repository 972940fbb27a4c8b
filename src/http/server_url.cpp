// Reading the "server" setting's value: scheme, host name and port.
#include "http/server_url.h"

#include "core/text.h"

#include <cstdio>
#include <cstring>

// The parsed "server" setting; the header rewriting reads its scheme and authority.
server_url blog_server;

namespace {

constexpr int http_port = 80;
constexpr int https_port = 443;

// Text longer than host_name_size - 1 characters is cut, and snprintf always ends the field with a
// NUL.
void copy_field(char field[limits::host_name_size], const char *text, size_t length) {
    const int shown =
        length < limits::host_name_size ? static_cast<int>(length) : limits::host_name_size - 1;
    std::snprintf(field, limits::host_name_size, "%.*s", shown, text);
}

// The port written as `count` digits at `digits`, or 0 when they are no port from 1 to 65535.
int read_port(const char *digits, size_t count) {
    // More than 5 digits is rejected before reading, so 0, 65536 or a long digit run all yield 0.
    if (count == 0 || count > 5) {
        return 0;
    }
    long long number = read_decimal(digits);
    return number >= 1 && number <= 65535 ? static_cast<int>(number) : 0;
}

// The rule for values without a scheme: ":PORT" at the very end is split off when it is a port,
// anything else stays part of the host name.
void read_without_scheme(const char *value, server_url *url) {
    url->https = false;
    copy_field(url->authority, value, std::strlen(value));
    copy_field(url->host, value, std::strlen(value));
    url->port = http_port;
    // The last colon is tried: "blog.example:8080" gives host "blog.example" and port 8080, while
    // "a:b:99999" keeps the whole text as host with port 80; authority stays the whole value
    // either way.
    char *colon = std::strrchr(url->host, ':');
    if (colon == nullptr) {
        return;
    }
    const size_t count = std::strspn(colon + 1, "0123456789");
    const int port = colon[1 + count] == '\0' ? read_port(colon + 1, count) : 0;
    if (port != 0) {
        *colon = '\0';
        url->port = port;
    }
}

bool is_host_name(const char *name, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

// NAME[:PORT][/] after the scheme; the reason in words when it is not that.
const char *read_after_scheme(const char *rest, server_url *url) {
    // The name runs to the first colon or slash.
    const size_t name_length = std::strcspn(rest, ":/");
    const char *after = rest + name_length;
    if (name_length == 0) {
        return "no host name after the scheme";
    }
    if (!is_host_name(rest, name_length)) {
        return "a host name holds only letters, digits, dots, hyphens and underscores";
    }
    if (*after == ':') {
        const size_t count = std::strspn(after + 1, "0123456789");
        url->port = read_port(after + 1, count);
        after += 1 + count;
        if (url->port == 0 || (*after != '\0' && *after != '/')) {
            return "the port must be a number from 1 to 65535";
        }
    }
    const size_t authority_length = static_cast<size_t>(after - rest);
    // One trailing slash is allowed; anything longer is a path.
    if (*after == '/' && after[1] == '\0') {
        ++after;
    }
    if (*after != '\0') {
        return "a path after the host name (the proxy asks the server for the browser's paths)";
    }
    // Host and authority are written only on success, the authority with its port, as in
    // "name:8080".
    copy_field(url->host, rest, name_length);
    copy_field(url->authority, rest, authority_length);
    return nullptr;
}

bool scheme_is(const char *value, size_t length, const char *scheme) {
    // The scheme must have exactly that length and match without case: "HTTPS" counts, "httpsx"
    // does not.
    return length == std::strlen(scheme) && prefix_match_nocase(value, scheme) == 1;
}

} // namespace

// Returns 0 when the value was read, 1 with the reason set; a value without "://" is always
// accepted.
int parse_server_value(const char *value, server_url *url, const char **reason) {
    const char *separator = std::strstr(value, "://");
    if (separator == nullptr) {
        read_without_scheme(value, url);
        return 0;
    }
    const auto scheme_length = static_cast<size_t>(separator - value);
    url->https = scheme_is(value, scheme_length, "https");
    if (!url->https && !scheme_is(value, scheme_length, "http")) {
        *reason = "an unknown scheme: write https://NAME, http://NAME or the name alone";
        return 1;
    }
    url->port = url->https ? https_port : http_port;
    *reason = read_after_scheme(separator + 3, url);
    return *reason == nullptr ? 0 : 1;
}
