// Start-up, the serving loop (one exchange per browser connection) and shutdown.
#include "proxy/proxy.h"

#include "core/settings.h"
#include "core/text.h"
#include "filterlist/config.h"
#include "filterlist/guard.h"
#include "http/server_url.h"
#include "platform/system.h"
#include "platform/tls.h"
#include "proxy/exchange.h"

#include <cstdio>
#include <cstring>

namespace {

net_ipv4_address listen_address;

net_startup_record startup_record;
// Handles are forgotten (set to net_no_socket) once closed: a POSIX descriptor number is reused
// at once, so closing it twice could close another connection.
net_socket listener = net_no_socket;

void close_socket(net_socket *s) {
    net_close(*s);
    *s = net_no_socket;
}

int fail_rc(const char *message) {
    std::printf("%s: rc = %d.\n", message, net_last_error());
    return 1;
}

void fill_address(net_ipv4_address *address, int port) {
    address->family = net_family_ipv4;
    const auto p = static_cast<std::uint16_t>(port & 0xffff);
    const std::uint8_t order[2] = {static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    std::memcpy(&address->port, order, 2);
}

// Reads the "server" value, resolves its host and, for an https server, starts TLS. Only once all
// of that succeeded does it become blog_server and blog_address: a value read again while serving
// that cannot be used leaves the one in use.
int resolve_blog_server() {
    server_url url;
    const char *reason = nullptr;
    if (parse_server_value(proxy_settings.server_name, &url, &reason) != 0) {
        std::printf("Unable to use server \"%s\": %s.\n", proxy_settings.server_name, reason);
        return 1;
    }
    net_ipv4_address address{};
    if (net_resolve(url.host, address.bytes) != 0) {
        std::printf("Unable to resolve server \"%s\": rc = %d.\n", proxy_settings.server_name,
                    net_last_error());
        return 1;
    }
    if (url.https && tls_startup() != 0) {
        std::printf("Unable to start TLS: %s.\n", tls_failure_text(nullptr));
        return 1;
    }
    fill_address(&address, url.port);
    blog_server = url;
    blog_address = address;
    char dotted[16];
    net_dotted(blog_address.bytes, dotted);
    std::printf("Server \"%s\" resolves to \"%s\"\n\n", proxy_settings.server_name, dotted);
    return 0;
}

int open_listener() {
    listener = net_stream_socket();
    if (listener == net_no_socket) {
        return fail_rc("Unable to create socket");
    }
    if (net_resolve(proxy_settings.listen_host, listen_address.bytes) != 0) {
        std::printf("Unable to resolve hostname \"%s\": rc = %d.\n", proxy_settings.listen_host,
                    net_last_error());
        return 1;
    }
    fill_address(&listen_address, proxy_settings.listen_port);
    char dotted[16];
    net_dotted(listen_address.bytes, dotted);
    std::printf("Hostname \"%s\" resolves to \"%s\"\n\n", proxy_settings.listen_host, dotted);
    if (net_bind(listener, &listen_address) != 0) {
        return fail_rc("Unable to bind address to socket");
    }
    if (net_listen(listener, limits::listen_backlog) != 0) {
        return fail_rc("Unable to listen to socket");
    }
    if (net_set_nonblocking(listener) != 0) {
        return fail_rc("Unable to listen to socket");
    }
    return 0;
}

int start_up() {
    std::printf("Mivrel v1.4 2008-10-28\n\n");
    if (net_startup(0x0101, &startup_record) != 0) {
        return fail_rc("Unable to start socket service");
    }
    std::snprintf(proxy_settings.server_name, sizeof proxy_settings.server_name, "%s", blog_host);
    net_host_name(proxy_settings.listen_host, sizeof proxy_settings.listen_host);
    proxy_settings.listen_port = 4004;
    filter_count = 0;
    load_config();
    echo_config();
    if (make_start_secret() != 0) {
        std::printf("Unable to draw a secret from the system's random source: rc = %d.\n",
                    sys_last_error());
        return 1;
    }
    if (resolve_blog_server() != 0) {
        return 1;
    }
    return open_listener();
}

exchange_slot slots[limits::parallel_exchanges];
// The error of the accepts that fail for a passing reason, while they do; 0 otherwise.
int accept_failing_with;

// After the kill file was read again: a new server is resolved and used (an unresolvable one
// leaves the old); a new host or port waits for the next start, since the listener stays.
void apply_reloaded_settings(const proxy_settings_record &before) {
    if (std::strcmp(before.server_name, proxy_settings.server_name) != 0 &&
        resolve_blog_server() != 0) {
        std::printf("%s The server stays \"%s\".\n", timestamp_text(), before.server_name);
        std::memcpy(proxy_settings.server_name, before.server_name, sizeof before.server_name);
    }
    if (std::strcmp(before.listen_host, proxy_settings.listen_host) != 0 ||
        before.listen_port != proxy_settings.listen_port) {
        std::printf("%s The new host and port take effect at the next start; until then the proxy "
                    "stays at %s:%d.\n",
                    timestamp_text(), before.listen_host, before.listen_port);
        std::memcpy(proxy_settings.listen_host, before.listen_host, sizeof before.listen_host);
        proxy_settings.listen_port = before.listen_port;
    }
}

// Reads the kill file again if it changed on disk, before an exchange starts.
void follow_kill_file() {
    const proxy_settings_record before = proxy_settings;
    if (reload_config_if_changed() == config_reloaded) {
        apply_reloaded_settings(before);
    }
}

exchange_slot *free_slot() {
    for (exchange_slot &slot : slots) {
        if (slot.step == slot_free) {
            return &slot;
        }
    }
    return nullptr;
}

// Accepts waiting browsers while a slot is free. 1 on a failure that ends the proxy; an accept
// that fails for a passing reason pauses accepting until *paused_until_ms.
int accept_browsers(std::int64_t now_ms, std::int64_t *paused_until_ms) {
    for (exchange_slot *slot = free_slot(); slot != nullptr; slot = free_slot()) {
        net_socket browser = net_accept(listener);
        if (browser != net_no_socket) {
            follow_kill_file();
        }
        if (browser == net_no_socket) {
            const int code = net_last_error();
            const net_error_class kind = net_error_kind(code);
            if (kind == net_error_would_block) {
                return 0;
            }
            // a passing shortage is said once, not at every retry while it lasts
            if (kind == net_error_lasting || code != accept_failing_with) {
                std::printf("Unable to accept connection: rc = %d.\n", code);
            }
            if (kind == net_error_lasting) {
                return 1;
            }
            accept_failing_with = code;
            *paused_until_ms = now_ms + limits::accept_pause_ms;
            return 0;
        }
        accept_failing_with = 0;
        net_set_nonblocking(browser);
        // larger buffers only save waiting: the exchange works with whatever the system grants
        net_set_buffers(browser, 0, limits::socket_buffer_size);
        exchange_start(slot, browser, now_ms);
        exchange_advance(slot, now_ms); // the request may be there already
    }
    return 0;
}

// Milliseconds to wait for sockets: until the nearest deadline of a slot, or the end of a pause in
// accepting; -1 (no limit) when there is neither. A deadline already passed gives 0.
int wait_timeout(std::int64_t now_ms, std::int64_t paused_until_ms, bool listening) {
    bool limited = false;
    std::int64_t timeout = 0;
    auto consider = [&](std::int64_t left) {
        if (!limited || left < timeout) {
            timeout = left;
            limited = true;
        }
    };
    if (!listening && free_slot() != nullptr) {
        consider(paused_until_ms - now_ms);
    }
    for (const exchange_slot &slot : slots) {
        if (slot.step != slot_free) {
            consider(exchange_time_left(&slot, now_ms));
        }
    }
    if (!limited) {
        return -1;
    }
    // no wait longer than an int holds
    return static_cast<int>(timeout < 0 ? 0 : (timeout < 86400000 ? timeout : 86400000));
}

// The serving loop: waits for the listener and every exchange's socket, moves each ready exchange
// on, ends those past their deadlines and accepts browsers while a slot is free. Returns 1 on a
// failure that ends the proxy.
int serve() {
    std::int64_t paused_until_ms = 0;
    net_wait_entry entries[limits::parallel_exchanges + 1];
    exchange_slot *owners[limits::parallel_exchanges + 1];
    for (;;) {
        std::int64_t now = sys_now_ms();
        int count = 0;
        const bool listening = free_slot() != nullptr && now >= paused_until_ms;
        if (listening) {
            owners[count] = nullptr;
            entries[count++] = {listener, true, false, false, false};
        }
        for (exchange_slot &slot : slots) {
            if (slot.step != slot_free) {
                owners[count] = &slot;
                entries[count++] = exchange_wait_entry(&slot);
            }
        }
        if (net_wait(entries, count, wait_timeout(now, paused_until_ms, listening)) < 0) {
            return fail_rc("Unable to wait for connections");
        }
        now = sys_now_ms();
        for (int i = 0; i < count; ++i) {
            if (owners[i] != nullptr && (entries[i].readable || entries[i].writable)) {
                exchange_advance(owners[i], now);
            }
        }
        for (exchange_slot &slot : slots) {
            exchange_check_deadline(&slot, now);
        }
        if (listening && entries[0].readable && accept_browsers(now, &paused_until_ms) != 0) {
            return 1;
        }
    }
}

void shut_down() {
    for (exchange_slot &slot : slots) {
        if (slot.step != slot_free) {
            exchange_close(&slot);
        }
    }
    close_socket(&listener);
    tls_cleanup();
    if (startup_record.version != 0) {
        net_cleanup();
    }
}

} // namespace

int run_proxy() {
    sys_console_setup();
    int status = start_up() != 0 || serve() != 0 ? 1 : 0;
    shut_down();
    return status;
}
