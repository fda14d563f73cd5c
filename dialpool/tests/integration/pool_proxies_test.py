"""Only proxies that work are handed out, tried with real proxy software:
one tinyproxy per address the simulated machines hand out, an echo server
behind them that answers with the address a request came from. A machine
whose new address has no proxy, or whose proxy exits through another
address, is never published and is retried; a proxy stopped after it was
published is withdrawn and its machine redialled; credentials and HTTPS
through CONNECT work. And a scheduled redial drains: its request reaches
the machine no sooner than `drain` after the address left the hash, while
a ban's does not wait."""

import random
import re
import sys
import time

import pooltest
import proxyrig


def loopback_block():
    """A loopback /24 no other suite is likely to use at the same time."""
    return "127.%d.%d.1" % (random.randint(60, 99), random.randint(0, 255))


class PoolProxiesTest(proxyrig.ProxyCase):
    def machines(self, count, ips, extra=()):
        """Simulated machines handing out `ips` loopback addresses each, and
        those addresses by machine name."""
        first = loopback_block()
        sim = self.start_sim(count, ["--ips", str(ips), "--ip-first", first, "--delay-ms", "100-300", *extra])
        addresses = proxyrig.loopback_range(first, count * ips)
        return sim, {name: addresses[k * ips:(k + 1) * ips] for k, name in enumerate(sim.names())}

    def proxy_port(self, addresses):
        for _ in range(20):
            port = pooltest.free_port()
            if proxyrig.port_free_on(addresses, port):
                return port
        raise RuntimeError("no port free on every address")

    def test_only_working_proxies_are_published_and_a_stopped_one_is_withdrawn(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        echo = self.start_echo()
        sim, addresses = self.machines(4, 3)
        every = [a for name in sim.names() for a in addresses[name]]
        port = self.proxy_port(every)
        # sim1, sim4: a proxy at each address, exiting from it. sim2: no proxy
        # at all. sim3: proxies that exit through another address.
        proxies = {}
        for name in ("sim1", "sim4"):
            proxies[name] = self.start_proxies(addresses[name], port)
        self.start_proxies(addresses["sim3"], port, bind="127.0.0.1")
        watcher = pooltest.HashWatcher(redis.port, self.key)
        self.addCleanup(watcher.stop)
        interval, failures, timeout = 1, 2, 2
        pool = self.start_pool(self.pool_settings(redis, interval=3600),
                               re.sub(r"proxy_port = \d+", "proxy_port = %d" % port, sim.hosts_toml)
                               .replace("[[host]]", "[check]\nurl = %s\ntimeout = %d\ninterval = %d\nfailures = %d\n\n"
                                        "[[host]]" % (pooltest.toml_value(echo.url()), timeout, interval, failures), 1))

        def published():
            return store.hash(self.key)
        pooltest.wait_until(lambda: set(published()) == {"sim1", "sim4"}, 20,
                            lambda: "sim1 and sim4 published (%r)" % published())
        # The others are retried on backoff (10 s): each has been tried and
        # found dead at least once by now, what failed said.
        records = pooltest.wait_until(
            lambda: (lambda r: r if r["sim2"]["check"] and r["sim3"]["check"] else None)(pool.hosts()), 10,
            "sim2 and sim3 checked")
        self.assertEqual(records["sim2"]["check"], "connect")
        self.assertEqual(records["sim3"]["check"], "body")
        self.assertEqual(records["sim1"]["check"], "ok")
        self.assertIn("sim2 redial", pool.printed())
        self.assertRegex(pool.printed(), r"sim3 redial .* -> proxy_dead \(127\.[\d.]+:%d body" % port)
        for counted in (r'dialpool_checks_total\{result="connect"\} [1-9]',
                        r'dialpool_redials_total\{outcome="proxy_dead"\} [2-9]'):
            pooltest.wait_until(lambda: re.search(counted, pool.get("/metrics").body.decode()), 5,
                                "/metrics: " + counted)

        # sim1's proxy service stops: within interval x failures plus a
        # check's time-out it is out of the pool, and the machine redialled.
        was = published()["sim1"]
        for proxy in proxies["sim1"]:
            proxy.stop()
        stopped = time.time()
        pooltest.wait_until(lambda: "sim1" not in published(), interval * 1.1 * failures + timeout + 3,
                            "sim1 withdrawn after its checks failed")
        left = time.time() - stopped
        pooltest.wait_until(lambda: any(r["start"] > stopped for r in sim.requests("sim1")), 10,
                            "sim1 redialled")
        self.assertRegex(pool.printed(), r"sim1 check of %s -> connect.*2 of 2 failed in a row: withdrawn" %
                         re.escape(was))
        snapshots = watcher.stop()
        self.assertFalse([v for _, _, v in snapshots if "sim2" in v or "sim3" in v],
                         "a machine without a working proxy was never in the hash")
        self.assertEqual(pooltest.publish_violations(snapshots, sim.requests(), proxy_port=port), [])
        print("a stopped proxy left the pool %.1f s after it stopped" % left, file=sys.stderr)
        self.stop_pool(pool)

    def test_credentials_and_https_through_connect(self):
        echo = self.start_echo()
        sim, addresses = self.machines(2, 1)
        every = [a for name in sim.names() for a in addresses[name]]
        port = self.proxy_port(every)
        self.start_proxies(every, port, user="crawler", password="secret", connect_ports=(echo.https_port,))
        check = ("[check]\nurl = %s\nca_file = %s\nuser = \"crawler\"\npassword = \"secret\"\ninterval = 1\n\n" %
                 (pooltest.toml_value(echo.https_url()), pooltest.toml_value(proxyrig.CA_FILE)))
        hosts = re.sub(r"proxy_port = \d+", "proxy_port = %d" % port, sim.hosts_toml)
        pool = self.start_pool(self.pool_settings(interval=3600), check + hosts)
        pooltest.wait_until(lambda: pool.get("/count").body == b"2", 15, "both published after an HTTPS check")
        self.assertTrue(all(r["tls"] and r["client"] in every for r in echo.seen), echo.seen)
        # Checked again while published, through the tunnel each time.
        pooltest.wait_until(lambda: len(echo.seen) >= 6, 10, "re-checks")
        self.assertEqual({h["check"] for h in pool.hosts().values()}, {"ok"})
        self.stop_pool(pool)

    def test_a_scheduled_redial_drains_and_a_ban_does_not_wait(self):
        drain = 2.0
        redis = self.start_redis()
        sim = self.start_sim(3, ["--delay-ms", "100", "--ips", "3000"])
        pool = self.start_pool(self.pool_settings(redis, interval=4, jitter=0, drain=drain), sim.hosts_toml)
        store = redis.client()
        self.addCleanup(store.close)
        pooltest.wait_until(lambda: store.call("HLEN", self.key) == 3, 15, "a full pool")
        monitor = pooltest.Monitor(redis.port)
        self.addCleanup(monitor.stop)
        pooltest.wait_until(lambda: pool.hosts()["sim1"]["state"] == "draining", 15, "sim1 draining")
        # sim2 just published: banned well before its own next redial.
        def fresh_sim2():
            record = pool.hosts()["sim2"]
            return record["proxy"] if record["state"] == "live" and time.time() - record["published"] < 1 else None
        banned = pooltest.wait_until(fresh_sim2, 15, "sim2 freshly published")
        self.assertEqual(pool.post("/ban", {"proxy": banned}).status, 202)
        banned_at = time.time()
        time.sleep(3 * (drain + 1))
        events = monitor.stop()

        # When each host left the hash (the withdraw scripts' HDEL), and when
        # the machine saw the request that followed.
        withdrawn = [(t, args[2]) for t, _, args in events
                     if len(args) == 3 and args[0].upper() == "HDEL" and args[1] == self.key]
        self.assertTrue(withdrawn)
        requests = sim.requests()
        waits, ban_wait = [], None
        for t, name in withdrawn:
            later = [r["start"] for r in requests if r["name"] == name and r["start"] > t - 0.001]
            if not later:
                continue
            wait = min(later) - t
            if name == "sim2" and t >= banned_at - 0.5 and ban_wait is None:
                ban_wait = wait
            else:
                waits.append(wait)
        self.assertTrue(waits)
        self.assertGreaterEqual(min(waits), drain - 0.01, "every scheduled redial drained first: %r" % waits)
        self.assertIsNotNone(ban_wait)
        self.assertLess(ban_wait, drain / 2, "the ban's redial did not wait for a drain")
        self.assertIn("sim1", [name for _, name in withdrawn])
        self.stop_pool(pool)


if __name__ == "__main__":
    sys.exit(pooltest.main())
