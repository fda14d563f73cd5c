"""Hosts that give no IP: timeout 1 and 2, garbage, silence, a dropped
connection and a refused one. None is ever published, each is retried on
the backoff (10 s, then 20 s, +-10 %) and asked at most once per step, and
garbage is logged with its bytes in hex. Takes about 35 s: the backoff is
not configurable."""

import re
import sys
import time

import pooltest

FAILING = {"sim1": "timeout1=1", "sim2": "timeout2=1", "sim3": "garbage=1", "sim4": "silence=1",
           "sim5": "drop=1", "sim6": "down=1"}
TIMEOUT = 2
RUN_SECONDS = 33

# Pieces of every garbage form dialsim sends, as they appear in hex.
GARBAGE_HEX = [piece.hex() for piece in (b"<html><body>502", b"\xff\xfe\x00\x01", "，查询超时3，".encode("gbk"),
                                         "，198.51.100，".encode("gbk"), b"198.51.300.7")]


class BackoffTest(pooltest.PoolCase):
    def test_failing_hosts_back_off_and_are_never_published(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        args = ["--delay-ms", "50-150", "--ips", "100"]
        for name, override in FAILING.items():
            args += ["--override", "%s:%s" % (name, override)]
        sim = self.start_sim(12, args, check=(redis.port, self.key))
        watcher = pooltest.HashWatcher(redis.port, self.key, period=0.1)
        self.addCleanup(watcher.stop)
        dialpool = self.start_pool(self.pool_settings(redis, interval=4, timeout=TIMEOUT), sim.hosts_toml)
        began = time.time()
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 6, 5, "the 6 good hosts published")
        time.sleep(max(0.0, began + RUN_SECONDS - time.time()))  # the backoff steps take this long
        sampled = time.time()
        hosts = dialpool.hosts()
        # A good host may be between its withdraw and its publish right now.
        pooltest.wait_until(lambda: len(dialpool.get("/proxies").json()) == 6, 5,
                            lambda: "the 6 good hosts published: %r" % dialpool.get("/proxies").json())
        self.stop_pool(dialpool)
        snapshots = watcher.stop()
        summary = sim.stop()

        ever = set()
        for _, _, values in snapshots:
            ever |= set(values)
        self.assertFalse(ever & set(FAILING), "failing hosts were published")
        self.assertEqual(pooltest.publish_violations(snapshots, sim.requests(), after=began), [])

        for name, override in FAILING.items():
            record = hosts[name]
            # The third try of the silent one may be under way by now.
            self.assertIn(record["state"], ("backoff", "unreachable", "redialling"), name)
            self.assertEqual((record["ip"], record["proxy"]), ("", ""), name)
            if name == "sim6":
                continue  # refused: nothing reaches the simulator
            starts = [r["start"] for r in sorted(sim.requests(name), key=lambda r: r["start"])]
            ends = [r["end"] for r in sorted(sim.requests(name), key=lambda r: r["start"])]
            self.assertGreaterEqual(len(starts), 2, "%s was retried" % name)
            finished = len([end for end in ends if end < sampled - 0.2])
            begun = len([start for start in starts if start < sampled])
            self.assertTrue(finished <= record["failures"] <= begun,
                            "%s: %d failures, %d..%d requests" % (name, record["failures"], finished, begun))
            for step, (start, previous_end) in enumerate(zip(starts[1:], ends), 1):
                backoff = 10 * 2 ** (step - 1)
                waited = start - previous_end
                self.assertGreaterEqual(waited, 0.9 * backoff - 0.2, "%s retry %d after %.1f s" % (name, step, waited))
                self.assertLessEqual(waited, 1.1 * backoff + 1.5, "%s retry %d after %.1f s" % (name, step, waited))
            if record["failures"] >= 3:
                self.assertIn(record["state"], ("unreachable", "redialling"), "3 failures in a row: " + name)
        # Refused every time: the same steps, counted by the controller.
        self.assertIn(hosts["sim6"]["failures"], (2, 3))
        self.assertIn("overlaps 0\n", summary)

        printed = re.sub(r"[^0-9a-f]", "", dialpool.printed().lower())
        self.assertTrue(any(piece in printed for piece in GARBAGE_HEX), "garbage logged in hex")


if __name__ == "__main__":
    sys.exit(pooltest.main())
