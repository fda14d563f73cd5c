"""Repeats: an IP seen within repeat_window, on the same host or another,
makes the host redial at once, at most max_repeats times in a row; then the
IP is published anyway and the host is flagged `repeat`. The history lives
in Redis, so a restarted controller still knows it."""

import sys

import pooltest

MAX_REPEATS = 2


def bursts(requests, gap=0.5):
    """The requests of one machine grouped into runs that follow each other
    at once (a repeat redials without waiting)."""
    runs = []
    for request in sorted(requests, key=lambda r: r["start"]):
        if runs and request["start"] - runs[-1][-1]["end"] < gap:
            runs[-1].append(request)
        else:
            runs.append([request])
    return runs


class RepeatTest(pooltest.PoolCase):
    def start_fleet(self, redis, **settings):
        # sim1 always answers the same IP; sim2 and sim3 share one between
        # them; the rest draw from large pools of their own.
        args = ["--delay-ms", "50-100", "--ips", "2000", "--override", "sim1:ips=1",
                "--override", "sim2:pool=203.0.113.200", "--override", "sim3:pool=203.0.113.200"]
        sim = self.start_sim(8, args, check=(redis.port, self.key))
        pool = self.start_pool(self.pool_settings(redis, max_repeats=MAX_REPEATS, **settings), sim.hosts_toml)
        return sim, pool

    def test_repeats_redial_then_publish_flagged(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim, dialpool = self.start_fleet(redis, interval=3, jitter=0)
        sim1_ip = pooltest.wait_until(lambda: store.hash(self.key).get("sim1"), 5, "sim1 published")
        # Its next scheduled redial gives the same IP: 1 + MAX_REPEATS
        # requests, then the flagged publish.
        record = pooltest.wait_until(lambda: dialpool.hosts()["sim1"]["state"] == "repeat" and dialpool.hosts()["sim1"],
                                     10, "sim1 flagged repeat")
        self.assertEqual(record["proxy"], sim1_ip)
        self.assertEqual(store.hash(self.key).get("sim1"), sim1_ip, "a flagged host is still published")
        self.assertEqual([len(run) for run in bursts(sim.requests("sim1"))], [1, 1 + MAX_REPEATS],
                         "a fresh IP, then a cycle on a repeating one")
        self.assertGreaterEqual(record["repeats"], MAX_REPEATS)
        # sim2 and sim3 got the same IP: one publishes it, the other repeats.
        pooltest.wait_until(lambda: sorted(dialpool.hosts()[n]["state"] for n in ("sim2", "sim3")) == ["live", "repeat"]
                            or all(dialpool.hosts()[n]["state"] == "repeat" for n in ("sim2", "sim3")),
                            10, lambda: "sim2/sim3 states: %s" % [dialpool.hosts()[n]["state"] for n in ("sim2", "sim3")])
        seen = store.hash(self.key + ":seen")
        self.assertRegex(seen.get("203.0.113.200", ""), r"^\d{13} sim[23]$")
        self.assertRegex(seen.get(sim1_ip.split(":")[0], ""), r"^\d{13} sim1$")
        others = {name: record for name, record in dialpool.hosts().items() if name not in ("sim1", "sim2", "sim3")}
        self.stop_pool(dialpool)
        summary = sim.stop()

        for run in bursts(sim.requests("sim1"))[1:]:
            self.assertLessEqual(len(run), 1 + MAX_REPEATS, "never more than max_repeats in a row")
        shared = sorted(sim.requests("sim2") + sim.requests("sim3"), key=lambda r: r["start"])
        self.assertGreaterEqual(len(shared), 2 + MAX_REPEATS, "one fresh, one repeating")
        # Fresh IPs never repeat-redial.
        for name, record in others.items():
            self.assertEqual(record["state"], "live", name)
            self.assertEqual(max(len(run) for run in bursts(sim.requests(name))), 1, name)
        self.assertIn("overlaps 0\n", summary)

    def test_history_outlives_the_controller(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        sim, first = self.start_fleet(redis, interval=60)
        pooltest.wait_until(lambda: store.hash(self.key).get("sim1"), 5, "sim1 published")
        self.stop_pool(first)
        count = len(sim.requests("sim1"))
        self.assertEqual(count, 1)
        # A new controller redials at start; sim1's IP is in Redis' history.
        second = self.start_pool(self.pool_settings(redis, max_repeats=MAX_REPEATS, interval=60), sim.hosts_toml,
                                 name="second")
        pooltest.wait_until(lambda: second.hosts()["sim1"]["state"] == "repeat", 5, "sim1 flagged by the new one")
        self.stop_pool(second)
        self.assertEqual(len(sim.requests("sim1")), count + 1 + MAX_REPEATS)


if __name__ == "__main__":
    sys.exit(pooltest.main())
