"""A blog that answers over TLS: pages fetched over https and filtered, its https addresses leading
back to the proxy, sessions resumed, certificates refused with the reason, and the hint a plain
blog's redirect to https earns."""
import os
import shutil
import socket
import ssl
import tempfile
import time
import unittest

from harness import (BLOG_HOST, LOOPBACK, BlogServer, Proxy, assert_error_reply, chunked,
                     free_port, get, http_reply, split_reply)

import tls_certs

CERTS = {}


def setUpModule():
    if shutil.which("openssl") is None:
        raise unittest.SkipTest("the openssl command is missing: no certificates for the TLS blog")
    directory = tempfile.mkdtemp(prefix="mivrel-https-")
    CERTS.update(tls_certs.make_certificates(directory))
    CERTS["directory"] = directory


def tearDownModule():
    if "directory" in CERTS:
        shutil.rmtree(CERTS["directory"], ignore_errors=True)


def tls_context(certificate):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(CERTS[certificate], CERTS["key"])
    return context


def block(author, text):
    return '<div class="com-blck"><p>%s | 12:00</p><p>%s</p></div>\n' % (author, text)


DISCUSSION = ('<html><body><a href="https://%s/threads">threads</a> '
              '<img src="https://%s/logo.png">\n' % (BLOG_HOST, BLOG_HOST) +
              block("Ann Example", "First.") + block("Eve Listed", "hidden by name") +
              block("Dot", "Plain words.") + "</body></html>\n").encode()


class ProxyChecks:
    def finish_proxy(self, proxy):
        proxy.stop()
        self.assertEqual(proxy.sanitizer_reports(), [], proxy.stderr_text)


class HttpsCase(ProxyChecks):
    """One TLS blog server for localhost and one proxy with "server https://localhost:PORT"
    trusting the test's authority through SSL_CERT_FILE."""

    def start(self, respond, certificate="good", *conf_lines):
        self.blog = BlogServer(respond, tls=tls_context(certificate))
        self.addCleanup(self.blog.stop)
        self.server_value = "https://localhost:%d" % self.blog.port
        lines = ["server " + self.server_value, "host " + LOOPBACK, "port %d" % free_port()]
        self.proxy = Proxy("\n".join(lines + list(conf_lines)) + "\n",
                           env={"SSL_CERT_FILE": CERTS["ca"]})
        self.addCleanup(self.finish_proxy, self.proxy)
        return self.proxy


class Relay(HttpsCase, unittest.TestCase):
    def test_discussion_fetched_over_tls_and_filtered(self):
        reply = (b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n"
                 + chunked(DISCUSSION, 100))
        proxy = self.start(lambda req, conn: reply, "good", "name Eve Listed")
        self.assertIn('servername: "%s"' % self.server_value, proxy.lines)
        self.assertIn('Server "%s" resolves to "127.0.0.1"' % self.server_value, proxy.lines)
        port = proxy.port
        status, headers, page = split_reply(
            get(port, "/threads/1", b"Referer: http://%s:%d/threads\r\n" % (LOOPBACK.encode(), port)))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertEqual(headers, [b"Content-Type: text/html", b"Content-Length: %d" % len(page)])
        self.assertIn(b"Ann Example", page)
        self.assertIn(b"Dot", page)
        self.assertNotIn(b"Eve Listed", page)
        # the page's https links to the blog lead back through the proxy, over plain http
        own = b"http://%s:%d" % (LOOPBACK.encode(), port)
        self.assertIn(b'<a href="%s/threads">' % own, page)
        self.assertIn(b'<img src="%s/logo.png">' % own, page)
        self.assertNotIn(b"https://" + BLOG_HOST.encode(), page)
        self.assertRegex(proxy.wait_for_line("posts tested"), r" 3 posts tested, 1 removed, 33\.3%$")
        # the server was asked under its own name, and the page the browser came from with https
        request = self.blog.requests[0].decode()
        authority = "localhost:%d" % self.blog.port
        self.assertIn("\r\nHost: %s\r\n" % authority, request)
        self.assertIn("\r\nReferer: https://%s/threads\r\n" % authority, request)

    def test_redirect_to_the_blogs_https_address_lands_on_the_proxy(self):
        reply = http_reply(b"", [b"Location: https://%s/next?page=2" % BLOG_HOST.encode(),
                                 b"Link: <https://elsewhere.example/>"], b"HTTP/1.1 301 Moved Permanently")
        proxy = self.start(lambda req, conn: reply)
        got = get(proxy.port, "/old")
        self.assertEqual(got, b"HTTP/1.1 301 Moved Permanently\r\n"
                              b"Location: http://%s:%d/next?page=2\r\n"
                              b"Link: <https://elsewhere.example/>\r\n"
                              b"Content-Length: 0\r\n\r\n" % (LOOPBACK.encode(), proxy.port))

    def test_later_exchanges_resume_the_session(self):
        proxy = self.start(lambda req, conn: http_reply(b"page %d" % len(self.blog.requests)))
        for i in range(4):
            self.assertTrue(get(proxy.port, "/p").endswith(b"page %d" % (i + 1)))
        # the first handshake is a full one; each later one resumes the session kept from before
        self.assertEqual(self.blog.resumed, [False, True, True, True])

    def test_a_large_page_arrives_whole(self):
        body = bytes(range(256)) * 6000  # 1.5 MB, many TLS records and socket reads
        proxy = self.start(lambda req, conn: http_reply(body, [b"Content-Type: application/data"]))
        status, headers, got = split_reply(get(proxy.port, "/big"))
        self.assertEqual(headers, [b"Content-Type: application/data", b"Content-Length: %d" % len(body)])
        self.assertEqual(got, body)


