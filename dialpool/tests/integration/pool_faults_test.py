"""dialpool under faults, met as a user meets them: a controller stopped
(kill -STOP) past its leases while requests are under way writes nothing
for the hosts it lost when it runs again; lost lease keys (FLUSHALL) never
make a machine get a second request while one may still run; Redis
refusing writes (OOM, a wrong type on the pool key) is said, counted, and
repaired as soon as writes go through again; a machine's region cannot
forge a line of the text log."""

import re
import signal
import sys
import time

import pooltest


class PoolFaultsTest(pooltest.PoolCase):
    def lines(self, pool):
        """The text log without the time in front of each line."""
        return [line.split(" ", 1)[1] for line in pool.printed().splitlines() if " " in line]

    def test_a_controller_stopped_past_its_leases_writes_nothing_for_hosts_it_lost(self):
        ttl = 3
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        # Dials of 1-3 s, redialled at once: requests under way and replies
        # arriving at every moment of a pause.
        sim = self.start_sim(16, ["--delay-ms", "1000-3000", "--ips", "3000"])
        settings = self.pool_settings(redis, interval=0.5, jitter=0, timeout=5, lease_ttl=ttl)
        a = self.start_pool(settings, sim.hosts_toml, name="a")
        owner_a = a.owner()
        b = self.start_pool(settings, sim.hosts_toml, name="b")
        owner_b = b.owner()

        def split():
            owners = pooltest.lease_owners(store, self.key, sim.names())
            return set(owners.values()) == {owner_a, owner_b}
        pooltest.wait_until(split, 15, "the hosts split between two controllers")
        monitor = pooltest.Monitor(redis.port)
        self.addCleanup(monitor.stop)

        # Three pauses of three ttls, each starting at another moment of the
        # machines' cycles and of the renewal (every ttl/3 = 1 s).
        for offset in (0.1, 0.45, 0.8):
            time.sleep(offset)
            a.process.send_signal(signal.SIGSTOP)
            time.sleep(3 * ttl)
            a.process.send_signal(signal.SIGCONT)
            time.sleep(ttl + 2)
        time.sleep(2)
        events = monitor.stop()

        # Every publish Redis ran (the scripts' HSET KEY NAME IP:port) must
        # carry the last answer of that machine, with no request under way.
        publishes = [(t, t, {args[2]: args[3]}) for t, _, args in events
                     if len(args) == 4 and args[0].upper() == "HSET" and args[1] == self.key]
        self.assertTrue(publishes, "Redis saw publishes")
        requests = sim.requests()
        self.assertEqual(pooltest.publish_violations(publishes, requests), [])
        self.assertIn("leases: lost", a.printed())
        self.assertRegex(a.printed(), r"leases: lost \d+ \((expired|taken by %s)\)" % re.escape(owner_b))

        # Settled: the hash equals what the two controllers hold, and the
        # machines never had two requests at once.
        pooltest.wait_until(lambda: not pooltest.hosts_hash_mismatches(store, self.key, sim.names()), 10,
                            lambda: "the hash and the records agreeing: %r" %
                            pooltest.hosts_hash_mismatches(store, self.key, sim.names()))
        summary = sim.stop()
        self.assertRegex(summary, r"overlaps 0\b")
        self.stop_pool(a)
        self.stop_pool(b)

    def test_lost_lease_keys_never_repeat_a_request_that_may_still_run(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim = self.start_sim(20, ["--delay-ms", "2000-4000", "--ips", "3000"])
        pool = self.start_pool(self.pool_settings(redis, interval=0.5, jitter=0, timeout=6, lease_ttl=3),
                               sim.hosts_toml)
        pooltest.wait_until(lambda: len(sim.requests()) >= 20, 20, "every machine answering")
        # Requests are under way on most machines now.
        store.call("FLUSHALL")
        pooltest.wait_until(lambda: "keys gone" in pool.printed(), 10, "the renewal finding the keys gone")
        pooltest.wait_until(lambda: len(pooltest.lease_owners(store, self.key, sim.names())) == 20 and
                            all(pooltest.lease_owners(store, self.key, sim.names()).values()), 10,
                            "the leases taken again")
        time.sleep(8)  # the requests closed at the loss have timed out; new ones ran
        summary = sim.stop()
        self.assertRegex(summary, r"overlaps 0\b", summary)
        # Each host's loss is found by its renewal or by its next write, whichever comes first.
        lost = re.findall(r"leases: lost (\d+) \(([^)]*)\)", pool.printed())
        self.assertEqual(sum(int(n) for n, _ in lost), 20, lost)
        self.assertEqual({why for _, why in lost}, {"keys gone"})
        self.stop_pool(pool)

    def test_error_replies_are_said_counted_and_the_pool_repaired(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim = self.start_sim(10, ["--delay-ms", "50-100", "--ips", "3000"])
        # No redial of its own for an hour: only a repair can mend the hash.
        pool = self.start_pool(self.pool_settings(redis, interval=3600, jitter=0), sim.hosts_toml)
        pooltest.wait_until(lambda: store.call("HLEN", self.key) == 10, 15, "a full pool")

        def redis_errors():
            found = {}
            for line in pool.get("/metrics").body.decode().splitlines():
                match = re.match(r'dialpool_redis_errors_total\{command="([^"]+)"\} (\d+)', line)
                if match:
                    found[match.group(1)] = int(match.group(2))
            return found

        cases = [
            ("out of memory", lambda: (store.call("CONFIG", "SET", "maxmemory-policy", "noeviction"),
                                       store.call("CONFIG", "SET", "maxmemory", "1")),
             lambda: store.call("CONFIG", "SET", "maxmemory", "0"), "OOM", ["sim1", "sim2"], True),
            ("a wrong type on the pool key", lambda: (store.call("DEL", self.key), store.call("SET", self.key, "x")),
             lambda: None, "WRONGTYPE", ["sim3"], True),
            # The script is loaded again at once: only the first write fails.
            ("the script cache emptied", lambda: store.call("SCRIPT", "FLUSH"), lambda: None, "NOSCRIPT", ["sim4"],
             False),
        ]
        for what, break_it, mend_it, error, redialled, lasting in cases:
            with self.subTest(what):
                self.addCleanup(lambda: store.call("CONFIG", "SET", "maxmemory", "0"))
                break_it()
                for name in redialled:
                    self.assertEqual(pool.post("/redial/" + name).status, 202)
                pooltest.wait_until(lambda: re.search(r"redis error: .*%s" % error, pool.printed()), 10,
                                    "the error said in the log")
                if lasting:
                    pooltest.wait_until(lambda: all(re.search(r"%s redial .* not written: redis refused it: .*%s" %
                                                              (n, error), pool.printed()) for n in redialled), 10,
                                        "each redial's line saying it was not written")
                pooltest.wait_until(lambda: any(k.startswith("EVALSHA") for k in redis_errors()), 5,
                                    "/metrics counting the error replies")
                if lasting:
                    pooltest.wait_until(lambda: error in pool.hosts_answer()["redis_error"], 5,
                                        "/hosts saying what Redis refused")
                pooltest.wait_until(lambda: pool.get("/count").body == b"10", 5,
                                    "the API answering from memory, every host back")
                if lasting:
                    # Someone deletes the key and frees the memory: the pool
                    # is written again at once, not at each host's next redial.
                    store.call("DEL", self.key)
                    mend_it()
                pooltest.wait_until(lambda: store.call("HLEN", self.key) == 10, 5,
                                    lambda: "the hash repaired (HLEN %s)" % store.call("HLEN", self.key))
                self.assertIn("redis takes writes again: the pool is written again", pool.printed())
                self.assertEqual(pool.hosts_answer()["redis_error"], "")
        said = [line for line in self.lines(pool) if line.startswith("redis error:")]
        self.assertEqual(len(said), len(set(said)), "each kind of error said once per episode:\n" + "\n".join(said))
        self.stop_pool(pool)

    def test_a_region_cannot_forge_a_line_of_the_text_log(self):
        forged = "2026-01-01T00:00:00.000Z sim2 redial 1.0 s -> 1.2.3.4 (live 2/2)"
        sim = self.start_sim(2, ["--delay-ms", "50", "--override", "sim1:region=广东\n" + forged])
        pool = self.start_pool(self.pool_settings(interval=3600), sim.hosts_toml)
        pooltest.wait_until(lambda: "广东\\n2026-01-01" in pool.printed(), 10, "sim1's region, escaped")
        self.assertNotIn("\n" + forged, pool.printed())
        self.stop_pool(pool)


if __name__ == "__main__":
    sys.exit(pooltest.main())
