"""Idle and slow peers with the real binary and its real timeouts (10 s browser silence, 30 s for a
whole request, 60 s server silence).

The timeouts bound silence, not the time a whole message may take; the 30 s deadline bounds a
request trickled a byte at a time, which silence alone would never end.
"""
import socket
import time
import unittest

from harness import LOOPBACK, ProxyCase, assert_error_reply, get, http_reply, split_reply

BROWSER_IDLE = 10.0
REQUEST_DEADLINE = 30.0
SERVER_IDLE = 60.0


def wait_for_close(sock, timeout):
    """Seconds until the peer closes sock (b"" or a reset), reading whatever comes first."""
    started = time.monotonic()
    sock.settimeout(timeout)
    received = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                break
            received += piece
    except ConnectionResetError:
        pass
    return time.monotonic() - started, received


class IdleBrowser(ProxyCase, unittest.TestCase):
    def test_silent_browsers_hold_only_their_own_slots_until_the_timeout(self):
        proxy = self.start(lambda req, conn: http_reply(b"served"))
        started = time.monotonic()
        # one opens a connection ahead of use and stays silent, one stops inside its header
        silent = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        halted = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        halted.sendall(b"GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Ag")
        waiting = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        waiting.sendall(b"GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")

        waited, reply = wait_for_close(waiting, 3 * BROWSER_IDLE)
        silent_closed, silent_got = wait_for_close(silent, 3 * BROWSER_IDLE)
        halted_closed, halted_got = wait_for_close(halted, 3 * BROWSER_IDLE)
        for s in (silent, halted, waiting):
            s.close()
        # the waiting browser is served at once; the other two are closed after the timeout
        self.assertLess(waited, 2.0)
        self.assertEqual(split_reply(reply)[2], b"served")
        self.assertEqual((silent_got, halted_got), (b"", b""))
        self.assertGreater(waited + silent_closed, BROWSER_IDLE - 0.5)
        self.assertLess(waited + silent_closed, BROWSER_IDLE + 2.5)
        self.assertLess(halted_closed, 1.0)  # closed with the silent one, not a timeout later
        self.assertLess(time.monotonic() - started, BROWSER_IDLE + 5.0)
        # only the one that sent bytes is worth a console line
        self.assertEqual(proxy.wait_for_count("Request from browser cut short", 1), 1)
        self.assertEqual(sum("Request from browser cut short" in l for l in proxy.lines), 1)

    def test_slow_but_steady_request_and_reply_get_through(self):
        body = b"<html>" + b"steady " * 2000 + b"</html>"
        reply = http_reply(body)
        def respond(request, conn):
            # the reply in three parts, 2 s apart
            for i in range(3):
                conn.sendall(reply[i * len(reply) // 3:(i + 1) * len(reply) // 3])
                time.sleep(2.0)
        proxy = self.start(respond)
        request = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\n\r\n"
        started = time.monotonic()
        with socket.create_connection((LOOPBACK, proxy.port), timeout=30) as s:
            # four parts 4 s apart: 12 s in all, longer than the idle timeout, never idle that long
            for i in range(4):
                s.sendall(request[i * len(request) // 4:(i + 1) * len(request) // 4])
                if i < 3:
                    time.sleep(4.0)
            _, got = wait_for_close(s, 30)
        self.assertGreater(time.monotonic() - started, BROWSER_IDLE + 2)
        self.assertEqual(split_reply(got)[2], body)
        self.assertEqual(len(self.blog.requests), 1)
        self.assertTrue(self.blog.requests[0].startswith(b"GET /slow HTTP/1.1\r\n"))


class TrickledRequest(ProxyCase, unittest.TestCase):
    def test_request_trickled_a_byte_a_second_is_cut_off_at_30_seconds(self):
        proxy = self.start(lambda req, conn: http_reply(b"served"))
        request = b"GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-Pad: " + b"a" * 100 + b"\r\n\r\n"
        trickler = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        started = time.monotonic()
        # a second browser behind the trickler is served at once
        self.assertEqual(split_reply(get(proxy.port, "/other", timeout=5))[2], b"served")
        self.assertLess(time.monotonic() - started, 3.0)
        closed_at = None
        for i in range(int(REQUEST_DEADLINE) + 10):  # bounded: one byte a second
            try:
                trickler.sendall(request[i:i + 1])
            except OSError:
                closed_at = time.monotonic() - started
                break
            time.sleep(1.0)
        if closed_at is None:
            waited, got = wait_for_close(trickler, 5)
            closed_at = time.monotonic() - started
        trickler.close()
        self.assertGreater(closed_at, REQUEST_DEADLINE - 1)
        self.assertLess(closed_at, REQUEST_DEADLINE + 4)
        self.assertEqual(proxy.wait_for_count("not complete within 30 seconds", 1), 1)
        self.assertEqual(len(self.blog.requests), 1)  # only the second browser's


class IdleServer(ProxyCase, unittest.TestCase):
    def test_silent_server_gets_the_browser_a_504_page(self):
        def respond(request, conn):
            if b"/silent" in request:
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part")
                conn.settimeout(SERVER_IDLE + 20)
                try:
                    conn.recv(1)  # silent until the proxy gives up and closes
                except OSError:
                    pass
                return None
            return http_reply(b"served")
        proxy = self.start(respond)
        with socket.create_connection((LOOPBACK, proxy.port), timeout=5) as s:
            s.sendall(b"GET /silent HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            waited, got = wait_for_close(s, SERVER_IDLE + 20)
        # nothing stale or half-done reaches the browser: the proxy's own page instead
        assert_error_reply(self, got, "504 Gateway Timeout", says="stayed silent for 60 seconds")
        self.assertGreater(waited, SERVER_IDLE - 1)
        self.assertLess(waited, SERVER_IDLE + 5)
        self.assertEqual(split_reply(get(proxy.port, "/next"))[2], b"served")
        self.assertEqual(proxy.wait_for_count("Reply from server silent for 60 seconds", 1), 1)


if __name__ == "__main__":
    unittest.main()
