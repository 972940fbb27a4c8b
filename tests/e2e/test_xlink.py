"""The one-click X, made safe: only an "X" link from a page this proxy served since it started lists
an author; everything else that merely looks like one lists nothing."""
import re
import unittest

from harness import LINE_END, LOOPBACK, Proxy, ProxyCase, exchange, get, http_reply, split_reply
from test_filter import DISCUSSION, kept_blocks
from test_live import post


class XLink(ProxyCase, unittest.TestCase):
    def setUp(self):
        self.start(lambda req, conn: http_reply(DISCUSSION))
        self.port = self.proxy.port

    def read_file(self):
        with open(self.proxy.conf_path, "rb") as f:
            return f.read()

    def x_path(self, author="Ann Example"):
        for _, who, x_url in kept_blocks(split_reply(get(self.port, "/threads/1"))[2]):
            if who == author:
                return x_url.split("%s:%d" % (LOOPBACK, self.port), 1)[1]
        raise AssertionError("no X link for " + author)

    def command(self, path, headers=b"", version=b"HTTP/1.1", method=b"GET"):
        return exchange(self.port, b"%s %s %s\r\nHost: x\r\n%s\r\n" % (method, path.encode(), version,
                                                                     headers))

    def test_a_click_lists_the_author_says_so_and_undo_takes_it_back(self):
        before = self.read_file()
        reply = self.command(self.x_path("Rex Troll"),
                             b"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                             b"Sec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\n")
        page = split_reply(reply)[2]
        self.assertIn(b'Name "Rex Troll" has been added', page)
        self.assertEqual(self.read_file(), before + b"name Rex Troll" + LINE_END +
                         b"link http://rex.example/" + LINE_END)
        self.proxy.wait_for_line('Listed in mivrel.conf: name "Rex Troll", link "http://rex.example/".')
        # the page's Undo button takes out exactly the two lines the click added
        form = re.search(rb'<form method="post" action="/mivrel/remove">(.*?)</form>', page, re.S)
        fields = re.findall(rb'name="(\w+)" value="([^"]*)"', form.group(1))
        status, _, undone = split_reply(post(self.port, "/mivrel/remove",
                                             b"&".join(b"%s=%s" % f for f in fields)))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(b"Removed from mivrel.conf: name &quot;Rex Troll&quot;, link", undone)
        self.assertEqual(self.read_file(), before)
        self.assertIn("Rex Troll", [who for _, who, _ in kept_blocks(
            split_reply(get(self.port, "/threads/1"))[2])])

    def test_links_without_the_secret_or_from_elsewhere_list_nothing(self):
        before = self.read_file()
        path = self.x_path()
        secret = path[-33:-1]
        cases = {
            "secret removed": (path.replace(secret, ""), b""),
            "secret changed": (path.replace(secret, secret[::-1]), b""),
            "no closing slash": (path[:-1], b""),
            "an image on the page": (path, b"Sec-Fetch-Dest: image\r\nSec-Fetch-Site: same-origin\r\n"),
            "another site": (path, b"Sec-Fetch-Site: cross-site\r\nSec-Fetch-Dest: document\r\n"),
            "a sister site": (path, b"Sec-Fetch-Site: same-site\r\n"),
        }
        for name, (target, headers) in cases.items():
            with self.subTest(name):
                status, _, page = split_reply(self.command(target, headers))
                self.assertEqual(status, b"HTTP/1.1 403 Forbidden")
                self.assertIn(b"did not come from a page this proxy served since it last started",
                              page)
                self.assertIn(b"Reload the discussion and click the X again", page)
        self.assertEqual(self.read_file(), before)
        self.assertEqual(self.proxy.wait_for_count("was refused; nothing was listed", len(cases)),
                         len(cases))

    def test_a_link_from_before_a_restart_is_refused(self):
        before = self.read_file()
        path = self.x_path()
        self.proxy.stop()
        self.proxy = Proxy(workdir=self.proxy.workdir)
        self.addCleanup(self.finish_proxy, self.proxy)
        self.assertEqual(split_reply(self.command(path))[0], b"HTTP/1.1 403 Forbidden")
        self.assertEqual(self.read_file(), before)

    def test_requests_that_merely_hold_the_path_go_to_the_blog(self):
        before = self.read_file()
        path = self.x_path()
        asked = self.blog.connections
        for target, method in ((path, b"HEAD"), (path, b"DELETE"), (path, b"POST"),
                               ("/discussion/x?next=" + path, b"GET"),
                               ("/other" + path, b"GET")):
            with self.subTest(method=method, target=target[:30]):
                reply = self.command(target, method=method)
                self.assertTrue(reply.startswith(b"HTTP/1.1 200 OK"), reply[:60])
        self.assertEqual(self.blog.connections, asked + 5)
        self.assertEqual(self.read_file(), before)

    def test_the_status_line_names_only_the_version(self):
        path = self.x_path()
        for version, status in ((b"HTTP/1.0", b"HTTP/1.0 200 OK"), (b"HTTP/1.1", b"HTTP/1.1 200 OK"),
                                (b"HTTP/9.9", b"HTTP/1.0 200 OK"), (b"<b>junk", b"HTTP/1.0 200 OK")):
            with self.subTest(version=version):
                self.assertEqual(split_reply(self.command(path, version=version))[0], status)
        injected = self.command(path + "zz<b>INJECT")
        self.assertEqual(split_reply(injected)[0], b"HTTP/1.1 200 OK")
        self.assertNotIn(b"INJECT", injected.split(b"\r\n\r\n")[0])

    def test_a_full_table_appends_nothing(self):
        with open(self.proxy.conf_path, "a") as f:
            f.write("".join("name Reader %d\n" % i for i in range(128)))
        get(self.port, "/threads/1")  # the file is read again before this page
        before = self.read_file()
        page = split_reply(self.command(self.x_path()))[2]
        self.assertIn(b"was not added: the list holds its 128 entries", page)
        for _ in range(20):  # bounded: a page full of such images appends nothing either
            self.command(self.x_path())
        self.assertEqual(self.read_file(), before)


if __name__ == "__main__":
    unittest.main()
