#!/usr/bin/env python3
"""Serves discussion pages through the proxy with a heap-call counter preloaded and checks that the
serving loop allocates nothing after start-up, with one exchange at a time and then with every
slot busy, and that the proxy's peak resident memory stays within 8 MiB one exchange at a time and
within the slots' buffers when all are busy.

Usage: check_alloc.py PROXY_BINARY COUNTER_LIBRARY GEN_PAGES_SCRIPT [--https resumed|full]

A local web server on a free loopback port stands in for the blog. The proxy writes the counts of
heap calls at every accept() that returns a connection; the counts at the first accept (start-up
done, the time zone read) and at the last one must be equal.

With --https the web server answers over TLS, with certificates that tests/e2e/tls_certs.py makes
(the openssl command), letting the proxy resume its sessions or not. OpenSSL allocates for every
exchange; the check is then that the exchanges release all they allocated (from the third page
on, and with every slot busy), and the figures per exchange are reported. The memory limits are
not applied: OpenSSL's libraries and state take about 3.5 MiB more.
"""
import http.server
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

REQUESTS = 12
PEAK_LIMIT_KIB = 8 * 1024
SLOTS = 6
# every slot's message buffers (2 MiB and 136 KiB) in use, and the 8 MiB of one at a time
ALL_SLOTS_LIMIT_KIB = PEAK_LIMIT_KIB + SLOTS * (2048 + 136)
HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fetch(port, path):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                return data
            data += chunk


