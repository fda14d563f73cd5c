"""The simulated fleet itself: the other tests and the benchmarks believe
its replies, its request log and its overlap count, so they are checked
here against a plain socket client and a real redis-server."""

import re
import select
import socket
import subprocess
import sys
import time
import tomllib

import pooltest

COMMA = "，".encode("gbk")
LOOKUP = re.compile(rb"(\d+)" + COMMA + rb"(\d{1,3}(?:\.\d{1,3}){3})" + COMMA + rb"((?:(?!" + COMMA + rb").)*)" + COMMA,
                    re.DOTALL)
TIMEOUT1 = re.compile(rb"\d+" + COMMA + "查询超时1".encode("gbk") + COMMA)
TIMEOUT2 = re.compile(rb"\d+" + COMMA + "查询超时2".encode("gbk") + COMMA)


def valid_ip(text):
    return all(0 <= int(part) <= 255 for part in text.split(b"."))


def read_for(client, seconds):
    """What arrives within the time, and whether the peer closed."""
    received = b""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client], [], [], left)[0]:
            return received, False
        chunk = client.recv(4096)
        if not chunk:
            return received, True
        received += chunk


def read_reply(client, limit=5.0):
    """Bytes until they form one reply of any known form."""
    received = b""
    deadline = time.monotonic() + limit
    while not any(form.fullmatch(received) for form in (LOOKUP, TIMEOUT1, TIMEOUT2)):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([client], [], [], left)[0]:
            break
        chunk = client.recv(4096)
        if not chunk:
            break
        received += chunk
    return received


