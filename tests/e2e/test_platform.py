"""What differs between the platforms the proxy is built for, seen from outside: the line ends of
the kill file (CR LF on Windows, LF elsewhere), and the Windows build's lack of HTTPS."""
import unittest

from harness import (LINE_END, LOOPBACK, WINDOWS, Proxy, ProxyCase, conf, free_port, get,
                     http_reply, split_reply)
from test_filter import block, kept_blocks


class KillFileLineEnds(ProxyCase, unittest.TestCase):
    def test_file_with_cr_lf_lines_is_read_and_appended_with_the_platforms_line_end(self):
        page = block("", "Bo Added", "Hello.", link="http://bo.example/").encode()
        self.start(lambda req, conn: http_reply(page))
        port = self.proxy.port
        self.proxy.stop()
        # a file as a Windows editor writes it, its last line without a line end
        text = conf(self.blog.port, port, "name Ann Listed", "cont spam").replace("\n", "\r\n")
        text = text[:-2]
        with open(self.proxy.conf_path, "wb") as f:
            f.write(text.encode())
        proxy = Proxy(workdir=self.proxy.workdir)
        self.addCleanup(self.finish_proxy, proxy)
        self.assertIn('      name: "Ann Listed"', proxy.lines)
        self.assertIn('   content: "spam"', proxy.lines)
        self.assertIn('      port: %d' % port, proxy.lines)

        [(_, _, x_url)] = kept_blocks(split_reply(get(port, "/"))[2])
        confirm = split_reply(get(port, x_url.split("%s:%d" % (LOOPBACK, port), 1)[1]))[2]
        self.assertIn(b'Name "Bo Added" has been added', confirm)
        with open(proxy.conf_path, "rb") as f:
            appended = f.read()[len(text):]
        self.assertEqual(appended, LINE_END + b"name Bo Added" + LINE_END +
                         b"link http://bo.example/" + LINE_END)


@unittest.skipUnless(WINDOWS, "the Windows build has no TLS library; this one may have")
class HttpsOnWindows(unittest.TestCase):
    def test_https_server_ends_the_start_with_a_clear_line(self):
        proxy = Proxy("server https://127.0.0.1:%d\nhost 127.0.0.1\nport %d\n"
                      % (free_port(), free_port()), wait=False)
        self.assertEqual(proxy.wait_exit(), 1)
        self.assertEqual(proxy.lines[-1],
                         "Unable to start TLS: HTTPS is not supported in this build.")
        self.assertEqual(proxy.odd_line_ends, [])


if __name__ == "__main__":
    unittest.main()
