#!/usr/bin/env python3
"""A blog far away, on a loopback port: an HTTP/1.1 server that waits before it answers.

Every reply waits LAT milliseconds after its request arrived, and every new connection one LAT
more before the server reads from it, as the network's round trips would (--connect-lat sets the
second wait apart, to see what new connections cost). Connections stay open
for clients that keep them alive (browsers); a client that sends "Connection: close" (the proxy)
gets one reply per connection.

  GET /discussion/N    the 50 KB discussion page of gen_pages.py (listed and unlisted authors,
                       links to the blog host) referring to N sub-resources of its own host by
                       relative URLs: style sheets in the head, pictures above the comments,
                       scripts at the end. The page's own scripts, style sheet and objects,
                       which name other hosts, are taken out, and an icon written in, so that
                       the N are all it loads.
  GET /asset/I.png     a small picture, /asset/I.css a style sheet, /asset/I.js a script
  GET /stats           (not delayed beyond its connection) JSON: connections that carried a
                       request, requests and the most requests in flight at once, since the
                       previous /stats

The first line on standard output names the address: "listening on http://127.0.0.1:PORT/".
"""
import argparse
import http.server
import json
import os
import re
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_pages  # noqa: E402  (the benchmark's pages)

MAX_SUBRESOURCES = 1000
# Seconds a kept-alive connection may stay idle before the server closes it.
IDLE_SECONDS = 30

# Loads of other hosts in the generated page: its style sheet, scripts and objects.
FOREIGN_LOADS = [
    re.compile(r'<link rel="stylesheet" href="http[^"]*">\n'),
    re.compile(r'<script[^>]* src="http[^"]*"></script>\n'),
    re.compile(r'<object[^>]*>.*?</object>\n', re.S),
]


def kind_of(index):
    """Every tenth sub-resource a style sheet, every tenth a script, the rest pictures."""
    return "css" if index % 10 == 0 else "js" if index % 10 == 5 else "png"


def tiny_png(index):
    """A valid 1x1 picture whose colour depends on the index."""
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xffffffff))
    pixel = bytes([0, index % 256, (index * 7) % 256, (index * 13) % 256])
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(pixel)) + chunk(b"IEND", b""))


def asset(name):
    """(content type, body) of /asset/NAME, or None."""
    m = re.fullmatch(r"(\d{1,4})\.(png|css|js)", name)
    if m is None or int(m.group(1)) >= MAX_SUBRESOURCES or kind_of(int(m.group(1))) != m.group(2):
        return None
    index = int(m.group(1))
    if m.group(2) == "png":
        return "image/png", tiny_png(index)
    if m.group(2) == "css":
        return "text/css", (".asset-%d { border: 1px solid #%06x; }\n" % (
            index, index * 2654435 % 0xffffff)).encode()
    return "text/javascript", (
        "window.benchScripts = (window.benchScripts || 0) + 1; // asset %d\n" % index).encode()


def insert_once(page, marker, text):
    if page.count(marker) != 1:
        raise ValueError("the generated page does not hold %r once" % marker)
    return page.replace(marker, text + marker)


def discussion(base, count):
    """The page `base` without its foreign loads, referring to `count` sub-resources."""
    for pattern in FOREIGN_LOADS:
        base = pattern.sub("", base)
    tags = {"css": [], "png": [], "js": []}
    for i in range(count):
        kind = kind_of(i)
        tags[kind].append({
            "css": '<link rel="stylesheet" href="/asset/%d.css">\n',
            "png": '<img src="/asset/%d.png" width="40" height="40" alt="">\n',
            "js": '<script src="/asset/%d.js"></script>\n',
        }[kind] % i)
    # an icon of its own, so that the browser does not ask for /favicon.ico besides the N
    icon = '<link rel="icon" href="data:,">\n'
    page = insert_once(base, "</head>", icon + "".join(tags["css"]))
    page = insert_once(page, '<div id="comments">', "".join(tags["png"]))
    page = insert_once(page, "</body>", "".join(tags["js"]))
    return page.encode("latin-1")


class Origin(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, lat_ms, connect_lat_ms, blog_host):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lat = lat_ms / 1000.0
        self.connect_lat = connect_lat_ms / 1000.0
        self.base_page = gen_pages.page(50_000, blog_host, 20081028)  # discussion-50k.html
        self.pages = {}
        self.lock = threading.Lock()
        self.counts = {"connections": 0, "requests": 0, "peak_in_flight": 0}
        self.in_flight = 0

    def page(self, count):
        with self.lock:
            if count not in self.pages:
                self.pages[count] = discussion(self.base_page, count)
            return self.pages[count]

    def request_begins(self, first_on_connection):
        with self.lock:
            self.counts["connections"] += first_on_connection
            self.counts["requests"] += 1
            self.in_flight += 1
            self.counts["peak_in_flight"] = max(self.counts["peak_in_flight"], self.in_flight)

    def request_ends(self):
        with self.lock:
            self.in_flight -= 1

    def take_counts(self):
        with self.lock:
            counts = dict(self.counts)
            self.counts = {"connections": 0, "requests": 0, "peak_in_flight": self.in_flight}
            return counts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS
    # the header and the body go out in two writes: without this the second waits for the
    # client's delayed acknowledgement, 40 ms on Linux
    disable_nagle_algorithm = True

    def setup(self):
        super().setup()
        self.counted = False
        time.sleep(self.server.connect_lat)  # the new connection's round trip

    def do_GET(self):
        if self.path == "/stats":
            self.reply(200, "application/json", json.dumps(self.server.take_counts()).encode())
            return
        self.server.request_begins(0 if self.counted else 1)
        self.counted = True
        try:
            time.sleep(self.server.lat)
            self.reply(*self.content())
        finally:
            self.server.request_ends()

    def content(self):
        m = re.fullmatch(r"/discussion/(\d{1,4})", self.path)
        if m is not None and int(m.group(1)) <= MAX_SUBRESOURCES:
            return 200, "text/html; charset=iso-8859-1", self.server.page(int(m.group(1)))
        if self.path.startswith("/asset/"):
            found = asset(self.path[len("/asset/"):])
            if found is not None:
                return (200,) + found
        return 404, "text/plain", b"not here\n"

    def reply(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # noqa: A002  (the base class's name)
        pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lat", type=int, default=100, help="milliseconds of delay (default 100)")
    ap.add_argument("--connect-lat", type=int,
                    help="milliseconds more on each new connection (default: LAT)")
    ap.add_argument("--blog-host", default="reason.com", help="the blog host the links name")
    args = ap.parse_args()
    if args.connect_lat is None:
        args.connect_lat = args.lat
    if not (0 <= args.lat <= 10_000 and 0 <= args.connect_lat <= 10_000):
        ap.error("--lat and --connect-lat take 0 to 10000 milliseconds")
    server = Origin(args.lat, args.connect_lat, args.blog_host)
    print("listening on http://127.0.0.1:%d/" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
