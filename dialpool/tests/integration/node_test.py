"""`dialpool node` as a user runs it: its answers over real connections from
chosen loopback addresses, X-Forwarded-For only from a trusted one, its
errors and exit statuses, and a clean stop on SIGTERM and SIGINT. Uses the
region database that scripts/setup fetches into build/ip2region."""

import http.client
import os
import signal
import subprocess
import sys

import pooltest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
REGION_DB = os.path.join(ROOT, "build", "ip2region", "ip2region.db")
PATH = "/plug/Node/Node_Log.asp?jd=15"


class NodeHost:
    def __init__(self, workdir, *args):
        self.port = pooltest.free_port()
        self.output = os.path.join(workdir, "node-%d.txt" % self.port)
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(
                [pooltest.paths.dialpool, "node", "--listen", "127.0.0.1:%d" % self.port, "--region-db", REGION_DB,
                 *args], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=pooltest.end_with_parent)
        pooltest.wait_until(lambda: "node: listening on" in self.printed() or self.process.poll() is not None, 30,
                            "dialpool node started")
        if self.process.poll() is not None:
            raise AssertionError("dialpool node exited: " + self.printed())

    def printed(self):
        with open(self.output, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def ask(self, method="GET", path=PATH, source="127.0.0.1", headers=None):
        """(status, headers, body text) of one request from `source`."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10, source_address=(source, 0))
        try:
            connection.request(method, path, headers=headers or {})
            answer = connection.getresponse()
            return answer.status, dict(answer.getheaders()), answer.read().decode("utf-8")
        finally:
            connection.close()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            self.process.send_signal(sig)
            return self.process.wait(timeout=10)
        return self.process.returncode


def body(address, region):
    return "IP：%s，地区：%s，" % (address, region)


class NodeTest(pooltest.PoolCase):
    def setUp(self):
        super().setUp()
        if not os.path.exists(REGION_DB):
            self.fail("no region database at %s (scripts/setup fetches it)" % REGION_DB)

    def start(self, *args):
        node = NodeHost(self.workdir, *args)
        self.processes.append(node)
        return node

    def run_node(self, *args):
        return subprocess.run([pooltest.paths.dialpool, "node", *args], capture_output=True, timeout=30,
                              stdin=subprocess.DEVNULL)

    def test_answers_and_whose_forwarding_is_trusted(self):
        node = self.start("--trust-forwarded", "127.0.0.2/32,::1")
        shenzhen = ("1.0.8.1", "中国广东省广州市 电信")
        cases = [
            # what, method, path, source, X-Forwarded-For, status, body
            ("the peer, a reserved address", "GET", PATH, "127.0.0.1", None, 200, body("127.0.0.1", "")),
            ("an untrusted peer's header is ignored", "GET", PATH, "127.0.0.1", "1.0.8.1", 200,
             body("127.0.0.1", "")),
            ("a trusted proxy's client", "GET", PATH, "127.0.0.2", "1.0.8.1", 200, body(*shenzhen)),
            ("a chain through the trusted proxy", "GET", PATH, "127.0.0.2", "8.8.8.8, 1.0.8.1, 127.0.0.2", 200,
             body(*shenzhen)),
            ("abroad", "GET", PATH, "127.0.0.2", "8.8.8.8", 200, body("8.8.8.8", "中国境外美国")),
            ("a trusted proxy's bad header", "GET", PATH, "127.0.0.2", "unknown", 400, None),
            ("another path", "GET", "/plug/Node/Other.asp", "127.0.0.1", None, 404, None),
            ("another method", "POST", PATH, "127.0.0.1", None, 405, None),
            ("HEAD", "HEAD", PATH, "127.0.0.1", None, 405, None),
        ]
        for what, method, path, source, forwarded, status, text in cases:
            with self.subTest(what):
                headers = {"X-Forwarded-For": forwarded} if forwarded else {}
                got_status, got_headers, got_body = node.ask(method, path, source, headers)
                self.assertEqual(got_status, status)
                self.assertEqual(got_headers.get("Connection"), "close")
                if status == 405:
                    self.assertEqual(got_headers.get("Allow"), "GET")
                if text is not None:
                    self.assertEqual(got_body, text)
                    self.assertEqual(got_headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(node.stop(), 0)
        # Text lines begin with their UTC time.
        lines = [line.split(" ", 1)[1] for line in node.printed().splitlines()]
        self.assertRegex(lines[0], r"^node: listening on 127\.0\.0\.1:\d+, region database .*ip2region\.db "
                                   r"\(\d+ ranges\), X-Forwarded-For trusted from 127\.0\.0\.2/32,::1/128$")
        self.assertEqual(lines[1:], ["signal SIGTERM: stopping", "exit"], "one line at start, none per request")

    def test_sigint_stops_it_too(self):
        node = self.start()
        self.assertEqual(node.ask()[0], 200)
        self.assertEqual(node.stop(signal.SIGINT), 0)
        self.assertIn("X-Forwarded-For ignored", node.printed())
        lines = [line.split(" ", 1)[1] for line in node.printed().splitlines()]
        self.assertEqual(lines[-2:], ["signal SIGINT: stopping", "exit"], node.printed())

    def test_lookup(self):
        cases = [("1.0.8.1", "中国广东省广州市 电信"), ("::ffff:1.2.2.1", "中国北京市 联通"), ("8.8.8.8", "中国境外美国"),
                 ("10.1.2.3", ""), ("2001:db8::1", "")]
        for address, region in cases:
            with self.subTest(address):
                done = self.run_node("--lookup", address, "--region-db", REGION_DB)
                self.assertEqual((done.returncode, done.stdout.decode()), (0, region + "\n"))

    def test_errors_and_exit_statuses(self):
        garbage = os.path.join(self.workdir, "garbage.db")
        with open(garbage, "wb") as out:
            out.write(b"not a database at all")
        truncated = os.path.join(self.workdir, "truncated.db")
        with open(REGION_DB, "rb") as source, open(truncated, "wb") as out:
            out.write(source.read(1000000))
        busy = self.start()
        missing = os.path.join(self.workdir, "absent.db")
        cases = [
            # what, arguments, exit status, stderr pattern
            ("listen without a port", ["--listen", "127.0.0.1", "--region-db", REGION_DB], 2,
             r'bad --listen "127\.0\.0\.1"'),
            ("listen on a name", ["--listen", "localhost:8081", "--region-db", REGION_DB], 2, r"bad --listen"),
            ("a CIDR with host bits", ["--listen", "127.0.0.1:1", "--trust-forwarded", "10.1.0.0/8",
                                       "--region-db", REGION_DB], 2,
             r'bad --trust-forwarded: "10\.1\.0\.0/8" has bits set past its prefix \(the network is 10\.0\.0\.0/8\)'),
            ("not a CIDR", ["--trust-forwarded", "proxy.example", "--region-db", REGION_DB], 2,
             r'"proxy\.example" is not an address or CIDR'),
            ("no database", ["--listen", "127.0.0.1:1", "--region-db", missing], 1,
             r"region database .*absent\.db: No such file or directory"),
            ("not a database", ["--listen", "127.0.0.1:1", "--region-db", garbage], 1,
             r"region database .*garbage\.db: bad header"),
            ("a cut database", ["--listen", "127.0.0.1:1", "--region-db", truncated], 1,
             r"region database .*truncated\.db: bad header"),
            ("the port is taken", ["--listen", "127.0.0.1:%d" % busy.port, "--region-db", REGION_DB], 1,
             r"cannot listen on 127\.0\.0\.1:\d+: Address already in use"),
            ("lookup of a name", ["--lookup", "example.net", "--region-db", REGION_DB], 2,
             r'--lookup needs an IPv4 or IPv6 address, not "example\.net"'),
            ("lookup on a bad database", ["--lookup", "1.2.3.4", "--region-db", garbage], 1, r"bad header"),
            ("unknown argument", ["--port", "8081"], 2, r"not expected: 8081 --port"),
            ("value missing", ["--region-db"], 2, r"--region-db: 1 required FILE missing"),
        ]
        for what, args, status, pattern in cases:
            with self.subTest(what):
                done = self.run_node(*args)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertRegex(done.stderr.decode(), pattern)
                self.assertEqual(done.stdout, b"")
        self.assertEqual(busy.ask()[0], 200, "the node host that holds the port still answers")


if __name__ == "__main__":
    sys.exit(pooltest.main())
