"""Several controllers on one Redis and one fleet: the leases split the
hosts (nobody above share + 1), every API answers for the whole pool with
the owner of each host, a redial asked of the wrong controller reaches the
right one, SIGTERM hands the hosts over at once, and after a SIGKILL the
others take over within lease_ttl + 5 s without a second request to a
machine that is still dialling (the simulator counts overlaps)."""

import signal
import sys
import time

import pooltest


class LeasesTest(pooltest.PoolCase):
    def owners(self, store, sim):
        return pooltest.lease_owners(store, self.key, sim.names())

    def held_by(self, store, sim, owner):
        return sorted(name for name, o in self.owners(store, sim).items() if o == owner)

    def wait_split(self, store, sim, ids, share):
        """Every host leased, by these controllers only, each within share + 1."""
        def split():
            owners = self.owners(store, sim)
            counts = {i: list(owners.values()).count(i) for i in ids}
            return (set(owners.values()) == set(ids) and sum(counts.values()) == len(owners)
                    and all(0 < c <= share + 1 for c in counts.values()) and counts)
        return pooltest.wait_until(split, 10, lambda: "the hosts split: %r" % self.owners(store, sim))

    def test_split_whole_pool_apis_and_takeover_after_a_kill(self):
        ttl, timeout = 3, 8
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        # Dials of 2-4 s, redialled a second after: requests are under way on
        # most machines at every moment, so a kill always leaves some behind.
        sim = self.start_sim(20, ["--delay-ms", "2000-4000", "--ips", "5000"])
        settings = self.pool_settings(redis, interval=1, jitter=0, timeout=timeout, lease_ttl=ttl)
        first = self.start_pool(settings, sim.hosts_toml, name="first")
        a = first.owner()
        pooltest.wait_until(lambda: len(self.held_by(store, sim, a)) == 20, 5, "the first one holding all")
        second = self.start_pool(settings, sim.hosts_toml, name="second")
        b = second.owner()
        self.assertNotEqual(a, b)
        self.wait_split(store, sim, [a, b], 10)

        # Both answer for the whole pool, with the lease owner of each host.
        def whole_views():
            views = []
            for pool in (first, second):
                answer = pool.get("/hosts").json()
                views.append({h["name"]: h["owner"] for h in answer["hosts"]})
                if answer["fleet"] != 20:
                    return False
            return views[0] == views[1] == self.owners(store, sim) and views[0]
        pooltest.wait_until(whole_views, 5, "both /hosts showing every host and its owner")
        pooltest.wait_until(lambda: set(first.get("/names").json()) & set(self.held_by(store, sim, b)), 10,
                            "the first one's /names listing a host of the second")
        for pool in (first, second):
            self.assertEqual(pool.get("/count").status, 200)
            self.assertLessEqual(set(pool.get("/names").json()), set(sim.names()))

        # SIGKILL: the survivor takes every host within ttl + 5 s, and waits
        # out the redials the dead one left on the machines.
        lost = self.held_by(store, sim, b)
        second.process.send_signal(signal.SIGKILL)
        second.process.wait()
        killed = time.time()
        pooltest.wait_until(lambda: len(self.held_by(store, sim, a)) == 20, ttl + 5,
                            lambda: "the survivor holding all: %r" % self.owners(store, sim))
        takeover = time.time() - killed
        pooltest.wait_until(lambda: all(any(r["start"] > killed for r in sim.requests(n)) for n in lost),
                            timeout + 6, "every host of the dead one redialled by the survivor")
        driven = time.time() - killed
        self.assertIn("wait for a redial under way elsewhere", first.printed())
        self.stop_pool(first)
        summary = sim.stop()
        self.assertIn("overlaps 0\n", summary, "a machine got a second request while dialling")
        print("takeover %.1f s (ttl %d), all its %d hosts redialled after %.1f s" % (takeover, ttl, len(lost),
                                                                                    driven), file=sys.stderr)

    def test_handover_forwarded_redials_sigterm_and_default_ttl(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim = self.start_sim(20, ["--delay-ms", "100-300", "--ips", "5000"], check=(redis.port, self.key))
        settings = self.pool_settings(redis, interval=60)  # lease_ttl left at its default, 15 s
        first = self.start_pool(settings, sim.hosts_toml, name="first")
        a = first.owner()
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 10, "20 hosts published")
        published = store.hash(self.key)

        # A newcomer: hosts change hands without a redial and stay published.
        second = self.start_pool(settings, sim.hosts_toml, name="second")
        b = second.owner()
        self.wait_split(store, sim, [a, b], 10)
        time.sleep(1.5)
        self.assertEqual(store.hash(self.key), published, "a handover keeps the addresses")
        self.assertEqual({n: len(sim.requests(n)) for n in sim.names()}, {n: 1 for n in sim.names()})

        # Asked of the controller that does not hold it, a redial reaches the holder.
        theirs = self.held_by(store, sim, b)[0]
        answer = first.post("/redial/" + theirs)
        self.assertEqual(answer.status, 202, answer)
        self.assertEqual(answer.json(), {"redial": theirs, "owner": b})
        pooltest.wait_until(lambda: len(sim.requests(theirs)) == 2, 5, "the forwarded redial of " + theirs)
        other = self.held_by(store, sim, b)[1]
        answer = first.post("/ban", {"proxy": store.hash(self.key)[other]})
        self.assertEqual((answer.status, answer.json().get("owner")), (202, b), answer)
        pooltest.wait_until(lambda: len(sim.requests(other)) == 2, 5, "the forwarded ban of " + other)
        self.assertEqual(first.post("/redial/nosuchhost").status, 404)

        # SIGTERM releases at once, well before the 15 s ttl.
        stopped = time.monotonic()
        self.stop_pool(second)
        pooltest.wait_until(lambda: len(self.held_by(store, sim, a)) == 20, 4, "the first one holding all")
        released = time.monotonic() - stopped
        self.assertNotIn(b, [m.decode() for m in store.call("ZRANGE", self.key + ":owners", 0, -1)])

        # SIGKILL with the default ttl: taken over after the lease runs out
        # (never before: renewed every 5 s, it lives 10 s at least), within ttl + 5.
        third = self.start_pool(settings, sim.hosts_toml, name="third")
        c = third.owner()
        self.wait_split(store, sim, [a, c], 10)
        third.process.send_signal(signal.SIGKILL)
        third.process.wait()
        killed = time.monotonic()
        pooltest.wait_until(lambda: len(self.held_by(store, sim, a)) == 20, 15 + 5,
                            lambda: "the first one holding all: %r" % self.owners(store, sim))
        takeover = time.monotonic() - killed
        self.assertGreater(takeover, 9, "taken before the lease could have ended")
        self.assertEqual(len(store.hash(self.key)), 20, "the dead one's addresses stay published")
        self.stop_pool(first)
        summary = sim.stop()
        self.assertIn("overlaps 0\n", summary)
        self.assertEqual([r for r in sim.requests() if r["published"] != "no"], [],
                         "requests that arrived while the host was in the hash")
        print("released at SIGTERM in %.1f s; takeover after SIGKILL %.1f s (ttl 15)" % (released, takeover),
              file=sys.stderr)


if __name__ == "__main__":
    sys.exit(pooltest.main())
