#!/usr/bin/env python3
"""/metrics of a running dialpool, read with the Prometheus client's parser.

dialpool redials a small simulated fleet continuously (with failures and
repeats) over a private redis-server; the scrape must hold every family
with values that agree with each other and with the run.

  metrics_test.py --dialsim PATH --dialpool PATH [unittest args]
"""
import sys

import pooltest

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    text_string_to_metric_families = None

OUTCOMES = ["ip", "repeat", "timeout1", "timeout2", "garbage", "silence", "refused", "dropped"]
STATES = ["live", "redialling", "backoff", "unreachable", "repeat"]
# The parser names counter families without their _total.
FAMILIES = {
    "dialpool_redials": "counter",
    "dialpool_redial_seconds": "histogram",
    "dialpool_live": "gauge",
    "dialpool_hosts": "gauge",
    "dialpool_repeats": "counter",
    "dialpool_redis_up": "gauge",
    "dialpool_leases_held": "gauge",
    "dialpool_redis_roundtrips": "counter",
}


def scrape(pool):
    answer = pool.get("/metrics")
    assert answer.status == 200, answer
    families = {f.name: f for f in text_string_to_metric_families(answer.body.decode("utf-8"))}
    return answer.headers, families


def value(families, family, sample=None, **labels):
    for s in families[family].samples:
        if s.name == (sample or family) and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    raise AssertionError("no sample %s%s" % (sample or family, labels))


def by_label(families, family, label):
    return {s.labels[label]: s.value for s in families[family].samples if label in s.labels}


def redials(families):
    return by_label(families, "dialpool_redials", "outcome")


class MetricsTest(pooltest.PoolCase):
    MACHINES = 8

    def test_scrape_after_redials_has_every_family_with_sensible_values(self):
        # Short dials, a redial every second, three IPs per machine (so
        # repeats come quickly) and a share of failures.
        redis = self.start_redis()
        sim = self.start_sim(self.MACHINES, ["--delay-ms", "100-400", "--ips", "3", "--seed", "11",
                                             "--fail", "timeout1=0.1,garbage=0.1"])
        pool = self.start_pool(self.pool_settings(redis, interval=1, jitter=0, timeout=5, max_repeats=2),
                               sim.hosts_toml)

        def enough():
            r = redials(scrape(pool)[1])
            return r.get("ip", 0) >= 20 and r.get("repeat", 0) >= 1 and r.get("timeout1", 0) + r.get("garbage", 0) >= 1
        pooltest.wait_until(enough, 90, lambda: "redials of every kind: %r" % redials(scrape(pool)[1]))

        headers, f = scrape(pool)
        ctype = headers.get("Content-Type", "")
        self.assertTrue(ctype.startswith("text/plain"), ctype)
        self.assertIn("version=0.0.4", ctype)
        self.assertEqual({n: f[n].type for n in FAMILIES if n in f}, FAMILIES)
        r = redials(f)
        self.assertEqual(set(OUTCOMES) - set(r), set())
        self.assertEqual(set(STATES) - set(by_label(f, "dialpool_hosts", "state")), set())

        # Histogram: cumulative buckets, +Inf equal to the count, and a mean
        # inside the simulated dial delays (0.1-0.4 s, failures answer as fast).
        buckets = sorted((float(s.labels["le"]), s.value) for s in f["dialpool_redial_seconds"].samples
                         if s.name == "dialpool_redial_seconds_bucket")
        self.assertEqual(buckets[-1][0], float("inf"))
        counts = [c for _, c in buckets]
        self.assertEqual(counts, sorted(counts), "buckets must be cumulative")
        count = value(f, "dialpool_redial_seconds", "dialpool_redial_seconds_count")
        total = value(f, "dialpool_redial_seconds", "dialpool_redial_seconds_sum")
        self.assertEqual(counts[-1], count)
        self.assertGreater(count, 0)
        self.assertLessEqual(count, sum(r.values()))
        self.assertTrue(0.05 <= total / count <= 1.0, "mean dial %.3f s" % (total / count))

        # Hosts by state cover the fleet; the live gauge counts the published
        # ones (live, and repeat when published anyway).
        states = by_label(f, "dialpool_hosts", "state")
        self.assertEqual(sum(states.values()), self.MACHINES, states)
        live = value(f, "dialpool_live")
        self.assertGreaterEqual(live, states["live"])
        self.assertLessEqual(live, states["live"] + states["repeat"])

        # Every redial on a repeat is a repeat seen; flagged publishes add to them.
        self.assertGreater(r["repeat"], 0)
        self.assertGreaterEqual(value(f, "dialpool_repeats", "dialpool_repeats_total"), r["repeat"])
        self.assertEqual(value(f, "dialpool_redis_up"), 1)
        # The only controller holds every lease.
        self.assertEqual(value(f, "dialpool_leases_held"), self.MACHINES)

        # A later scrape: counters never go back, and the work goes on.
        pooltest.wait_until(lambda: value(scrape(pool)[1], "dialpool_redial_seconds",
                                          "dialpool_redial_seconds_count") > count, 20, "more redials")
        _, later = scrape(pool)
        for family, sample in [("dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"),
                               ("dialpool_repeats", "dialpool_repeats_total"),
                               ("dialpool_redial_seconds", "dialpool_redial_seconds_sum")]:
            with self.subTest(sample=sample):
                self.assertGreaterEqual(value(later, family, sample), value(f, family, sample))
        for outcome in OUTCOMES:
            with self.subTest(outcome=outcome):
                self.assertGreaterEqual(redials(later)[outcome], r[outcome])
        self.assertGreater(value(later, "dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"),
                           value(f, "dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"))

    def test_redis_going_away_shows_and_metrics_still_answer(self):
        redis = self.start_redis()
        sim = self.start_sim(2, ["--delay-ms", "100", "--ips", "50"])
        pool = self.start_pool(self.pool_settings(redis), sim.hosts_toml)
        pooltest.wait_until(lambda: value(scrape(pool)[1], "dialpool_redis_up") == 1, 20, "redis up")
        redis.kill()
        pooltest.wait_until(lambda: value(scrape(pool)[1], "dialpool_redis_up") == 0, 20, "redis down")
        _, f = scrape(pool)
        self.assertEqual(sum(by_label(f, "dialpool_hosts", "state").values()), 2)


if __name__ == "__main__":
    if text_string_to_metric_families is None:
        print("skipped: no prometheus_client for %s (Debian: python3-prometheus-client)" % sys.executable)
        sys.exit(77)
    sys.exit(pooltest.main())
