#!/usr/bin/env python3
"""Loopback servers for the TLS layer's test, one listener per certificate or behaviour.

Usage: tls_peer.py CERT_DIR   (the files of tests/e2e/tls_certs.py)

Prints one line of NAME=PORT pairs and serves until its standard input closes:
  good             good.pem, TLS 1.2 or 1.3
  good12           good.pem, TLS 1.2 only
  other-name, expired, unknown-ca, self-signed: those certificates
  plain            a plain HTTP server: answers 400 without TLS
  hangup           reads the client's first bytes and closes

A TLS connection is asked one line, "CLOSE COUNT FILLER\\n", CLOSE being "notify" (send
close_notify, then close) or "eof" (close without it). The answer is "reused=R got=N\\n", R 1 when
the handshake resumed a session and N the bytes of the request line, then COUNT bytes i % 251.
"""
import os
import socket
import ssl
import sys
import threading

LOOPBACK = "127.0.0.1"
REQUEST_LIMIT = 8 << 20


def pattern(count):
    return bytes(range(251)) * (count // 251) + bytes(range(count % 251))


def read_line(conn):
    data = b""
    while not data.endswith(b"\n") and len(data) < REQUEST_LIMIT:
        piece = conn.recv(65536)
        if not piece:
            break
        data += piece
    return data


def answer_tls(conn):
    request = read_line(conn)
    fields = request.split(b" ", 2)
    if len(fields) < 2:
        return
    conn.sendall(b"reused=%d got=%d\n" % (conn.session_reused, len(request)) +
                 pattern(int(fields[1])))
    if fields[0] == b"notify":
        conn.unwrap().close()


def answer_plain(conn):
    conn.recv(4096)
    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")


def hang_up(conn):
    conn.recv(4096)


def tls_context(cert_dir, name, top=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(cert_dir, name + ".pem"),
                            os.path.join(cert_dir, "key.pem"))
    if top is not None:
        context.maximum_version = top
    return context


def serve(listener, context, answer):
    while True:
        conn, _ = listener.accept()
        conn.settimeout(10)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)  # no wait behind each answer
        try:
            if context is not None:
                conn = context.wrap_socket(conn, server_side=True)
            answer(conn)
        except (OSError, ValueError):
            pass  # a client that gave up or refused the certificate
        finally:
            conn.close()


def main():
    cert_dir = sys.argv[1]
    kinds = {"good": (tls_context(cert_dir, "good"), answer_tls),
             "good12": (tls_context(cert_dir, "good", ssl.TLSVersion.TLSv1_2), answer_tls),
             "plain": (None, answer_plain), "hangup": (None, hang_up)}
    for name in ["other-name", "expired", "unknown-ca", "self-signed"]:
        kinds[name] = (tls_context(cert_dir, name), answer_tls)
    ports = []
    for name, (context, answer) in kinds.items():
        listener = socket.socket()
        listener.bind((LOOPBACK, 0))
        listener.listen(8)
        ports.append("%s=%d" % (name, listener.getsockname()[1]))
        threading.Thread(target=serve, args=(listener, context, answer), daemon=True).start()
    print(" ".join(ports), flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
