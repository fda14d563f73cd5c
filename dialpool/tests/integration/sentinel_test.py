"""Redis failover through Sentinel: one master, two replicas and three
sentinels on loopback, two controllers with a sentinel:// URL over 20
simulated machines. The master is killed with SIGKILL; later a manual
failover (SENTINEL FAILOVER) moves the master again while the old one is
still up.

Printed: the time until the sentinels switched, until publishes resumed on
the new master, until the hash there equalled the live set again; how the
API answered meanwhile; the overlaps dialsim counted. Asserted: the API
answered every request, the hash equals the live set within a few seconds
of each switch (the rewrite on reconnect repairs what the failover lost,
simulated here by writes to the replica behind the controllers' backs),
publishes resume within a bound taken from the sentinel timings, a
forwarded redial reaches its holder through the new master, and no machine
ever had two requests in flight."""

import shutil
import sys
import threading
import time

import pooltest

MASTER_NAME = "dialpool-main"
# Not 1000, Sentinel's ping period: one late answer from the master it had
# just promoted once made the sentinels fail over a second time.
DOWN_AFTER_MS = 2000
FAILOVER_TIMEOUT_MS = 4000
# Sentinel marks the master down after DOWN_AFTER_MS, agrees on it and elects
# a leader within a second or two, and promotes the replica (checked with
# INFO every second). An election that fails is tried again only after
# 2 x FAILOVER_TIMEOUT_MS. The rest is slack for a loaded 2-core machine.
RESUME_BOUND = DOWN_AFTER_MS / 1000 + 2 * FAILOVER_TIMEOUT_MS / 1000 + 8
# From the switch to a hash that equals the live set again: a reconnect, a
# rewrite and a read, with slack.
REPAIR_BOUND = 8


class Subscription:
    """A thread reading channels of one server: (time received, channel,
    text). Subscribed again at once when the server drops the connection
    (Sentinel ends every client of a node it reconfigures); `renewed` holds
    the times it did."""

    def __init__(self, port, *channels):
        self.port = port
        self.channels = channels
        self.heard = []
        self.renewed = []
        self.closing = False
        self.client = self._subscribe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _subscribe(self):
        client = pooltest.Resp(self.port, timeout=300)
        client.call("SUBSCRIBE", *self.channels)
        return client

    def _run(self):
        while not self.closing:
            try:
                if self.client is None:
                    self.client = self._subscribe()
                    self.renewed.append(time.time())
                while True:
                    push = self.client._read()
                    if isinstance(push, list) and len(push) == 3 and push[0] == b"message":
                        self.heard.append((time.time(), push[1].decode(), push[2].decode(errors="replace")))
            except (OSError, ValueError, pooltest.RespError):
                if self.client is not None:
                    self.client.close()
                self.client = None
                time.sleep(0.01)

    def first_after(self, moment):
        return next((t for t, _, _ in list(self.heard) if t > moment), None)

    def renewed_after(self, moment):
        return next((t for t in list(self.renewed) if t > moment), None)

    def close(self):
        self.closing = True
        client = self.client
        if client is not None:
            try:
                client.sock.shutdown(2)
            except OSError:
                pass
        self.thread.join(timeout=5)


class ApiPoller:
    """GET /count and /random of each controller every 0.1 s on a thread:
    how many answered 200, what failed, the slowest answer."""

    def __init__(self, controllers):
        self.controllers = controllers
        self.answered = 0
        self.failures = []
        self.slowest = 0.0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.1):
            for dialpool in self.controllers:
                for path in ("/count", "/random"):
                    began = time.monotonic()
                    try:
                        answer = dialpool.get(path)
                    except OSError as error:
                        self.failures.append("%.3f %s %s: %r" % (time.time(), dialpool.fleet, path, error))
                        continue
                    self.slowest = max(self.slowest, time.monotonic() - began)
                    if answer.status == 200:
                        self.answered += 1
                    else:
                        self.failures.append("%.3f %s %s: %r" % (time.time(), dialpool.fleet, path, answer))

    def stop(self):
        self.stopping.set()
        self.thread.join()


