"""The pool in a real redis-server over 20 simulated machines that sometimes
fail: the hash is the live set, every request comes after its withdraw (seen
by the simulator at arrival), only what a machine answered is published, one
request per machine at a time, and a restarted controller takes the hash
over."""

import json
import sys
import time

import pooltest

# Every host fails now and then; three always fail, one way each, so that
# every kind of failure is met in every run.
KINDS = ("timeout1", "timeout2", "garbage")
FLAKY = ["--delay-ms", "100-400", "--ips", "50", "--fail", ",".join(k + "=0.03" for k in KINDS)]
for machine, always in zip(("sim18", "sim19", "sim20"), KINDS):
    for kind in sorted(KINDS, key=lambda k: k == always):  # zeros first: a machine's rates add up to 1 at most
        FLAKY += ["--override", "%s:%s=%d" % (machine, kind, kind == always)]


class PoolRedisTest(pooltest.PoolCase):
    def test_hash_is_the_live_set_and_withdraw_comes_first(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        # Left over from an earlier controller: a host no longer in the fleet
        # and a stale address of one that is.
        store.call("HSET", self.key, "ghost", "198.51.100.9:3128", "sim1", "192.0.2.250:3128")
        store.call("HSET", self.key + ":hosts", "ghost", json.dumps({"name": "ghost", "state": "live"}))
        sim = self.start_sim(20, FLAKY, check=(redis.port, self.key))
        watcher = pooltest.HashWatcher(redis.port, self.key)
        self.addCleanup(watcher.stop)
        began = time.time()
        dialpool = self.start_pool(self.pool_settings(redis, interval=2), sim.hosts_toml)

        pooltest.wait_until(lambda: "ghost" not in store.hash(self.key) and
                            "ghost" not in store.hash(self.key + ":hosts"), 5, "the foreign host cleared")
        taken_over = time.time()
        pooltest.wait_until(lambda: len(store.hash(self.key)) >= 12, 10, "12 hosts published")
        deadline = time.monotonic() + 10
        checks = 0
        while time.monotonic() < deadline:
            pooltest.wait_until(lambda: store.hash(self.key) == self.live_set(dialpool), 5,
                                lambda: "the hash equal to /hosts' live set: %r vs %r" % (
                                    store.hash(self.key), self.live_set(dialpool)))
            pooltest.wait_until(lambda: not pooltest.hosts_hash_mismatches(store, self.key, sim.names()), 5,
                                lambda: "%s:hosts agreeing: %s" % (
                                    self.key, pooltest.hosts_hash_mismatches(store, self.key, sim.names())))
            checks += 1
            time.sleep(0.5)
        self.stop_pool(dialpool)
        snapshots = watcher.stop()
        summary = sim.stop()
        requests = sim.requests()

        self.assertGreater(len(requests), 50, "about 20 hosts every 2-3 s for 10 s")
        self.assertGreaterEqual(checks, 5)
        outcomes = {r["outcome"] for r in requests}
        self.assertTrue({"ip", "timeout1", "timeout2", "garbage"} <= outcomes, outcomes)
        still_published = [r for r in requests if r["published"] != "no"]
        self.assertEqual(still_published, [], "requests that arrived while the host was in the hash")
        self.assertIn("overlaps 0\n", summary)
        self.assertEqual(pooltest.publish_violations(snapshots, requests, after=taken_over), [])
        self.assertGreater(len([s for s in snapshots if s[0] > taken_over]), 100)
        first = min(r["start"] for r in requests)
        self.assertLess(first - began, 5, "every host is due at once at start")

    def test_restart_takes_the_hash_over(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim = self.start_sim(20, ["--delay-ms", "50-150"], check=(redis.port, self.key))
        settings = self.pool_settings(redis, interval=30)
        first = self.start_pool(settings, sim.hosts_toml, name="first")
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 10, "20 hosts published")
        self.stop_pool(first)

        # The next controller drives 19 of them: sim20 must go from the hash
        # and the records, and nobody may be handed an old address once it
        # redials (every host is due at once at start).
        fewer = sim.hosts_toml.split("[[host]]")
        fewer = "[[host]]".join(part for part in fewer if 'name = "sim20"' not in part)
        before = {r["start"] for r in sim.requests()}
        second = self.start_pool(settings, fewer, name="second")
        pooltest.wait_until(lambda: "sim20" not in store.hash(self.key) and
                            "sim20" not in store.hash(self.key + ":hosts"), 5, "sim20 cleared")
        pooltest.wait_until(lambda: len([r for r in sim.requests() if r["start"] not in before]) >= 19, 10,
                            "the 19 hosts redialled")
        pooltest.wait_until(lambda: store.hash(self.key) == self.live_set(second) and len(store.hash(self.key)) == 19,
                            10, "the hash equal to the live set of 19")
        self.assertEqual(pooltest.hosts_hash_mismatches(store, self.key, sim.names()[:19]), [])
        self.stop_pool(second)
        later = [r for r in sim.requests() if r["start"] not in before]
        self.assertEqual({r["name"] for r in later}, set(sim.names()[:19]))
        self.assertEqual([r for r in later if r["published"] != "no"], [])
        self.assertIn("overlaps 0\n", sim.stop())


if __name__ == "__main__":
    sys.exit(pooltest.main())
