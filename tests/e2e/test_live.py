"""The kill file, live: edits made on disk while the proxy runs take effect on the next page; the
list page shows the file and removes entries from it."""
import os
import re
import unittest

from harness import (LOOPBACK, BlogServer, ProxyCase, conf, exchange, free_port, get, http_reply,
                     split_reply)
from test_filter import DISCUSSION, kept_blocks


def authors(port):
    return [who for _, who, _ in kept_blocks(split_reply(get(port, "/threads/1"))[2])]


def x_link_of(port, author):
    for _, who, x_url in kept_blocks(split_reply(get(port, "/threads/1"))[2]):
        if who == author:
            return x_url.split("%s:%d" % (LOOPBACK, port), 1)[1]
    raise AssertionError("no X link for %s" % author)


class LiveKillFile(ProxyCase, unittest.TestCase):
    def setUp(self):
        self.start(lambda req, conn: http_reply(DISCUSSION))
        self.port = self.proxy.port  # the kill file may name another, or be gone
        self.settings = conf(self.blog.port, self.port)

    def write(self, *lines):
        # a file of another size each time, so that its stamp surely changes
        with open(self.proxy.conf_path, "w") as f:
            f.write(self.settings + "".join(line + "\n" for line in lines))

    def test_entries_added_or_deleted_by_hand_take_effect_on_the_next_page(self):
        everyone = ["Ann Example", "Rex Troll", "Cy Cynic", "Rex Troll", "Dot", "Eve Listed"]
        self.assertEqual(authors(self.port), everyone)
        self.write("name Dot")
        self.assertEqual(authors(self.port), [a for a in everyone if a != "Dot"])
        self.proxy.wait_for_line("mivrel.conf changed; it is read again.")
        self.proxy.wait_for_line('      name: "Dot"')
        # an author listed by hand: the "X" from a page served before says so and adds nothing
        x_link = x_link_of(self.port, "Ann Example")
        self.write("name Dot", "name Ann Example")
        with open(self.proxy.conf_path) as f:
            before = f.read()
        page = split_reply(get(self.port, x_link))[2]
        self.assertIn(b'Name "Ann Example" is already listed', page)
        with open(self.proxy.conf_path) as f:
            self.assertEqual(f.read(), before)
        self.write()
        self.assertEqual(authors(self.port), everyone)

    def test_a_file_that_changes_many_times_a_second_ends_with_the_last_list(self):
        names = ["Ann Example", "Cy Cynic", "Dot", "Eve Listed"]
        for i in range(40):  # bounded: forty rewrites, a page after every other one
            self.write("name " + names[i % 4], "# rewrite %d" % i)
            if i % 2:
                authors(self.port)
        self.write("name Dot", "name Eve Listed")
        self.assertEqual(authors(self.port), ["Ann Example", "Rex Troll", "Cy Cynic", "Rex Troll"])

    def test_a_new_server_is_used_and_a_new_port_waits_for_the_next_start(self):
        other = BlogServer(lambda req, conn: http_reply(b"the other blog"))
        self.addCleanup(other.stop)
        with open(self.proxy.conf_path, "w") as f:
            f.write(conf(other.port, free_port()))
        self.assertEqual(split_reply(get(self.port, "/"))[2], b"the other blog")
        self.proxy.wait_for_line('Server "%s:%d" resolves to' % (LOOPBACK, other.port))
        self.proxy.wait_for_line("The new host and port take effect at the next start")
        # a server that cannot be resolved leaves the one in use
        with open(self.proxy.conf_path, "w") as f:
            f.write(conf(other.port, self.port).replace("server 127.0.0.1:%d" % other.port,
                                                              "server no-such-host.invalid"))
        self.assertEqual(split_reply(get(self.port, "/"))[2], b"the other blog")
        self.proxy.wait_for_line('The server stays "%s:%d".' % (LOOPBACK, other.port))

    def test_a_file_that_disappears_keeps_the_list_and_says_so_once(self):
        self.write("name Dot")
        authors(self.port)
        os.unlink(self.proxy.conf_path)
        for _ in range(3):
            self.assertNotIn("Dot", authors(self.port))
        self.assertEqual(sum("mivrel.conf is gone" in l for l in self.proxy.lines), 1)


def remove_forms(page):
    """{shown text: form body} of every Remove form on a page."""
    forms = {}
    for text, form in re.findall(r'<li><code>([^<]*)</code>\r\n(<form .*?</form>)', page.decode(),
                                 re.S):
        fields = re.findall(r'name="(\w+)" value="([^"]*)"', form)
        forms[text] = "&".join("%s=%s" % f for f in fields).encode()
    return forms


