"""Exchanges side by side: six at once on one thread, each in its own slot, a seventh waiting in the
listener's queue, and a peer that stalls or fails holding or ending only its own slot."""
import os
import socket
import threading
import time
import unittest

from harness import (LOOPBACK, WINDOWS, BlogServer, Proxy, ProxyCase, conf, free_port, get, http_reply,
                     split_reply)

SLOTS = 6


def fetch_in_threads(port, paths, timeout=20.0):
    """Fetches every path on its own connection at once; returns (seconds, reply) per path."""
    results = [None] * len(paths)
    started = time.monotonic()

    def one(i):
        try:
            reply = get(port, paths[i], timeout=timeout)
        except OSError as e:
            reply = ("<%s>" % e).encode()
        results[i] = (time.monotonic() - started, reply)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout + 5)
    return results


class Parallel(ProxyCase, unittest.TestCase):
    def start_threaded(self, respond):
        self.blog = BlogServer(respond, threaded=True)
        self.addCleanup(self.blog.stop)
        self.proxy = Proxy(conf(self.blog.port, free_port()))
        self.addCleanup(self.finish_proxy, self.proxy)
        return self.proxy

    def test_six_slow_exchanges_run_at_once_and_a_seventh_waits_its_turn(self):
        def respond(request, conn):
            time.sleep(1.0)  # the blog takes a second for every page
            path = request.split(b" ")[1]
            return http_reply(b"page " + path)
        proxy = self.start_threaded(respond)
        paths = ["/p%d" % i for i in range(SLOTS + 1)]
        results = fetch_in_threads(proxy.port, paths)
        for path, (seconds, reply) in zip(paths, results):
            self.assertEqual(split_reply(reply)[2], b"page " + path.encode())
        times = sorted(seconds for seconds, _ in results)
        # six side by side within about two seconds, not six; the seventh one second later
        self.assertLess(times[SLOTS - 1], 2.0)
        self.assertGreater(times[SLOTS], 1.9)
        self.assertLess(times[SLOTS], 3.5)

    def test_silent_and_trickling_browsers_hold_only_their_own_slots(self):
        proxy = self.start_threaded(lambda req, conn: http_reply(b"served"))
        silent = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        trickling = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        self.addCleanup(silent.close)
        self.addCleanup(trickling.close)
        trickling.sendall(b"GET /slow HTTP/1.1\r\n")
        time.sleep(0.2)
        for i in range(10):  # bounded: each must be answered at once
            started = time.monotonic()
            self.assertEqual(split_reply(get(proxy.port, "/n%d" % i, timeout=5))[2], b"served")
            self.assertLess(time.monotonic() - started, 1.0)
            trickling.sendall(b"X")

    def test_a_hang_up_in_one_slot_leaves_five_large_replies_whole(self):
        large = {i: bytes([65 + i]) * (1_500_000 + i) for i in range(5)}
        release = threading.Event()

        def respond(request, conn):
            path = request.split(b" ")[1]
            release.wait(10)
            if path == b"/gone":
                return http_reply(b"z" * 2_000_000)
            return http_reply(large[int(path[2:])])
        proxy = self.start_threaded(respond)
        results = {}

        def fetch(i):
            # read slowly at first, so that the sends overlap the hang-up
            with socket.create_connection((LOOPBACK, proxy.port), timeout=20) as s:
                s.sendall(b"GET /L%d HTTP/1.1\r\nHost: x\r\n\r\n" % i)
                data = b""
                while True:
                    piece = s.recv(65536)
                    if not piece:
                        break
                    data += piece
                    if len(data) < 300_000:
                        time.sleep(0.01)
                results[i] = data

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(5)]
        for t in threads:
            t.start()
        gone = socket.create_connection((LOOPBACK, proxy.port), timeout=5)
        gone.sendall(b"GET /gone HTTP/1.1\r\nHost: x\r\n\r\n")
        deadline = time.monotonic() + 10
        while len(self.blog.requests) < 6 and time.monotonic() < deadline:
            time.sleep(0.01)
        gone.close()
        release.set()
        for t in threads:
            t.join(30)
        for i in range(5):
            self.assertEqual(split_reply(results[i])[2], large[i], "reply %d" % i)
        proxy.wait_for_line("Error while sending")  # the reply to the one that hung up failed
        self.assertIsNone(proxy.process.poll())
        self.assertEqual(split_reply(get(proxy.port, "/L0"))[2], large[0])


    @unittest.skipIf("MIVREL_MEMCHECK_TARGET" in os.environ or WINDOWS,
                     "valgrind and wine need descriptors of their own")
    def test_too_many_open_files_pauses_accepting_and_serves_on(self):
        def respond(request, conn):
            time.sleep(1.0)
            return http_reply(b"page " + request.split(b" ")[1])
        self.blog = BlogServer(respond, threaded=True)
        self.addCleanup(self.blog.stop)
        # three standard streams, the listener, one browser and its blog connection: a second
        # browser cannot be accepted until the first exchange is over
        self.proxy = Proxy(conf(self.blog.port, free_port()), open_files=6)
        self.addCleanup(self.finish_proxy, self.proxy)
        first = threading.Thread(target=lambda: results.append(get(self.proxy.port, "/a")))
        results = []
        first.start()
        time.sleep(0.3)  # the first exchange holds its two descriptors, waiting for the blog
        started = time.monotonic()
        self.assertEqual(split_reply(get(self.proxy.port, "/b"))[2], b"page /b")
        self.assertGreater(time.monotonic() - started, 1.4)  # served once the first was over
        first.join(10)
        self.assertEqual(split_reply(results[0])[2], b"page /a")
        # said when the shortage begins, not at every retry while it lasts (ten a second)
        said = self.proxy.wait_for_count("Unable to accept connection: rc = 24.", 1)
        self.assertTrue(1 <= said <= 3, self.proxy.output)
        self.assertIsNone(self.proxy.process.poll())


if __name__ == "__main__":
    unittest.main()
