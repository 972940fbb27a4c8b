#!/usr/bin/env python3
"""A test certificate authority and server certificates, made with the openssl command.

make_certificates(directory, names, ips) writes into directory:
  ca.pem           the authority to trust (point SSL_CERT_FILE at it)
  key.pem          the private key of every server certificate below
  good.pem         for the given names and IPv4 addresses, valid from yesterday for 30 days
  other-name.pem   for "other-name.test" only
  expired.pem      for the given names, valid only in January 2020
  unknown-ca.pem   for the given names, from an authority that nobody trusts
  self-signed.pem  for the given names, signed by its own key
and returns the paths by those names without ".pem". Keys are EC P-256: quick to make.

As a program: tls_certs.py DIRECTORY [--name NAME ...] [--ip ADDRESS ...] (default: localhost and
127.0.0.1) prints the paths.
"""
import argparse
import datetime
import os
import subprocess

CA_CONFIG = """[ca]
default_ca = test_ca
[test_ca]
database = %(d)s/index.txt
new_certs_dir = %(d)s/issued
serial = %(d)s/serial
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = %(san)s
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
"""


def openssl(*args):
    result = subprocess.run(["openssl"] + list(args), stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, timeout=60)
    if result.returncode != 0:
        raise RuntimeError("openssl %s failed:\n%s" % (args[0], result.stdout.decode("latin-1")))


def new_key(path):
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path)


def alt_names(names, ips):
    return ", ".join(["DNS:" + n for n in names] + ["IP:" + a for a in ips])


def openssl_time(moment):
    return moment.strftime("%Y%m%d%H%M%SZ")


class Authority:
    """One certificate authority in its own subdirectory, with its openssl ca database."""

    def __init__(self, directory, name, san):
        self.dir = os.path.join(directory, name)
        os.makedirs(os.path.join(self.dir, "issued"))
        open(os.path.join(self.dir, "index.txt"), "w").close()
        with open(os.path.join(self.dir, "serial"), "w") as f:
            f.write("1000\n")
        self.config = os.path.join(self.dir, "ca.cnf")
        with open(self.config, "w") as f:
            f.write(CA_CONFIG % {"d": self.dir, "san": san})
        self.key = os.path.join(self.dir, "ca.key")
        self.cert = os.path.join(self.dir, "ca.pem")
        new_key(self.key)
        openssl("req", "-x509", "-new", "-key", self.key, "-subj", "/CN=mivrel test " + name,
                "-days", "30", "-config", self.config, "-extensions", "authority",
                "-out", self.cert)

    def issue(self, key, common_name, out, start, end, san=None):
        request = out + ".csr"
        openssl("req", "-new", "-key", key, "-subj", "/CN=" + common_name, "-out", request)
        config = self.config
        if san is not None:
            config = out + ".cnf"
            with open(config, "w") as f:
                f.write(CA_CONFIG % {"d": self.dir, "san": san})
        openssl("ca", "-batch", "-notext", "-config", config, "-extensions", "server",
                "-cert", self.cert, "-keyfile", self.key, "-in", request, "-out", out,
                "-startdate", openssl_time(start), "-enddate", openssl_time(end))


def make_certificates(directory, names=("localhost",), ips=("127.0.0.1",)):
    now = datetime.datetime.now(datetime.timezone.utc)
    valid = (now - datetime.timedelta(days=1), now + datetime.timedelta(days=30))
    expired = (datetime.datetime(2020, 1, 1), datetime.datetime(2020, 1, 31))
    san = alt_names(names, ips)
    paths = {n: os.path.join(directory, n + ".pem") for n in
             ["ca", "key", "good", "other-name", "expired", "unknown-ca", "self-signed"]}
    trusted = Authority(directory, "trusted", san)
    stranger = Authority(directory, "stranger", san)
    with open(trusted.cert) as f, open(paths["ca"], "w") as out:
        out.write(f.read())
    new_key(paths["key"])
    trusted.issue(paths["key"], names[0], paths["good"], *valid)
    trusted.issue(paths["key"], "other-name.test", paths["other-name"], *valid,
                  san="DNS:other-name.test")
    trusted.issue(paths["key"], names[0], paths["expired"], *expired)
    stranger.issue(paths["key"], names[0], paths["unknown-ca"], *valid)
    openssl("req", "-x509", "-new", "-key", paths["key"], "-subj", "/CN=" + names[0],
            "-days", "30", "-addext", "subjectAltName=" + san, "-out", paths["self-signed"])
    return paths


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("directory")
    ap.add_argument("--name", action="append", default=[], help="a DNS name (repeatable)")
    ap.add_argument("--ip", action="append", default=[], help="an IPv4 address (repeatable)")
    args = ap.parse_args()
    os.makedirs(args.directory, exist_ok=True)
    paths = make_certificates(args.directory, tuple(args.name or ["localhost"]),
                              tuple(args.ip or ([] if args.name else ["127.0.0.1"])))
    for name, path in sorted(paths.items()):
        print("%s %s" % (name, path))


if __name__ == "__main__":
    main()