def post(port, path, body, extra=b""):
    return exchange(port, b"POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: "
                          b"application/x-www-form-urlencoded\r\nContent-Length: %d\r\n%s\r\n"
                    % (path.encode(), len(body), extra) + body)


class ListPage(ProxyCase, unittest.TestCase):
    KILL = ["# hidden authors", "name Dot", "NAME ignored", "name  Eve   Listed  ", "",
            "link http://rex.example/", "cont <b>bold</b> & more", "xurl ads.example"]

    def setUp(self):
        self.start(lambda req, conn: http_reply(DISCUSSION), *self.KILL)
        self.port = self.proxy.port

    def read_file(self):
        with open(self.proxy.conf_path, "rb") as f:
            return f.read()

    def test_the_list_page_shows_the_file_and_a_get_changes_nothing(self):
        before = self.read_file()
        status, headers, page = split_reply(get(self.port, "/mivrel/"))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        text = page.decode()
        for heading, shown in (("Names", "Dot"), ("Names", "Eve Listed"),
                               ("Links", "http://rex.example/"),
                               ("Words and phrases", "&lt;b&gt;bold&lt;/b&gt; &amp; more"),
                               ("URL fragments", "ads.example")):
            self.assertIn("<code>%s</code>" % shown, text)
            self.assertLess(text.index("<h2>%s</h2>" % heading), text.index(shown))
        self.assertIn("<code>%s:%d</code>" % (LOOPBACK, self.blog.port), text)
        self.assertNotIn("ignored", text)  # a line the proxy did not take is not offered
        self.assertEqual(len(remove_forms(page)), 5)
        self.assertEqual(self.read_file(), before)
        self.assertEqual(self.blog.connections, 0)

    def test_remove_takes_out_one_line_and_the_author_is_back_on_the_next_page(self):
        before = self.read_file()
        self.assertNotIn("Dot", authors(self.port))
        forms = remove_forms(split_reply(get(self.port, "/mivrel/"))[2])
        status, _, page = split_reply(post(self.port, "/mivrel/remove", forms["Dot"]))
        self.assertEqual(status, b"HTTP/1.1 200 OK")
        self.assertIn(b'Removed from mivrel.conf: name &quot;Dot&quot;.', page)
        self.assertEqual(self.read_file(), before.replace(b"name Dot\n", b""))
        self.assertIn("Dot", authors(self.port))
        self.proxy.wait_for_line('Removed from mivrel.conf: name "Dot" (line 5).')
        # the same form again: the entry is gone, nothing else is removed
        status, _, page = split_reply(post(self.port, "/mivrel/remove", forms["Dot"]))
        self.assertEqual(status, b"HTTP/1.1 409 Conflict")
        self.assertEqual(self.read_file(), before.replace(b"name Dot\n", b""))

    def test_a_remove_without_the_secret_or_from_elsewhere_changes_nothing(self):
        before = self.read_file()
        form = remove_forms(split_reply(get(self.port, "/mivrel/"))[2])["Dot"]
        wrong = re.sub(rb"secret=\w+", b"secret=" + b"0" * 32, form)
        cases = {
            "wrong secret": (wrong, b""),
            "no secret": (form.split(b"&", 1)[1], b""),
            "another site": (form, b"Sec-Fetch-Site: cross-site\r\n"),
            "an image": (form, b"Sec-Fetch-Dest: image\r\n"),
        }
        for name, (body, extra) in cases.items():
            with self.subTest(name):
                status = split_reply(post(self.port, "/mivrel/remove", body, extra))[0]
                self.assertEqual(status, b"HTTP/1.1 403 Forbidden")
        # as a GET it is no form at all: it goes to the blog
        get(self.port, "/mivrel/remove?" + form.decode())
        self.assertEqual(self.blog.connections, 1)
        self.assertEqual(self.read_file(), before)

    def test_a_rewrite_that_cannot_be_made_leaves_the_file_and_says_so(self):
        before = self.read_file()
        form = remove_forms(split_reply(get(self.port, "/mivrel/"))[2])["Dot"]
        # the temporary file cannot be written (a directory holds its name; root ignores modes)
        os.mkdir(os.path.join(self.proxy.workdir, "mivrel.conf.new"))
        status, _, page = split_reply(post(self.port, "/mivrel/remove", form))
        self.assertEqual(status, b"HTTP/1.1 500 Internal Server Error")
        self.assertIn(b"mivrel.conf.new cannot be written", page)
        self.assertEqual(self.read_file(), before)
        self.proxy.wait_for_line("Removing from mivrel.conf failed")


if __name__ == "__main__":
    unittest.main()