class Refused(HttpsCase, unittest.TestCase):
    """A certificate the proxy must not trust ends that exchange with a 502 page and a console
    line saying why; the request never reaches the server, not over TLS and not in plain HTTP; the
    proxy serves the next exchange once the server shows a good certificate."""

    def test_certificates_refused_with_the_reason(self):
        cases = [("other-name", "hostname mismatch"),
                 ("expired", "certificate has expired"),
                 ("unknown-ca", "unable to get local issuer certificate"),
                 ("self-signed", "self-signed certificate")]
        proxy = self.start(lambda req, conn: http_reply(b"the blog"))
        for certificate, reason in cases:
            with self.subTest(certificate=certificate):
                self.blog.tls = tls_context(certificate)
                reply = get(proxy.port, "/page")
                assert_error_reply(self, reply, "502 Bad Gateway",
                                   says="could not make a secure connection to the blog server "
                                        "&quot;%s&quot;: %s." % (self.server_value, reason))
                self.assertRegex(
                    proxy.wait_for_line(reason),
                    r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d TLS handshake with web server failed: %s; "
                    r"answered 502 Bad Gateway\.$" % reason)
                self.assertEqual(self.blog.requests, [])
                self.blog.tls = tls_context("good")
                self.assertTrue(get(proxy.port, "/page").endswith(b"the blog"))
                self.blog.requests.clear()

    def test_server_that_breaks_the_tls_stream_inside_its_reply(self):
        def respond(req, conn):
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nsome of it")
            time.sleep(0.2)
            # bytes outside any TLS record, straight onto the socket beneath
            with socket.socket(fileno=os.dup(conn.fileno())) as raw:
                raw.sendall(b"\x17\x03\x03\x00\x10" + b"not a record!!!!")
            time.sleep(0.5)
        proxy = self.start(respond)
        reply = get(proxy.port, "/page")
        body = assert_error_reply(self, reply, "502 Bad Gateway")
        self.assertIn(b"The secure connection to the blog server &quot;%s&quot; failed during its "
                      b"reply: " % self.server_value.encode(), body)
        line = proxy.wait_for_line("Reply from server broken off: ")
        self.assertRegex(line, r"broken off: \S.*; answered 502 Bad Gateway\.$")

    def test_server_silent_during_the_handshake_gets_504_after_10_seconds(self):
        # a plain listener that takes the connection and never answers the client's hello
        silent = socket.socket()
        silent.bind((LOOPBACK, 0))
        silent.listen(4)
        self.addCleanup(silent.close)
        port = free_port()
        server = "https://localhost:%d" % silent.getsockname()[1]
        proxy = Proxy("server %s\nhost %s\nport %d\n" % (server, LOOPBACK, port),
                      env={"SSL_CERT_FILE": CERTS["ca"]})
        self.addCleanup(self.finish_proxy, proxy)
        started = time.monotonic()
        reply = get(port, "/page", timeout=20)
        waited = time.monotonic() - started
        assert_error_reply(self, reply, "504 Gateway Timeout",
                           says="did not complete the secure connection within 10 seconds")
        self.assertGreater(waited, 9.5)
        self.assertLess(waited, 15)
        proxy.wait_for_line("No TLS handshake with web server within 10 seconds; answered 504")


