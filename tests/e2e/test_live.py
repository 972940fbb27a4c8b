"""The kill file, live: edits made on disk while the proxy runs take effect on the next page."""
import os
import time
import unittest

from harness import LOOPBACK, BlogServer, ProxyCase, conf, free_port, get, http_reply, split_reply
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


if __name__ == "__main__":
    unittest.main()
