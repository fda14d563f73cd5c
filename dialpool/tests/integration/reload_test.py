"""SIGHUP re-reads the fleet file: a new host is added and redialled, a
removed one leaves the pool (its request under way closed, its lease
released), a changed proxy_port shows at the host's next redial, pool
settings apply at once (or wait for a restart: redis, key, api), and a
file with errors is refused whole, each error logged with its line."""

import json
import signal
import sys
import time

import pooltest


class ReloadTest(pooltest.PoolCase):
    def test_add_remove_change_and_a_refused_file(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        # sim5 dials for 20 s: still under way when it is removed.
        sim = self.start_sim(6, ["--delay-ms", "100-200", "--ips", "5000", "--override", "sim5:delay-ms=20000"],
                             check=(redis.port, self.key))
        settings = self.pool_settings(redis, interval=60, timeout=30, lease_ttl=3)
        names = ["sim1", "sim2", "sim3", "sim4", "sim5"]
        dialpool = self.start_pool(settings, pooltest.host_tables(sim.hosts_toml, names))
        owner = dialpool.owner()
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 4 and len(sim.requests()) == 4, 10,
                            "4 hosts published, sim5 dialling")
        old_sim1 = store.hash(self.key)["sim1"]
        self.assertTrue(old_sim1.endswith(":3128"), old_sim1)

        # Remove sim5, add sim6, sim1's proxy on 8080; redials every 2 s, and
        # a new key, which needs a restart.
        changed = dict(settings, interval=2, key="elsewhere")
        dialpool.reload(pooltest.fleet_text(changed, pooltest.host_tables(
            sim.hosts_toml, ["sim1", "sim2", "sim3", "sim4", "sim6"], sim1={"proxy_port": 8080})))
        pooltest.wait_until(lambda: "reload: 5 hosts" in dialpool.printed(), 5, "the reload logged")
        printed = dialpool.printed()
        self.assertIn("added sim6; removed sim5 (1 requests under way closed, 1 leases released); changed sim1",
                      printed)
        self.assertIn("[pool] key changed; it takes a restart", printed)
        pooltest.wait_until(lambda: store.hash(self.key).get("sim6"), 5, "sim6 published")
        self.assertNotIn("sim5", store.hash(self.key + ":hosts"))
        self.assertIsNone(store.call("GET", self.key + ":lease:sim5"))
        self.assertEqual(pooltest.lease_owners(store, self.key, ["sim1", "sim6"]), {"sim1": owner, "sim6": owner})
        self.assertEqual(store.call("EXISTS", "elsewhere"), 0, "the key stays until a restart")
        hosts = dialpool.hosts()
        self.assertEqual(sorted(hosts), ["sim1", "sim2", "sim3", "sim4", "sim6"])
        self.assertEqual(hosts["sim1"]["proxy_port"], 8080)
        # sim1 keeps its address until its next redial (interval now 2 s).
        pooltest.wait_until(lambda: store.hash(self.key).get("sim1", "").endswith(":8080"), 8,
                            "sim1 on 8080 after its next redial")
        requests = sim.requests("sim1")
        self.assertEqual(store.hash(self.key)["sim1"], requests[-1]["ip"] + ":8080")
        self.assertGreaterEqual(len(requests), 2)
        self.assertNotIn("sim5", store.hash(self.key))

        # A file with errors: nothing of it applies, every error is logged.
        before = dict(store.hash(self.key + ":hosts"))
        broken = pooltest.fleet_text(dict(settings, interval=1, colour="blue"),
                                     pooltest.host_tables(sim.hosts_toml, ["sim1", "sim2"]) + "\n" +
                                     pooltest.host_tables(sim.hosts_toml, ["sim2"]))
        dialpool.reload(broken)
        lines = broken.splitlines()
        colour_line = lines.index('colour = "blue"') + 1
        duplicate_line = [k + 1 for k, line in enumerate(lines) if line == "[[host]]"][2]
        pooltest.wait_until(lambda: "reload refused: 2 errors" in dialpool.printed(), 5, "the refusal logged")
        printed = dialpool.printed()
        self.assertIn("reload refused: %s:%d: unknown key \"colour\" in [pool]" % (dialpool.fleet, colour_line),
                      printed)
        self.assertIn("reload refused: %s:%d: duplicate name \"sim2\"" % (dialpool.fleet, duplicate_line), printed)
        time.sleep(2.5)
        self.assertEqual(sorted(dialpool.hosts()), ["sim1", "sim2", "sim3", "sim4", "sim6"])
        self.assertEqual(sorted(store.hash(self.key + ":hosts")), sorted(before))
        self.assertEqual(len(pooltest.lease_owners(store, self.key, ["sim3", "sim4", "sim6"])), 3)
        self.assertIsNone(dialpool.process.poll())

        self.stop_pool(dialpool)
        summary = sim.stop()
        self.assertIn("overlaps 0\n", summary)
        self.assertEqual(len(sim.requests("sim5")), 1, "sim5 was never asked again")
        self.assertEqual([r for r in sim.requests() if r["published"] != "no"], [])
        record = json.loads(store.hash(self.key + ":hosts")["sim2"])
        self.assertEqual(record["proxy_port"], 3128)

    def test_memory_only_pool_reloads_too(self):
        sim = self.start_sim(3, ["--delay-ms", "50-100", "--ips", "5000"])
        settings = self.pool_settings(None, interval=60)
        dialpool = self.start_pool(settings, pooltest.host_tables(sim.hosts_toml, ["sim1", "sim2"]))
        pooltest.wait_until(lambda: int(dialpool.get("/count").body) == 2, 5, "2 live")
        dialpool.reload(pooltest.fleet_text(settings, pooltest.host_tables(sim.hosts_toml, ["sim2", "sim3"])))
        pooltest.wait_until(lambda: sorted(dialpool.get("/names").json()) == ["sim2", "sim3"], 5,
                            "sim1 out, sim3 in")
        self.assertEqual(len(dialpool.get("/proxies").json()), 2)
        self.assertEqual(sorted(dialpool.hosts()), ["sim2", "sim3"])
        self.stop_pool(dialpool)
        self.assertIn("overlaps 0\n", sim.stop())

    def test_files_the_toml_library_mishandles_are_refused(self):
        """Each of these crashed the controller on SIGHUP (an assertion or a
        read past the TOML library's Unicode tables); now each is refused
        with its line and the controller goes on with its fleet."""
        sim = self.start_sim(3, ["--delay-ms", "50-100", "--ips", "5000"])
        settings = self.pool_settings(None, interval=60)
        dialpool = self.start_pool(settings, pooltest.host_tables(sim.hosts_toml, ["sim1", "sim2"]))
        pooltest.wait_until(lambda: int(dialpool.get("/count").body) == 2, 5, "2 live")
        cases = [
            (b"[\n[[host]]\nname = \"sim3\"\n", 1, "a table header needs a name: [NAME] or [[NAME]]"),
            (b"[pool]\nk\xc3\xa9y = \"adsl\"\n", 2,
             "a non-ASCII character outside a quoted string or a comment"),
            (b"[pool]\nx = 1979-05-27T\x10:00\n", 2,
             "Error while parsing time: expected 2-digit hour, saw '\\u0010'"),
        ]
        for refusals, (text, line, message) in enumerate(cases, 1):
            with open(dialpool.fleet, "wb") as handle:
                handle.write(text)
            dialpool.process.send_signal(signal.SIGHUP)
            pooltest.wait_until(lambda: dialpool.printed().count("errors, the fleet stays as it was") == refusals,
                                5, "refusal %d logged" % refusals)
            self.assertIn("reload refused: %s:%d: %s\n" % (dialpool.fleet, line, message), dialpool.printed())
            self.assertIsNone(dialpool.process.poll(), "dialpool ended on a bad fleet file")
            self.assertEqual(int(dialpool.get("/count").body), 2)
        self.assertEqual(sorted(dialpool.hosts()), ["sim1", "sim2"])

        dialpool.reload(pooltest.fleet_text(settings, pooltest.host_tables(sim.hosts_toml, ["sim1", "sim2", "sim3"])))
        pooltest.wait_until(lambda: int(dialpool.get("/count").body) == 3, 5, "sim3 added by a good file")
        self.stop_pool(dialpool)
        self.assertIn("overlaps 0\n", sim.stop())


if __name__ == "__main__":
    sys.exit(pooltest.main())