class KillFileNamesAnotherServer(ProxyChecks, unittest.TestCase):
    def test_a_plain_server_replaced_by_an_https_one_and_a_refused_value_after_it(self):
        plain = BlogServer(lambda req, conn: http_reply(b"the plain blog"))
        self.addCleanup(plain.stop)
        secure = BlogServer(lambda req, conn: http_reply(b"the https blog"), tls=tls_context("good"))
        self.addCleanup(secure.stop)
        port = free_port()
        settings = "host %s\nport %d\n" % (LOOPBACK, port)
        proxy = Proxy("server %s:%d\n" % (LOOPBACK, plain.port) + settings,
                      env={"SSL_CERT_FILE": CERTS["ca"]})
        self.addCleanup(self.finish_proxy, proxy)
        self.assertTrue(get(port, "/").endswith(b"the plain blog"))
        https_value = "https://localhost:%d" % secure.port
        with open(proxy.conf_path, "w") as f:
            f.write("server %s\n%s" % (https_value, settings))
        self.assertTrue(get(port, "/").endswith(b"the https blog"))
        self.assertEqual(secure.resumed, [False])
        # a value that cannot be used (a plain one, with a path) leaves the https server in use,
        # TLS and all
        with open(proxy.conf_path, "w") as f:
            f.write("server http://localhost:%d/path\n# longer: a new stamp\n%s" % (secure.port, settings))
        self.assertTrue(get(port, "/").endswith(b"the https blog"))
        proxy.wait_for_line('The server stays "%s".' % https_value)
        self.assertEqual(secure.resumed, [False, True])
        self.assertEqual(len(plain.requests), 1)


class StartUp(ProxyChecks, unittest.TestCase):
    def test_server_values_that_cannot_be_used_end_the_proxy(self):
        cases = [("ftp://blog.example", "an unknown scheme"),
                 ("https://blog.example/path", "a path after the host name"),
                 ("https://blog.example:0", "the port must be a number from 1 to 65535")]
        for value, reason in cases:
            with self.subTest(value=value):
                proxy = Proxy("server %s\nhost %s\nport %d\n" % (value, LOOPBACK, free_port()),
                              wait=False)
                self.assertEqual(proxy.wait_exit(), 1)
                self.assertEqual(proxy.sanitizer_reports(), [])
                self.assertIn('servername: "%s"' % value, proxy.lines)
                self.assertTrue(proxy.lines[-1].startswith('Unable to use server "%s": %s' % (value, reason)),
                                proxy.lines[-1])


class PlainBlogWantsHttps(ProxyChecks, unittest.TestCase):
    def test_redirect_to_https_earns_one_hint_and_passes_unchanged(self):
        target = b"https://%s/discussion/1" % BLOG_HOST.encode()
        blog = BlogServer(lambda req, conn: http_reply(b"", [b"Location: " + target],
                                                       b"HTTP/1.1 301 Moved Permanently"))
        self.addCleanup(blog.stop)
        port = free_port()
        proxy = Proxy("server %s:%d\nhost %s\nport %d\n" % (LOOPBACK, blog.port, LOOPBACK, port))
        self.addCleanup(self.finish_proxy, proxy)
        for _ in range(3):
            status, headers, _ = split_reply(get(port, "/discussion/1"))
            # as ever from a plain blog: the host replaced, the scheme kept
            self.assertEqual(headers[0], b"Location: https://%s:%d/discussion/1" % (LOOPBACK.encode(), port))
        hint = proxy.wait_for_line("wants HTTPS")
        self.assertRegex(hint, r'^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d The blog redirects to https://%s: '
                               r'it wants HTTPS\. Write "server https://%s" in mivrel\.conf'
                               % (BLOG_HOST.replace(".", r"\."), BLOG_HOST.replace(".", r"\.")))
        time.sleep(0.2)
        self.assertEqual(sum("wants HTTPS" in line for line in proxy.lines), 1)


if __name__ == "__main__":
    unittest.main()
