#!/usr/bin/env python3
"""Serves discussion pages through the proxy with a heap-call counter preloaded and checks that the
serving loop allocates nothing after start-up and that the proxy's peak resident memory stays
within 8 MiB.

Usage: check_alloc.py PROXY_BINARY COUNTER_LIBRARY GEN_PAGES_SCRIPT [--https resumed|full]

A local web server on a free loopback port stands in for the blog. The proxy writes the counts of
heap calls at every accept() that returns a connection; the counts at the first accept (start-up
done, the time zone read) and at the last one must be equal. What each stage allocated is reported.

With --https the web server answers over TLS, with certificates that tests/e2e/tls_certs.py makes
(the openssl command), letting the proxy resume its sessions or not. OpenSSL allocates for every
exchange; the check is then that each exchange after the first releases all it allocated (the
blocks in use before the last accept are as many as after the first page), and the figures per
exchange are reported.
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


def report_https(kind, logged, peak):
    """The heap calls per https exchange, from the third page on: the first page makes the first
    handshake and the second the first resumption, where OpenSSL sets up once what they need. True
    when those exchanges kept heap blocks."""
    base, last = logged[3], logged[-1]
    pages = len(logged) - 4
    print("over https, %s handshakes, per page after the second: %.0f allocations, %.0f releases, "
          "%.0f KiB asked for" % ("resumed" if kind == "resumed" else "full",
                                  (last[0] - base[0]) / pages, (last[1] - base[1]) / pages,
                                  (last[2] - base[2]) / pages / 1024))
    kept = (last[0] - last[1]) - (base[0] - base[1])
    if kept != 0:
        print("FAIL: the %d pages after the second kept %d heap blocks" % (pages, kept))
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
            with open("/proc/%d/status" % proxy.pid) as f:
                peak = [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0]
        finally:
            proxy.terminate()
            proxy.wait(timeout=10)
            web.shutdown()
        with open(log_name) as f:
            logged = [tuple(int(x) for x in l.split()[1:4]) for l in f if l.startswith("accept")]
        counts = [entry[:2] for entry in logged]
        if len(counts) < REQUESTS + 2:
            raise SystemExit("only %d accepts logged" % len(counts))
        # counts[0]: start-up done; counts[1]: after the probe; counts[2]: after the first page
        start, after_first, last = counts[0], counts[2], counts[-1]
        print("heap calls at start-up: %d allocations, %d releases" % start)
        print("during the probe connection: %d allocations, %d releases" % (
            counts[1][0] - start[0], counts[1][1] - start[1]))
        print("during the first page: %d allocations, %d releases" % (
            after_first[0] - counts[1][0], after_first[1] - counts[1][1]))
        print("during the %d pages after it (%d..%d bytes each): %d allocations, %d releases"
              % (len(counts) - 3, min(sizes), max(sizes), last[0] - after_first[0],
                 last[1] - after_first[1]))
        failed = False
        if https:
            failed = report_https(https, logged, peak)
        elif last != start:
            print("FAIL: the serving loop allocated after start-up")
            failed = True
        print("peak resident memory: %d KiB (limit %d KiB%s)" % (
            peak, PEAK_LIMIT_KIB, ", not applied over https" if https else ""))
        if peak > PEAK_LIMIT_KIB and not https:
            print("FAIL: peak resident memory above the limit")
            failed = True
        sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