class DialsimTest(pooltest.PoolCase):
    needs_dialpool = False

    def connect(self, sim, name):
        client = socket.create_connection((sim.address(name), 19730), timeout=5)
        self.addCleanup(client.close)
        return client

    def test_replies_are_dialserver_lookups_from_the_machine_pool(self):
        sim = self.start_sim(3, ["--delay-ms", "40", "--ips", "2",
                                 "--override", "sim3:pool=198.51.100.77+198.51.100.78"])
        seen = {}
        for name in sim.names():
            client = self.connect(sim, name)
            for _ in range(6):  # one connection, several requests: it stays open
                client.sendall(b"\n")
                reply = read_reply(client)
                match = LOOKUP.fullmatch(reply)
                self.assertIsNotNone(match, "%s: %r" % (name, reply))
                elapsed, ip, region = match.groups()
                self.assertGreaterEqual(int(elapsed), 40)
                self.assertTrue(valid_ip(ip), ip)
                self.assertLessEqual(len(region), 12)
                self.assertRegex(region.decode("gbk"), r"^\w+[省市]$")
                seen.setdefault(name, set()).add(ip.decode())
        self.assertLessEqual(len(seen["sim1"]), 2)
        self.assertFalse(seen["sim1"] & seen["sim2"], "machines draw from pools of their own")
        self.assertLessEqual(seen["sim3"], {"198.51.100.77", "198.51.100.78"})
        for ip in seen["sim1"] | seen["sim2"]:
            self.assertRegex(ip, r"^(192\.0\.2|198\.51\.100|203\.0\.113|198\.1[89]\.\d+)\.\d+$")

        logged = pooltest.wait_until(lambda: len(sim.requests()) == 18 and sim.requests(), 5, "18 log lines")
        for request in logged:
            self.assertEqual((request["outcome"], request["overlap"], request["published"]), ("ip", "no", "-"))
            self.assertGreaterEqual(request["end"] - request["start"], 0.035)
            self.assertIn(request["ip"], seen[request["name"]])

    def test_failure_kinds(self):
        cases = [  # (machine, override, check of what the client gets)
            ("sim1", "timeout1=1", lambda got, closed: TIMEOUT1.fullmatch(got) and not closed),
            ("sim2", "timeout2=1", lambda got, closed: TIMEOUT2.fullmatch(got) and not closed),
            ("sim3", "garbage=1", lambda got, closed: got and not closed and not any(
                form.fullmatch(got) for form in (TIMEOUT1, TIMEOUT2))
                and not (LOOKUP.fullmatch(got) and valid_ip(LOOKUP.fullmatch(got).group(2)))),
            ("sim4", "silence=1", lambda got, closed: got == b"" and not closed),
            ("sim5", "drop=1", lambda got, closed: got == b"" and closed),
        ]
        overrides = []
        for name, override, _ in cases:
            overrides += ["--override", name + ":" + override]
        sim = self.start_sim(6, ["--delay-ms", "30", *overrides, "--override", "sim6:down=1"])
        for name, override, check in cases:
            for _ in range(4):  # garbage comes in several shapes
                client = socket.create_connection((sim.address(name), 19730), timeout=5)
                client.sendall(b"x")
                got, closed = read_for(client, 0.25)
                client.close()
                self.assertTrue(check(got, closed), "%s: got %r, closed %s" % (override, got, closed))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((sim.address("sim6"), 19730), timeout=5)

        outcomes = {name: override.split("=")[0] for name, override, _ in cases}
        outcomes["sim5"] = "drop"
        pooltest.wait_until(lambda: len(sim.requests()) == 20, 5, "20 log lines")
        for request in sim.requests():
            self.assertEqual(request["outcome"], outcomes[request["name"]], request)
            self.assertEqual(request["ip"], "-")
        summary = sim.stop()
        self.assertIn("20 requests (ip 0, timeout1 4, timeout2 4, garbage 4, silence 4, drop 4, gone 0), "
                      "overlaps 0", summary)

    def test_one_redial_at_a_time_and_overlaps_counted(self):
        sim = self.start_sim(3, ["--delay-ms", "300"])
        # Two controllers at once on sim1: the second waits its turn.
        first, second = self.connect(sim, "sim1"), self.connect(sim, "sim1")
        # Meanwhile sim2 redials in parallel, not after them.
        other = self.connect(sim, "sim2")
        began = time.monotonic()
        first.sendall(b"1")
        second.sendall(b"2")
        other.sendall(b"3")
        self.assertTrue(LOOKUP.fullmatch(read_reply(other)))
        self.assertTrue(LOOKUP.fullmatch(read_reply(first)))
        one = time.monotonic() - began
        self.assertTrue(LOOKUP.fullmatch(read_reply(second)))
        both = time.monotonic() - began
        self.assertLess(one, 0.55)
        self.assertGreaterEqual(both, 0.6)

        # A controller that gives up does not stop the redial: a request
        # right after it still overlaps.
        leaving = socket.create_connection((sim.address("sim3"), 19730), timeout=5)
        leaving.sendall(b"1")
        time.sleep(0.05)  # the bytes must arrive before the close
        leaving.close()
        late = self.connect(sim, "sim3")
        late.sendall(b"2")
        self.assertTrue(LOOKUP.fullmatch(read_reply(late)))

        requests = pooltest.wait_until(lambda: len(sim.requests()) == 5 and sim.requests(), 5, "5 log lines")
        overlap = {(r["name"], r["client"]): r["overlap"] for r in requests}
        self.assertEqual([r["overlap"] for r in requests if r["name"] == "sim1"], ["yes", "yes"])
        self.assertEqual(overlap[("sim2", "open")], "no")
        self.assertEqual(overlap[("sim3", "gone")], "yes")
        self.assertEqual(overlap[("sim3", "open")], "yes")
        summary = sim.stop()
        self.assertIn("overlaps 2\n", summary)
        self.assertIn("dialsim: overlaps sim1 1 of 2 requests", summary)
        self.assertIn("dialsim: overlaps sim3 1 of 2 requests", summary)

    def test_redis_check_at_arrival(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        store.call("HSET", "pool", "sim1", "198.51.100.1:3128")
        sim = self.start_sim(2, ["--delay-ms", "20"], check=(redis.port, "pool"))
        for name in ("sim1", "sim2"):
            client = self.connect(sim, name)
            client.sendall(b"\n")
            self.assertTrue(LOOKUP.fullmatch(read_reply(client)))
        redis.kill()
        # Without Redis the machines still answer at once; the check is unknown.
        client = self.connect(sim, "sim1")
        began = time.monotonic()
        client.sendall(b"\n")
        self.assertTrue(LOOKUP.fullmatch(read_reply(client)))
        self.assertLess(time.monotonic() - began, 1.0)
        requests = pooltest.wait_until(lambda: len(sim.requests()) == 3 and sim.requests(), 5, "3 log lines")
        self.assertEqual([(r["name"], r["published"]) for r in requests],
                         [("sim1", "yes"), ("sim2", "no"), ("sim1", "unknown")])

    def test_fleet_out_and_usage_errors(self):
        sim = self.start_sim(300, ["--delay-ms", "10"], proxy_port=8080)
        with open(sim.fleet_path, "rb") as handle:
            hosts = tomllib.load(handle)["host"]
        self.assertEqual(len(hosts), 300)
        self.assertEqual(hosts[0], {"name": "sim1", "address": sim.first, "port": 19730, "proxy_port": 8080})
        addresses = [host["address"] for host in hosts]
        self.assertEqual(len(set(addresses)), 300)
        self.assertFalse([a for a in addresses if a.endswith((".0", ".255"))], "no .0 or .255")
        self.assertEqual(hosts[254]["address"].rsplit(".", 1)[1], "1")  # 254 per block

        bad = [["--machines", "0"], ["--machines", "2", "--fail", "timeout1=0.7,drop=0.5"],
               ["--machines", "2", "--fail", "lost=0.1"], ["--machines", "2", "--delay-ms", "9-3"],
               ["--machines", "2", "--override", "sim9:ips=2"], ["--machines", "2", "--override", "sim1:pool=1.2.3"],
               ["--machines", "2", "--check-redis", "127.0.0.1:1"], ["--first"]]
        for args in bad:
            done = subprocess.run([pooltest.paths.dialsim, *args], capture_output=True, timeout=10)
            self.assertEqual(done.returncode, 2, "%s: %r" % (args, done.stderr))
            self.assertIn(b"usage:", done.stderr, args)


if __name__ == "__main__":
    sys.exit(pooltest.main())
