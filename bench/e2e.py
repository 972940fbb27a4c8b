#!/usr/bin/env python3
"""End-to-end benchmark: the same pages fetched through the proxy and directly from nginx.

Writes the pages (gen_pages.py) and an nginx configuration on free loopback ports into a
temporary directory, starts nginx and the proxy (in front of that nginx, with one of the filter
tables), then sends a bounded number of sequential requests, each on a new connection, in
alternating blocks: a block direct, a block through the proxy, and so on. Prints per page the
latency (min / median / max), requests per second, the ratio proxied/direct of the medians and
the spread of that ratio over the block pairs, and the proxy's peak resident memory. Stops every
server at the end, also after a failure.

With --https nginx also serves the pages over TLS, with a certificate the benchmark makes with the
openssl command, once letting clients resume their sessions and once not, and the benchmark
fetches them directly, resuming its session or making a full handshake every time.
--proxied-https also puts the proxy in front of both ("server https://localhost:PORT"), so that
proxied-over-https is compared with direct-over-https in the same blocks.
"""
import argparse
import collections
import os
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import tls_certs  # noqa: E402  (the tests' certificate maker)

PAGES = ["discussion-50k.html", "discussion-500k.html", "discussion-1500k.html"]
TLS_NAME = "localhost"
TLS_KINDS = ["resumed", "full"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("%s exited at start (status %s)" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("%s did not listen on port %d" % (what, port))


BUFFER = bytearray(8 << 20)


def request_bytes(port, path):
    return (b"GET /" + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Connection: close\r\n\r\n" % port)


def read_reply(s):
    view = memoryview(BUFFER)
    n = 0
    while n < len(BUFFER):
        k = s.recv_into(view[n:])
        if k == 0:
            break
        n += k
    return n


def parse_reply(n):
    """(status line, body length) of the reply in BUFFER[:n]."""
    head_end = BUFFER.find(b"\r\n\r\n", 0, n)
    status = bytes(BUFFER[:BUFFER.find(b"\r\n", 0, n)]).decode("latin-1")
    return status, n - head_end - 4 if head_end >= 0 else -1


def fetch(port, path):
    """One request on a new connection; returns (seconds, status line, body length)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request_bytes(port, path))
        n = read_reply(s)
    elapsed = time.perf_counter() - start
    return (elapsed,) + parse_reply(n)


class TlsClient:
    """Fetches over TLS on new connections, offering its last session again when `resume`."""

    def __init__(self, ca_file, resume):
        self.context = ssl.create_default_context(cafile=ca_file)
        self.resume = resume
        self.session = None
        self.handshakes = 0
        self.resumed = 0

    def fetch(self, port, path):
        start = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            # as the proxy's TLS layer does: the request right behind a handshake flight goes out
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.context.wrap_socket(raw, server_hostname=TLS_NAME,
                                          session=self.session if self.resume else None) as s:
                s.sendall(request_bytes(port, path))
                n = read_reply(s)
                self.handshakes += 1
                self.resumed += s.session_reused
                if self.resume:
                    self.session = s.session  # after the reply: TLS 1.3 tickets come with it
        elapsed = time.perf_counter() - start
        return (elapsed,) + parse_reply(n)


class Side:
    """One way of fetching the pages: directly from nginx, or through one proxy."""

    def __init__(self, name, fetch_page, root, proxy=None, origin_port=None, client=None):
        self.name = name
        self.fetch_page = fetch_page
        self.root = root                # where the pages it serves lie, for their sizes
        self.proxy = proxy              # the proxy's process, or None for a direct side
        self.origin_port = origin_port  # the nginx port it fetches from over TLS
        self.client = client            # the TlsClient of a direct https side


def peak_rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def describe(values):
    return "%8.0f %8.0f %8.0f" % (min(values) * 1e6, statistics.median(values) * 1e6,
                                  max(values) * 1e6)


def tls_server_block(port, root, certs, protocols, kind, work):
    """An nginx server on `port` over TLS, letting clients resume their sessions or not."""
    sessions = ("ssl_session_cache shared:bench:4m; ssl_session_tickets on;" if kind == "resumed"
                else "ssl_session_cache off; ssl_session_tickets off;")
    return ("    server { listen 127.0.0.1:%d ssl; root %s;\n"
            "             ssl_certificate %s; ssl_certificate_key %s;\n"
            "             ssl_protocols %s; %s\n"
            "             access_log %s/tls-access.log handshakes; }\n") % (
        port, root, certs["good"], certs["key"], protocols, sessions, work)


def write_nginx_conf(work, root, web_port, tls_blocks):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off;
master_process off;
worker_processes 1;
pid %(w)s/nginx.pid;
error_log %(w)s/nginx-error.log;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path %(w)s/tmp; proxy_temp_path %(w)s/tmp; fastcgi_temp_path %(w)s/tmp;
    uwsgi_temp_path %(w)s/tmp; scgi_temp_path %(w)s/tmp;
    types { text/html html; }
    log_format handshakes "$server_port $ssl_session_reused";
    server { listen 127.0.0.1:%(p)d; root %(r)s; sendfile on; tcp_nopush on; }
%(tls)s}
""" % {"w": work, "p": web_port, "r": root, "tls": "".join(tls_blocks)})
    os.mkdir(os.path.join(work, "tmp"))
    return conf


def start_proxy(proxy_bin, work, label, server, table, procs, ca_file=None):
    """The proxy in work/proxy-LABEL in front of `server`; returns (port, process)."""
    proxy_dir = os.path.join(work, "proxy-" + label)
    os.mkdir(proxy_dir)
    proxy_port = free_port()
    with open(os.path.join(proxy_dir, "mivrel.conf"), "w") as f:
        f.write("server %s\nhost 127.0.0.1\nport %d\n%s" % (server, proxy_port, table))
    env = dict(os.environ)
    if ca_file is not None:
        env["SSL_CERT_FILE"] = ca_file  # the benchmark's own authority
    log = open(os.path.join(work, "proxy-%s.log" % label), "w")
    proxy = subprocess.Popen([proxy_bin], cwd=proxy_dir, stdout=log, stderr=subprocess.STDOUT,
                             env=env)
    procs.append(proxy)
    wait_for_port(proxy_port, proxy, "proxy %s" % proxy_bin)
    return proxy_port, proxy


def https_root(root, host):
    """The pages as a blog served over https has them: links to https://HOST."""
    tls_root = root + "-https"
    os.mkdir(tls_root)
    for name in os.listdir(root):
        with open(os.path.join(root, name), "rb") as f:
            data = f.read()
        with open(os.path.join(tls_root, name), "wb") as f:
            f.write(data.replace(b"http://" + host.encode(), b"https://" + host.encode()))
    return tls_root


class TlsPlan:
    """The TLS origins: for each kind a port for the direct client and one per proxy binary, so
    that nginx's log tells whose handshakes were resumed."""

    def __init__(self, args, work, root, proxy_count):
        self.certs = tls_certs.make_certificates(os.path.join(work, "certs"), (TLS_NAME,),
                                                 ("127.0.0.1",))
        self.root = https_root(root, args.host)
        self.direct = {kind: free_port() for kind in TLS_KINDS}
        count = proxy_count if args.proxied_https else 0
        self.proxied = {kind: [free_port() for _ in range(count)] for kind in TLS_KINDS}
        self.blocks = []
        for kind in TLS_KINDS:
            for port in [self.direct[kind]] + self.proxied[kind]:
                self.blocks.append(tls_server_block(port, self.root, self.certs,
                                                    args.tls_protocols, kind, work))


def https_sides(plan, proxy_bins, work, table, procs, direct_http):
    """The sides that fetch over TLS, and the pairs (baseline, measured, label) to report."""
    sides, pairs = [], []
    for kind in TLS_KINDS:
        client = TlsClient(plan.certs["ca"], kind == "resumed")
        direct = Side("direct https %s" % kind,
                      lambda page, p=plan.direct[kind], c=client: c.fetch(p, page),
                      plan.root, origin_port=plan.direct[kind], client=client)
        sides.append(direct)
        pairs.append((direct_http, direct, "https %s / http" % kind))
        for index, origin in enumerate(plan.proxied[kind]):
            server = "https://%s:%d" % (TLS_NAME, origin)
            try:
                port, proxy = start_proxy(proxy_bins[index], work, "%d-https-%s" % (index, kind),
                                          server, table, procs, plan.certs["ca"])
            except SystemExit as failure:
                raise SystemExit("%s (does this build take \"server https://...\"?)" % failure)
            side = Side("proxy %d https %s" % (index, kind),
                        lambda page, p=port: fetch(p, page), plan.root, proxy, origin)
            sides.append(side)
            label = "https %s" % kind + (" %d" % index if len(proxy_bins) > 1 else "")
            pairs.append((direct, side, label))
    return sides, pairs


def measure_page(page, sides, args):
    """Alternating blocks over every side; returns {side: times}, {side: block medians} and
    {side: the proxied body's length}."""
    for side in sides + sides:  # warm-up
        _, status, _ = side.fetch_page(page)
        if " 200 " not in status + " ":
            raise SystemExit("%s, %s: %s" % (page, side.name, status))
    times = {side: [] for side in sides}
    medians = {side: [] for side in sides}
    out_length = {}
    while len(times[sides[-1]]) < args.requests:
        for side in sides:
            size = os.path.getsize(os.path.join(side.root, page))
            block = []
            for _ in range(min(args.block, args.requests - len(times[side]))):
                elapsed, status, length = side.fetch_page(page)
                if side.proxy is None and length != size:
                    raise SystemExit("%s %s: %d bytes, not %d" % (side.name, page, length, size))
                if side.proxy is not None and length <= 0:
                    raise SystemExit("%s %s: %s" % (side.name, page, status))
                out_length[side] = length
                block.append(elapsed)
            times[side] += block
            medians[side].append(statistics.median(block))
    return times, medians, out_length


def report_page(page, pairs, width, times, medians, out_length):
    for base, side, label in pairs:
        d, p = times[base], times[side]
        r = [m / b for m, b in zip(medians[side], medians[base])]
        size = os.path.getsize(os.path.join(side.root, page))
        name = page.replace("discussion-", "").replace(".html", "")
        text = "%s (%d->%d)" % (name, size, out_length[side])
        if label:
            text = "%s %s" % (text, label)
        print("%-*s %s   %s   %7.0f %7.0f %5.2f (%4.2f %4.2f %4.2f)" % (
            width, text, describe(d), describe(p), len(d) / sum(d), len(p) / sum(p),
            statistics.median(p) / statistics.median(d), min(r), statistics.median(r), max(r)))


def report_resumption(work, sides):
    """Resumed handshakes per TLS side, as the client saw them and as nginx logged them."""
    logged = collections.Counter()
    path = os.path.join(work, "tls-access.log")
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                port, reused = line.split()
                logged[(int(port), reused == "r")] += 1
    for side in sides:
        if side.origin_port is None:
            continue
        seen = ""
        if side.client is not None:
            seen = ", the client saw %d of %d" % (side.client.resumed, side.client.handshakes)
        print("%s: nginx logged %d of %d handshakes resumed%s" % (
            side.name, logged[(side.origin_port, True)],
            logged[(side.origin_port, True)] + logged[(side.origin_port, False)], seen))


def start_nginx(args, work, root, tls_blocks, procs):
    web_port = free_port()
    conf = write_nginx_conf(work, root, web_port, tls_blocks)
    nginx = subprocess.Popen([args.nginx, "-p", work, "-c", conf, "-e",
                              os.path.join(work, "nginx-error.log")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(nginx)
    wait_for_port(web_port, nginx, "nginx")
    return web_port


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--proxy", default=os.path.join(HERE, "..", "build", "mivrel"),
                    help="the proxy binary (default: build/mivrel)")
    ap.add_argument("--table", default="typical", choices=["typical", "full", "empty"])
    ap.add_argument("--requests", type=int, default=200, help="requests per page and side")
    ap.add_argument("--block", type=int, default=10, help="requests per alternating block")
    ap.add_argument("--host", default="reason.com",
                    help="blog host the pages link to (the proxy's MIVREL_BLOG_HOST)")
    ap.add_argument("--nginx", default=shutil.which("nginx") or "/usr/sbin/nginx")
    ap.add_argument("--floor", action="store_true",
                    help="also fetch plain pages of the same sizes, which the proxy relays unedited")
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another build of the proxy to measure in the same blocks (repeatable)")
    ap.add_argument("--https", action="store_true",
                    help="also fetch the pages directly from nginx over TLS, resuming or not")
    ap.add_argument("--proxied-https", action="store_true",
                    help="also through the proxy in front of nginx over TLS (implies --https; "
                         "needs a proxy that takes \"server https://...\")")
    ap.add_argument("--tls-protocols", default="TLSv1.2 TLSv1.3",
                    help="nginx's ssl_protocols for the TLS origins (default: TLSv1.2 TLSv1.3)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    args.https = args.https or args.proxied_https
    if args.requests < 1 or args.requests > 10000 or args.block < 1:
        raise SystemExit("--requests must be 1..10000 and --block at least 1")
    if not os.access(args.nginx, os.X_OK):
        raise SystemExit("no nginx at %s (apt-get install nginx-light)" % args.nginx)
    return args


def run(args, work, procs):
    proxy_bins = [os.path.abspath(b) for b in [args.proxy] + args.compare]
    for proxy_bin in proxy_bins:
        if not os.access(proxy_bin, os.X_OK):
            raise SystemExit("no proxy binary at %s (build it first)" % proxy_bin)
    root = os.path.join(work, "root")
    subprocess.run([sys.executable, os.path.join(HERE, "gen_pages.py"), root, "--host",
                    args.host], check=True)
    plan = TlsPlan(args, work, root, len(proxy_bins)) if args.https else None
    web_port = start_nginx(args, work, root, plan.blocks if plan else [], procs)

    table = ""
    if args.table != "empty":
        with open(os.path.join(root, args.table + ".conf")) as f:
            table = f.read()
    direct = Side("direct", lambda page: fetch(web_port, page), root)
    sides, pairs = [direct], []
    for index, proxy_bin in enumerate(proxy_bins):
        port, proxy = start_proxy(proxy_bin, work, str(index), "127.0.0.1:%d" % web_port, table,
                                  procs)
        sides.append(Side("proxy %d" % index, lambda page, p=port: fetch(p, page), root, proxy))
        pairs.append((direct, sides[-1], "%d" % index if len(proxy_bins) > 1 else ""))
    if plan is not None:
        more_sides, more_pairs = https_sides(plan, proxy_bins, work, table, procs, direct)
        sides += more_sides
        pairs += more_pairs

    for index, proxy_bin in enumerate(proxy_bins):
        print("proxy %d: %s" % (index, proxy_bin))
    print("table %s, %d requests per page and side in blocks of %d" % (
        args.table, args.requests, args.block))
    width = 30 if plan is None else 46  # room for "1500k (1506224->1506224) https resumed / http"
    print("%-*s %-26s %-26s %7s %7s %-20s" % (
        width, "page", "direct us min/med/max", "proxied us min/med/max", "dir r/s", "prx r/s",
        "ratio med (blocks min/med/max)"))
    if plan is not None:
        print("(rows \"https KIND / http\": direct over TLS against direct plain HTTP; rows \"https"
              " KIND\": proxied against direct, both over TLS)")
    pages = PAGES + ([p.replace("discussion-", "plain-") for p in PAGES] if args.floor else [])
    for page in pages:
        report_page(page, pairs, width, *measure_page(page, sides, args))
    for side in sides:
        if side.proxy is not None:
            print("%s peak resident memory (VmHWM): %d KiB" % (side.name,
                                                              peak_rss_kib(side.proxy.pid)))
    if plan is not None:
        report_resumption(work, sides)


def stop(procs):
    for proc in reversed(procs):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def main():
    args = parse_args()
    work = tempfile.mkdtemp(prefix="mivrel-e2e-")
    procs = []
    try:
        run(args, work, procs)
    finally:
        stop(procs)
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