def wait_for_port(port, proc, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("proxy exited at start (status %s)" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("proxy did not listen on port %d" % port)


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]


def read_counts(log_name):
    """Per accept: allocations, releases and bytes asked for, each counted since start."""
    with open(log_name) as f:
        return [tuple(int(x) for x in l.split()[1:4]) for l in f if l.startswith("accept")]


def tls_context(work, kind):
    """The web server's TLS context for localhost, and the authority's file for SSL_CERT_FILE."""
    sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
    import tls_certs
    certs = tls_certs.make_certificates(os.path.join(work, "certs"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certs["good"], certs["key"])
    if kind == "full":
        context.num_tickets = 0  # TLS 1.3 resumes only from tickets
        context.options |= ssl.OP_NO_TICKET
    return context, certs["ca"]


def in_use(entry):
    return entry[0] - entry[1]


def report_https(kind, counts, all_counts):
    """The heap calls per https exchange, from the third page on: the first page makes the first
    handshake and the second the first resumption, where OpenSSL sets up once what they need.
    True when those exchanges, or those with every slot busy, kept heap blocks."""
    base, last = counts[3], counts[-1]
    pages = len(counts) - 4
    print("over https, %s handshakes, per page after the second: %.0f allocations, %.0f releases, "
          "%.0f KiB asked for" % (kind, (last[0] - base[0]) / pages, (last[1] - base[1]) / pages,
                                  (last[2] - base[2]) / pages / 1024))
    kept, kept_all = in_use(last) - in_use(base), in_use(all_counts[-1]) - in_use(base)
    if kept != 0 or kept_all != 0:
        print("FAIL: heap blocks kept: %d by the %d pages after the second, %d with all slots busy"
              % (kept, pages, kept_all))
        return True
    return False


def main():
    proxy_bin, library, generator = (os.path.abspath(a) for a in sys.argv[1:4])
    https = sys.argv[5] if len(sys.argv) > 5 and sys.argv[4] == "--https" else None
    with tempfile.TemporaryDirectory(prefix="mivrel-alloc-") as work:
        pages = os.path.join(work, "pages")
        subprocess.run([sys.executable, generator, pages], check=True)

        class quiet_handler(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *a, **k):
                super().__init__(*a, directory=pages, **k)

            def log_message(self, *a):
                pass

        web = http.server.ThreadingHTTPServer(("127.0.0.1", 0), quiet_handler)
        web_port = web.server_address[1]
        server = "127.0.0.1:%d" % web_port
        env = dict(os.environ)
        if https:
            context, env["SSL_CERT_FILE"] = tls_context(work, https)
            web.socket = context.wrap_socket(web.socket, server_side=True)
            server = "https://localhost:%d" % web_port
        threading.Thread(target=web.serve_forever, daemon=True).start()

        proxy_port = free_port()
        with open(os.path.join(pages, "typical.conf")) as f:
            table = f.read()
        with open(os.path.join(work, "mivrel.conf"), "w") as f:
            f.write("server %s\nhost 127.0.0.1\nport %d\n%s" % (server, proxy_port, table))
        log_name = os.path.join(work, "alloc.log")
        env.update(LD_PRELOAD=library, MIVREL_ALLOC_LOG=log_name)
        proxy = subprocess.Popen([proxy_bin], cwd=work, env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for_port(proxy_port, proxy)  # this probe is the first exchange
            sizes = []
            for i in range(REQUESTS):
                page = ["discussion-50k.html", "discussion-500k.html",
                        "discussion-1500k.html"][i % 3]
                reply = fetch(proxy_port, "/" + page)
                if not reply.startswith(b"HTTP/1.") or b" 200 " not in reply[:20]:
                    raise SystemExit("request %d: %r" % (i, reply[:80]))
                sizes.append(len(reply))
            # the counts are written at an accept: one more connection shows the last exchange
            with socket.create_connection(("127.0.0.1", proxy_port), timeout=10):
                pass
            time.sleep(0.2)
            peak = peak_kib(proxy.pid)
            sequential_accepts = len(read_counts(log_name))
            # then every slot busy: six clients at once, three rounds of the largest page
            errors = []
            def client():
                for _ in range(3):
                    reply = fetch(proxy_port, "/discussion-1500k.html")
                    if b" 200 " not in reply[:20]:
                        errors.append(reply[:80])
            clients = [threading.Thread(target=client) for _ in range(SLOTS)]
            for c in clients:
                c.start()
            for c in clients:
                c.join(timeout=60)
            if errors:
                raise SystemExit("parallel requests failed: %r" % errors[:2])
            with socket.create_connection(("127.0.0.1", proxy_port), timeout=10):
                pass
            time.sleep(0.2)
            peak_all = peak_kib(proxy.pid)
        finally:
            proxy.terminate()
            proxy.wait(timeout=10)
            web.shutdown()
        all_counts = read_counts(log_name)
        counts = all_counts[:sequential_accepts]
        if len(counts) < REQUESTS + 2:
            raise SystemExit("only %d accepts logged" % len(counts))
        # counts[0]: start-up done (written at the first accept); the last: after every page
        start, last = counts[0][:2], counts[-1][:2]
        print("heap calls at start-up: %d allocations, %d releases" % start)
        print("during %d pages one at a time (%d..%d bytes each): %d allocations, %d releases"
              % (REQUESTS, min(sizes), max(sizes), last[0] - start[0], last[1] - start[1]))
        if https:
            print("(the memory limits below are not applied over https)")
        print("peak resident memory: %d KiB (limit %d KiB)" % (peak, PEAK_LIMIT_KIB))
        print("with all %d slots busy (%d pages of 1.5 MB): %d allocations, %d releases; "
              "peak resident memory %d KiB (limit %d KiB)"
              % (SLOTS, 3 * SLOTS, all_counts[-1][0] - last[0], all_counts[-1][1] - last[1],
                 peak_all, ALL_SLOTS_LIMIT_KIB))
        failed = False
        if https:
            failed = report_https(https, counts, all_counts)
        elif last != start or all_counts[-1][:2] != start:
            print("FAIL: the serving loop allocated after start-up")
            failed = True
        if not https and (peak > PEAK_LIMIT_KIB or peak_all > ALL_SLOTS_LIMIT_KIB):
            print("FAIL: peak resident memory above the limit")
            failed = True
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
