#!/usr/bin/env python3
"""/metrics of a running dialpool, read with the Prometheus client's parser.

dialpool redials a small simulated fleet continuously (with failures and
repeats) over a private redis-server; the scrape must hold every family
with values that agree with each other and with the run.

  metrics_test.py --dialpool PATH --dialsim PATH [--out-dir DIR] [unittest args]
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dashboard_test as h  # noqa: E402  (the run harness)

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


def scrape(run):
    status, headers, body = h.http_get(run.base + "metrics")
    assert status == 200, (status, body[:200])
    families = {f.name: f for f in text_string_to_metric_families(body.decode("utf-8"))}
    return headers, families


def value(families, family, sample=None, **labels):
    for s in families[family].samples:
        if s.name == (sample or family) and all(s.labels.get(k) == v for k, v in labels.items()):
            return s.value
    raise AssertionError("no sample %s%s" % (sample or family, labels))


def by_label(families, family, label):
    return {s.labels[label]: s.value for s in families[family].samples if label in s.labels}


class MetricsTest(unittest.TestCase):
    MACHINES = 8

    @classmethod
    def setUpClass(cls):
        # Short dials, a redial every second, three IPs per machine (so
        # repeats come quickly) and a share of failures.
        cls.run_ = h.PoolRun(cls.MACHINES, name="metrics", sim_args=[
            "--delay-ms", "100-400", "--ips", "3", "--seed", "11",
            "--fail", "timeout1=0.1,garbage=0.1",
        ], pool={"interval": 1, "jitter": 0, "timeout": 5, "max_repeats": 2}).start()

        def enough():
            _, f = scrape(cls.run_)
            r = by_label(f, "dialpool_redials", "outcome")
            return r.get("ip", 0) >= 20 and r.get("repeat", 0) >= 1 and \
                r.get("timeout1", 0) + r.get("garbage", 0) >= 1
        try:
            h.wait_for("redials of every kind", enough, 90, every=0.5)
        except BaseException:
            print(cls.run_.log("dialpool"), file=sys.stderr)
            cls.run_.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()

    def test_every_family_is_there_with_its_type(self):
        headers, f = scrape(self.run_)
        ctype = headers.get("Content-Type", "")
        self.assertTrue(ctype.startswith("text/plain"), ctype)
        self.assertIn("version=0.0.4", ctype)
        self.assertEqual({n: f[n].type for n in FAMILIES if n in f}, FAMILIES)
        self.assertEqual(set(OUTCOMES) - set(by_label(f, "dialpool_redials", "outcome")), set())
        self.assertEqual(set(STATES) - set(by_label(f, "dialpool_hosts", "state")), set())

    def test_values_agree_with_the_run_and_each_other(self):
        _, f = scrape(self.run_)
        redials = by_label(f, "dialpool_redials", "outcome")
        self.assertTrue(all(v >= 0 for v in redials.values()), redials)

        # Histogram: cumulative buckets, +Inf equal to the count, and a mean
        # inside the simulated dial delays (0.1-0.4 s, failures answer as fast).
        buckets = sorted(((float(s.labels["le"]), s.value) for s in f["dialpool_redial_seconds"].samples
                          if s.name == "dialpool_redial_seconds_bucket"))
        self.assertEqual(buckets[-1][0], float("inf"))
        counts = [c for _, c in buckets]
        self.assertEqual(counts, sorted(counts), "buckets must be cumulative")
        count = value(f, "dialpool_redial_seconds", "dialpool_redial_seconds_count")
        total = value(f, "dialpool_redial_seconds", "dialpool_redial_seconds_sum")
        self.assertEqual(counts[-1], count)
        self.assertGreater(count, 0)
        self.assertLessEqual(count, sum(redials.values()))
        self.assertTrue(0.05 <= total / count <= 1.0, "mean dial %.3f s" % (total / count))

        # Hosts by state cover the fleet; the live gauge is within the
        # published ones (live, or repeat when published anyway).
        states = by_label(f, "dialpool_hosts", "state")
        self.assertEqual(sum(states.values()), self.MACHINES, states)
        live = value(f, "dialpool_live")
        self.assertGreaterEqual(live, states["live"])
        self.assertLessEqual(live, states["live"] + states["repeat"])

        # Every redial on a repeat is a repeat seen; the flagged publishes add to them.
        self.assertGreaterEqual(value(f, "dialpool_repeats", "dialpool_repeats_total"), redials["repeat"])
        self.assertGreater(redials["repeat"], 0)

        self.assertEqual(value(f, "dialpool_redis_up"), 1)
        # The only controller holds every lease.
        self.assertEqual(value(f, "dialpool_leases_held"), self.MACHINES)

    def test_counters_only_grow(self):
        _, first = scrape(self.run_)
        h.wait_for("more redials", lambda: value(scrape(self.run_)[1], "dialpool_redial_seconds",
                                                 "dialpool_redial_seconds_count")
                   > value(first, "dialpool_redial_seconds", "dialpool_redial_seconds_count"), 20)
        _, second = scrape(self.run_)
        for family, sample in [("dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"),
                               ("dialpool_repeats", "dialpool_repeats_total"),
                               ("dialpool_redial_seconds", "dialpool_redial_seconds_count"),
                               ("dialpool_redial_seconds", "dialpool_redial_seconds_sum")]:
            with self.subTest(sample=sample):
                self.assertGreaterEqual(value(second, family, sample), value(first, family, sample))
        for outcome in OUTCOMES:
            with self.subTest(outcome=outcome):
                self.assertGreaterEqual(value(second, "dialpool_redials", "dialpool_redials_total", outcome=outcome),
                                        value(first, "dialpool_redials", "dialpool_redials_total", outcome=outcome))
        self.assertGreater(value(second, "dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"),
                           value(first, "dialpool_redis_roundtrips", "dialpool_redis_roundtrips_total"))


class RedisDownTest(unittest.TestCase):
    def test_redis_going_away_shows_and_metrics_still_answer(self):
        run = h.PoolRun(2, name="metrics-redis", sim_args=["--delay-ms", "100", "--ips", "50"]).start()
        try:
            h.wait_for("redis up", lambda: value(scrape(run)[1], "dialpool_redis_up") == 1, 20)
            run.kill("redis")
            h.wait_for("redis down", lambda: value(scrape(run)[1], "dialpool_redis_up") == 0, 20)
            _, f = scrape(run)
            self.assertEqual(sum(by_label(f, "dialpool_hosts", "state").values()), 2)
        finally:
            run.stop()


if __name__ == "__main__":
    rest = h.parse_args()
    why = h.missing_prerequisites()
    if not why and text_string_to_metric_families is None:
        why = "no prometheus_client for %s (Debian: python3-prometheus-client)" % sys.executable
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