class SentinelFailoverTest(pooltest.PoolCase):
    def start_data_nodes(self):
        master = self.start_redis()
        # The first failover promotes `first` (the lower priority wins), the
        # manual one then `second`, the one replica left.
        replicas = [self.start_redis(args=["--replicaof", "127.0.0.1", str(master.port),
                                           "--replica-priority", str(priority)])
                    for priority in (10, 100)]
        for replica in replicas:
            self.wait_replicating(replica, master)
        return master, replicas

    def wait_replicating(self, replica, master, limit=15):
        probe = replica.client()
        try:
            pooltest.wait_until(
                lambda: (lambda info: b"master_port:%d\r\n" % master.port in info and
                         b"master_link_status:up" in info)(probe.call("INFO", "replication")),
                limit, "redis %d replicating %d" % (replica.port, master.port))
        finally:
            probe.close()

    def start_sentinels(self, master):
        sentinels = [self.start_sentinel(MASTER_NAME, master.port, down_after_ms=DOWN_AFTER_MS,
                                         failover_timeout_ms=FAILOVER_TIMEOUT_MS) for _ in range(3)]
        # A failover needs a majority that knows each other (hello messages
        # every 2 s) and replicas they know of.
        for sentinel in sentinels:
            pooltest.wait_until(
                lambda: (lambda m: m.get("num-other-sentinels") == "2" and m.get("num-slaves") == "2")(
                    sentinel.master(MASTER_NAME)),
                20, lambda: "sentinel %d knowing 2 others and the replicas: %r" % (
                    sentinel.port, sentinel.master(MASTER_NAME)))
        return sentinels

    def wait_switch(self, switches, since, port):
        """The time a sentinel first announced the move to `port`: the
        leader's +promoted-slave, or anyone's +switch-master."""
        def announced(channel, text):
            if channel == "+switch-master":
                return text.endswith(" 127.0.0.1 %d" % port)
            return text.startswith("slave 127.0.0.1:%d " % port)

        def switched():
            times = [t for s in switches for t, channel, text in list(s.heard)
                     if t > since and announced(channel, text)]
            return min(times, default=None)
        return pooltest.wait_until(switched, RESUME_BOUND, "the move to %d announced by a sentinel" % port)

    def wait_resumed(self, subscription, since):
        """The first publish heard on a node once it is the master: Sentinel
        ends the node's clients when it promotes it, and the subscription
        is made again."""
        def resumed():
            renewed = subscription.renewed_after(since)
            return renewed and subscription.first_after(renewed)
        return pooltest.wait_until(resumed, RESUME_BOUND, "a publish on the new master")

    def wait_equal(self, node, controllers):
        """The hash on `node` equal to the live set (as each controller's
        /hosts tells it); the time it first was."""
        store = node.client()
        try:
            def equal():
                values = store.hash(self.key)
                return all(values == self.live_set(c) for c in controllers)
            try:
                pooltest.wait_until(equal, REPAIR_BOUND, "the hash equal to the live set")
            except AssertionError:
                raise AssertionError("not within %d s of the switch: the hash %r, the live set %r" % (
                    REPAIR_BOUND, store.hash(self.key), self.live_set(controllers[0])))
            return time.time()
        finally:
            store.close()

    def test_the_pool_follows_failovers(self):
        if not shutil.which("redis-sentinel"):
            self.fail("redis-sentinel is not installed (scripts/setup installs it)")
        master, (promoted, spare) = self.start_data_nodes()
        sentinels = self.start_sentinels(master)
        url = "sentinel://%s/%s/0" % (",".join("127.0.0.1:%d" % s.port for s in sentinels), MASTER_NAME)

        sim = self.start_sim(20, ["--delay-ms", "100-300", "--ips", "500"])
        settings = self.pool_settings(interval=3)
        settings["redis"] = url
        first = self.start_pool(settings, sim.hosts_toml, name="first")
        second = self.start_pool(settings, sim.hosts_toml, name="second")
        controllers = [first, second]
        store = master.client()
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 20, "20 hosts published on the master")
        owners = {first.owner(): first, second.owner(): second}
        pooltest.wait_until(
            lambda: set(pooltest.lease_owners(store, self.key, sim.names()).values()) == set(owners), 20,
            lambda: "the hosts shared by both controllers: %r" % pooltest.lease_owners(store, self.key, sim.names()))
        store.close()

        switches = [Subscription(s.port, "+switch-master", "+promoted-slave") for s in sentinels]
        publishes = [Subscription(node.port, self.key + ":pool") for node in (promoted, spare)]
        for subscription in switches + publishes:
            self.addCleanup(subscription.close)
        poller = ApiPoller(controllers)
        side = promoted.client()
        side.call("CONFIG", "SET", "replica-read-only", "no")
        time.sleep(1)

        # 1. SIGKILL of the master.
        master.kill()
        killed = time.time()
        # What a failover loses, made sure of: writes the old master
        # acknowledged and never passed on. The replica misses a publish, keeps
        # an address that was withdrawn, and holds a name no fleet has.
        published = side.hash(self.key)
        lost_publish, stale = sorted(published)[:2]
        side.call("HDEL", self.key, lost_publish)
        side.call("HSET", self.key, stale, "198.51.100.77:3128")
        side.call("HSET", self.key, "ghost", "203.0.113.9:3128")
        self.assertEqual(side.call("ROLE")[0], b"slave", "the writes landed before the promotion")
        side.close()

        switch_at = self.wait_switch(switches, killed, promoted.port)
        resumed_at = self.wait_resumed(publishes[0], killed)
        self.assertLess(resumed_at - killed, RESUME_BOUND)
        equal_at = self.wait_equal(promoted, controllers)
        self.assertNotIn("ghost", self.hash_of(promoted))
        watcher = pooltest.HashWatcher(promoted.port, self.key)
        time.sleep(4)
        snapshots = watcher.stop()

        # 2. A manual failover to the spare: the old master stays up and
        # would take writes until Sentinel turns it into a replica, seconds
        # later. The links leave it on the sentinels' word.
        self.wait_replicating(spare, promoted)
        pooltest.wait_until(
            lambda: any(r.get("name") == "127.0.0.1:%d" % spare.port and r.get("flags") == "slave" and
                        r.get("master-link-status") == "ok" for r in self.replicas_seen(sentinels[0])),
            15, lambda: "the spare a healthy replica: %r" % self.replicas_seen(sentinels[0]))
        # Writes lost in this failover: those the old master takes after the
        # promotion; and one planted on the spare beforehand.
        side = spare.client()
        side.call("CONFIG", "SET", "replica-read-only", "no")
        side.call("HSET", self.key, "ghost2", "203.0.113.10:3128")
        side.close()
        moved_line = "moved to 127.0.0.1:%d (+" % spare.port
        asked = time.time()
        client = sentinels[0].client()
        self.assertEqual(client.call("SENTINEL", "FAILOVER", MASTER_NAME), b"OK")
        client.close()
        manual_switch_at = self.wait_switch(switches, asked, spare.port)
        for dialpool in controllers:
            pooltest.wait_until(lambda: moved_line in dialpool.printed(), 5,
                                "%s leaving the old master on the switch" % dialpool.fleet)
        manual_resumed_at = self.wait_resumed(publishes[1], asked)
        manual_equal_at = self.wait_equal(spare, controllers)
        self.assertNotIn("ghost2", self.hash_of(spare))
        # A redial asked of one API for a host the other drives goes through
        # the new master's demand list, not the old one's. The holder passes
        # over a demand for a host it is redialling at that moment: then
        # another host is asked for.
        held = pooltest.lease_owners(self.store_of(spare), self.key, sim.names())
        forwarded = [name for name, owner in sorted(held.items()) if owners.get(owner) is second]
        reached = []
        for name in forwarded[:4]:
            answer = first.post("/redial/" + name)
            if answer.status != 202:
                continue
            self.assertEqual(answer.json().get("owner"), second.owner(), answer)
            try:
                pooltest.wait_until(lambda: "%s redial asked for (api)" % name in second.printed(), 3, "")
                reached.append(name)
                break
            except AssertionError:
                pass
        old_demands = self.store_of(promoted).call("KEYS", self.key + ":demand:*")
        self.assertTrue(reached, "no forwarded redial reached its holder; on the old master: %r" % old_demands)
        watcher = pooltest.HashWatcher(spare.port, self.key)
        time.sleep(3)
        snapshots += watcher.stop()
        poller.stop()

        self.assertEqual(poller.failures, [], "the API answered throughout")
        self.assertGreater(poller.answered, 100)
        self.stop_pool(first)
        self.stop_pool(second)
        summary = sim.stop()
        self.assertEqual(pooltest.publish_violations(snapshots, sim.requests()), [])
        self.assertIn("overlaps 0\n", summary)

        print("\nredis failover (down-after %d ms, failover-timeout %d ms):" % (DOWN_AFTER_MS, FAILOVER_TIMEOUT_MS))
        print("  SIGKILL of the master: switched %.2f s after the kill; publishes resumed %.2f s after the kill"
              " (%+.2f s from the switch); hash equal to the live set %.2f s after the switch" % (
                  switch_at - killed, resumed_at - killed, resumed_at - switch_at, equal_at - switch_at))
        print("  SENTINEL FAILOVER, old master up: switched %.2f s after the command; publishes resumed %+.2f s"
              " from the switch; hash equal to the live set %.2f s after the switch" % (
                  manual_switch_at - asked, manual_resumed_at - manual_switch_at, manual_equal_at - manual_switch_at))
        print("  API: %d answers, %d failures, slowest %.0f ms; overlaps (two requests in flight on one machine): 0"
              % (poller.answered, len(poller.failures), poller.slowest * 1000))

    def hash_of(self, node):
        store = node.client()
        try:
            return store.hash(self.key)
        finally:
            store.close()

    def store_of(self, node):
        store = node.client()
        self.addCleanup(store.close)
        return store

    def replicas_seen(self, sentinel):
        client = sentinel.client()
        try:
            flat = client.call("SENTINEL", "REPLICAS", MASTER_NAME)
        finally:
            client.close()
        return [{r[i].decode(): r[i + 1].decode() for i in range(0, len(r), 2)} for r in flat]


if __name__ == "__main__":
    sys.exit(pooltest.main())
