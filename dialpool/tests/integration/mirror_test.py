"""Every controller's API answers for the whole pool from memory: two
controllers on one Redis agree with the hash, follow each other's redials
and reloads, and neither hands out an address whose host has already been
asked for a new one (checked against the simulator's request log)."""

import sys
import threading
import time
import urllib.parse

import pooltest

# Both APIs run beside each other's loops on a loaded machine; an answer
# started this soon after a request arrived is not held against them (the
# other controller may not have read the withdraw from its socket yet).
SLACK = 0.02  # s


class MirrorTest(pooltest.PoolCase):
    def same_as_hash(self, store, pools):
        wanted = store.hash(self.key)
        for pool in pools:
            everything = pool.get("/all").json()
            if (everything != wanted or sorted(pool.get("/names").json()) != sorted(wanted)
                    or sorted(pool.get("/proxies").json()) != sorted(wanted.values())
                    or pool.get("/count").body != str(len(wanted)).encode()):
                return False
        return True

    def test_two_apis_answer_for_the_whole_pool_and_never_a_withdrawn_address(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim = self.start_sim(20, ["--delay-ms", "200-600", "--ips", "5000"])
        quiet = self.pool_settings(redis, interval=600, jitter=0, timeout=3, lease_ttl=3)
        first = self.start_pool(quiet, sim.hosts_toml, name="first")
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 10, "20 hosts published")
        second = self.start_pool(quiet, sim.hosts_toml, name="second")
        a, b = first.owner(), second.owner()
        pooltest.wait_until(lambda: set(pooltest.lease_owners(store, self.key, sim.names()).values()) == {a, b},
                            10, "the hosts split between the two")
        pooltest.wait_until(lambda: self.same_as_hash(store, (first, second)), 5,
                            lambda: "both APIs equal to the hash %r: %r / %r" % (
                                store.hash(self.key), first.get("/all").json(), second.get("/all").json()))
        # Regions come with the other controller's hosts too: each region
        # filter of either API finds the same proxies.
        records = first.hosts()
        for region in {r["region"] for r in records.values() if r["region"]}:
            wanted = sorted(r["proxy"] for r in records.values() if r["proxy"] and region in r["region"])
            for pool in (first, second):
                answer = pool.get("/proxies?region=" + urllib.parse.quote(region))
                self.assertEqual(sorted(answer.json()), wanted, region)

        # Everything redials about every second: sample both APIs meanwhile.
        busy = dict(quiet, interval=1)
        for pool in (first, second):
            pool.reload(pooltest.fleet_text(busy, sim.hosts_toml))
        samples, stop = [], threading.Event()

        def sample(pool):
            while not stop.is_set():
                for path in ("/all", "/random", "/proxies"):
                    sent = time.time()
                    answer = pool.get(path)
                    if answer.status == 200:
                        body = answer.json() if path != "/random" else answer.body.decode()
                        samples.append((pool.pool["api"], path, sent, body))

        threads = [threading.Thread(target=sample, args=(pool,)) for pool in (first, second)]
        for thread in threads:
            thread.start()
        time.sleep(8)
        for pool in (first, second):
            pool.reload(pooltest.fleet_text(quiet, sim.hosts_toml))
        time.sleep(1)
        stop.set()
        for thread in threads:
            thread.join()

        # Each request withdrew the address its host's previous one gave.
        withdrawn = []  # (from, until, name, proxy)
        by_name = {}
        for r in sorted(sim.requests(), key=lambda r: r["start"]):
            by_name.setdefault(r["name"], []).append(r)
        for name, requests in by_name.items():
            for before, request in zip(requests, requests[1:]):
                if before["outcome"] == "ip":
                    withdrawn.append((request["start"], request["end"], name, before["ip"] + ":3128"))
        self.assertGreater(len(withdrawn), 60, "redials while sampling")
        handed_out = []
        for api, path, sent, body in samples:
            if path == "/all":
                answer = set(body.items())
            else:
                answer = {(None, p) for p in ([body] if path == "/random" else body)}
            for since, until, name, proxy in withdrawn:
                if since + SLACK < sent < until and ((name, proxy) in answer or (None, proxy) in answer):
                    handed_out.append((api, path, sent - since, name, proxy))
        self.assertEqual(handed_out, [], "withdrawn addresses handed out after their request arrived")
        self.assertGreater(len(samples), 200)
        by_api = {api for api, *_ in samples}
        self.assertEqual(len(by_api), 2)

        # Quiet again: both equal to the hash; a host removed by a reload
        # leaves both, whichever controller held it.
        pooltest.wait_until(lambda: self.same_as_hash(store, (first, second)), 10, "both APIs equal to the hash")
        gone = sorted(store.hash(self.key))[0]
        kept = [n for n in sim.names() if n != gone]
        for pool in (first, second):
            pool.reload(pooltest.fleet_text(quiet, pooltest.host_tables(sim.hosts_toml, kept)))
        pooltest.wait_until(lambda: gone not in store.hash(self.key), 5, gone + " withdrawn")
        pooltest.wait_until(lambda: self.same_as_hash(store, (first, second)), 5, "both APIs without " + gone)
        for pool in (first, second):
            self.stop_pool(pool)
        self.assertIn("overlaps 0\n", sim.stop())
        print("%d samples over %d withdraws" % (len(samples), len(withdrawn)), file=sys.stderr)


if __name__ == "__main__":
    sys.exit(pooltest.main())
