// Which requests the proxy answers itself.
#include "filterlist/own_pages.h"

#include "filterlist/command.h"
#include "filterlist/filter_url.h"
#include "filterlist/guard.h"
#include "filterlist/list_page.h"

#include <cstring>

namespace {

// True only for an exact match: the path's length must equal the expected text's length, so
// "/mivrel/remove" or "/mivrel/x" never counts as the list page.
bool path_is(const char *path, int length, const char *expected) {
    return static_cast<size_t>(length) == std::strlen(expected) &&
           std::strncmp(path, expected, static_cast<size_t>(length)) == 0;
}

} // namespace

int serve_own_page(http_message *m) {
    const char *request_line = m->header_lines[0];
    int length = 0;
    const char *path = own_request_path(request_line, "GET", &length);
    if (path != nullptr) {
        // The filter command is matched as a prefix (sizeof minus its NUL), so anything written
        // after filter_path still reaches it, while the list page and the Remove form need their
        // whole path.
        if (std::strncmp(path, filter_path, sizeof filter_path - 1) == 0) {
            return serve_filter_command(m);
        }
        if (path_is(path, length, list_page_path)) {
            return serve_list_page(m);
        }
        return not_own_page;
    }
    path = own_request_path(request_line, "POST", &length);
    if (path != nullptr && path_is(path, length, remove_form_path)) {
        return serve_remove_form(m);
    }
    return not_own_page;
}
