// The start secret and the checks of requests for the proxy's own pages.
#include "filterlist/guard.h"

#include "core/settings.h"
#include "core/text.h"
#include "platform/system.h"

#include <cstdio>
#include <cstring>

static char secret_text[start_secret_digits + 1];

int make_start_secret() {
    unsigned char bytes[start_secret_digits / 2];
    if (sys_random_bytes(bytes, sizeof bytes) != 0) {
        return 1;
    }
    write_cursor out = make_cursor(secret_text, start_secret_digits);
    append_hex_pairs(&out, reinterpret_cast<const char *>(bytes), sizeof bytes);
    secret_text[start_secret_digits] = '\0';
    return 0;
}

const char *start_secret_text() {
    // drawn at start-up; a program that edits pages without starting the proxy (a test, a
    // benchmark) gets one here
    if (secret_text[0] == '\0') {
        make_start_secret();
    }
    return secret_text;
}

bool is_start_secret(const char *text, int length) {
    if (length != start_secret_digits || secret_text[0] == '\0') {
        return false;
    }
    // every byte is compared, so that the time taken tells nothing of where they differ
    unsigned difference = 0;
    for (int i = 0; i < start_secret_digits; ++i) {
        difference |= static_cast<unsigned char>(text[i] ^ secret_text[i]);
    }
    return difference == 0;
}

namespace {

// The value of the header line `name` (matched without regard to case), white space around it
// dropped, or nullptr when the request has no such line.
const char *header_value(const http_message *m, const char *name, int *length) {
    const size_t name_length = std::strlen(name);
    for (int i = 1; i < m->message_info.line_count; ++i) {
        const char *line = m->header_lines[i];
        if (std::strlen(line) < name_length || !prefix_match_nocase(line, name)) {
            continue;
        }
        const char *value = line + name_length;
        value += std::strspn(value, " \t");
        int n = static_cast<int>(std::strlen(value));
        while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t')) {
            --n;
        }
        *length = n;
        return value;
    }
    return nullptr;
}

bool value_is(const char *value, int length, const char *expected) {
    return static_cast<size_t>(length) == std::strlen(expected) &&
           std::strncmp(value, expected, static_cast<size_t>(length)) == 0;
}

} // namespace

bool fetch_metadata_allows(const http_message *m) {
    int length = 0;
    const char *dest = header_value(m, "Sec-Fetch-Dest:", &length);
    if (dest != nullptr && !value_is(dest, length, "document")) {
        return false;
    }
    const char *site = header_value(m, "Sec-Fetch-Site:", &length);
    return site == nullptr || value_is(site, length, "same-origin") ||
           value_is(site, length, "none");
}

const char *own_request_path(const char *request_line, const char *method, int *path_length) {
    const size_t method_length = std::strlen(method);
    if (std::strncmp(request_line, method, method_length) != 0 ||
        request_line[method_length] != ' ') {
        return nullptr;
    }
    const char *target = request_line + method_length + 1;
    if (*target != '/') {
        // absolute form: it must name the proxy itself
        char own[limits::proxy_address_size + 8];
        char address[limits::proxy_address_size];
        format_proxy_address(address);
        const int n = static_cast<int>(sizeof own);
        std::snprintf(own, static_cast<size_t>(n), "http://%s/", address);
        const size_t own_length = std::strlen(own) - 1;
        if (std::strncmp(target, own, own_length) != 0 || target[own_length] != '/') {
            return nullptr;
        }
        target += own_length;
    }
    *path_length = static_cast<int>(std::strcspn(target, " "));
    return target;
}
