"""The HTTP API against a live pool: the read endpoints agree with the hash,
the POSTs need the bearer token, redial and ban make the machine redial,
bad input gets a JSON 4xx and no crash, an empty pool answers 503, a pool
without Redis or token still serves from memory and refuses POSTs, and
/random and /proxies filter by region."""

import socket
import sys
import time
from urllib.parse import quote

import pooltest

RECORD_KEYS = {"name", "address", "port", "proxy_port", "state", "ip", "region", "proxy", "published",
               "last_redial", "elapsed_ms", "redials", "failures", "repeats", "owner"}
ADDRESS_KEYS = {"address", "port"}  # shown to the admin and read tokens only


class ApiTest(pooltest.PoolCase):
    def assert_json_error(self, answer, status, what):
        self.assertEqual(answer.status, status, "%s: %r" % (what, answer))
        try:
            error = answer.json().get("error")
        except ValueError:
            self.fail("%s: not JSON: %r" % (what, answer))
        self.assertTrue(isinstance(error, str) and error, "%s: %r" % (what, answer))

    def test_endpoints_auth_redial_and_ban(self):
        redis = self.start_redis()
        store = redis.client()
        self.addCleanup(store.close)
        # sim20 redials slowly, so that a second redial finds it under way.
        sim = self.start_sim(20, ["--delay-ms", "50-100", "--ips", "200", "--override", "sim20:delay-ms=3000"],
                             check=(redis.port, self.key))
        dialpool = self.start_pool(self.pool_settings(redis, interval=60, timeout=10), sim.hosts_toml)
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 10, "20 hosts published")
        published = store.hash(self.key)

        random = dialpool.get("/random")
        self.assertEqual(random.status, 200)
        self.assertIn(random.body.decode(), published.values())
        self.assertEqual(sorted(dialpool.get("/proxies").json()), sorted(published.values()))
        self.assertEqual(sorted(dialpool.get("/names").json()), sorted(published))
        self.assertEqual(dialpool.get("/all").json(), published)
        self.assertEqual(dialpool.get("/count").body.strip(), b"20")
        anonymous = dialpool.get("/hosts").json()["hosts"]
        for record in anonymous:
            self.assertEqual(set(record) & RECORD_KEYS, RECORD_KEYS - ADDRESS_KEYS, record["name"])
        hosts = dialpool.request("GET", "/hosts", token="sesame").json()
        self.assertEqual((hosts["fleet"], hosts["live"]), (20, 20))
        for record in hosts["hosts"]:
            self.assertLessEqual(RECORD_KEYS, set(record), record["name"])
            self.assertEqual(record["proxy"], published[record["name"]])
            self.assertEqual(record["proxy"], record["ip"] + ":3128")
            self.assertEqual(record["address"], sim.address(record["name"]))
            self.assertTrue(record["region"].endswith(("省", "市")), record["region"])
            self.assertGreater(record["published"], 0)

        # Authorization.
        for what, headers in (("no token", {}), ("wrong token", {"Authorization": "Bearer wrong"}),
                              ("not bearer", {"Authorization": "Basic c2VzYW1l"}),
                              ("bare token", {"Authorization": "sesame"})):
            self.assert_json_error(dialpool.request("POST", "/redial/sim1", headers=headers), 401, what)
            self.assert_json_error(dialpool.request("POST", "/ban", body={"proxy": published["sim1"]},
                                                    headers=headers), 401, "ban, " + what)
        self.assertEqual(store.hash(self.key).get("sim1"), published["sim1"], "nothing happened without auth")

        # Redial on demand.
        before = len(sim.requests("sim1"))
        answer = dialpool.post("/redial/sim1")
        self.assertEqual(answer.status, 202, answer)
        self.assertEqual(answer.json(), {"redial": "sim1"})
        pooltest.wait_until(lambda: len(sim.requests("sim1")) == before + 1, 5, "sim1 redialled")
        pooltest.wait_until(lambda: store.hash(self.key).get("sim1"), 5, "sim1 published again")
        self.assert_json_error(dialpool.post("/redial/nosuch"), 404, "unknown host")
        self.assertEqual(dialpool.post("/redial/sim20").status, 202)
        self.assert_json_error(dialpool.post("/redial/sim20"), 409, "a redial under way")
        self.assertNotIn("sim20", store.hash(self.key), "withdrawn while it redials")

        # A banned address: its host is withdrawn and redials.
        banned = store.hash(self.key)["sim2"]
        before = len(sim.requests("sim2"))
        answer = dialpool.post("/ban", body={"proxy": banned})
        self.assertEqual(answer.status, 202, answer)
        self.assertEqual(answer.json(), {"redial": "sim2"})
        pooltest.wait_until(lambda: len(sim.requests("sim2")) > before, 5, "sim2 redialled")
        fresh = pooltest.wait_until(lambda: store.hash(self.key).get("sim2"), 5, "sim2 published again")
        if dialpool.hosts()["sim2"]["state"] != "repeat":  # else published anyway, flagged
            self.assertNotEqual(fresh, banned, "the banned address came back as fresh")
            self.assertNotIn(banned, dialpool.get("/proxies").json())
            self.assert_json_error(dialpool.post("/ban", body={"proxy": banned}), 404, "no longer held")
        self.assert_json_error(dialpool.post("/ban", body={"proxy": "192.0.2.254:3128"}), 404, "nobody holds it")

        # Bad input: a clear 4xx with a JSON error, and the API still up.
        bad_bodies = [("not JSON", b"proxy=1.2.3.4:3128"), ("a list", [published["sim3"]]), ("no proxy", {}),
                      ("proxy a number", {"proxy": 5}), ("proxy not IP:port", {"proxy": "nonsense"}),
                      ("cut JSON", b'{"proxy": "1.2.'), ("NUL inside", b'{"proxy": "1.2.3.4\x00:3128"}'),
                      ("1 MiB", b'{"proxy": "' + b"9" * (1 << 20) + b'"}')]
        for what, body in bad_bodies:
            answer = dialpool.post("/ban", body=body)
            self.assertTrue(400 <= answer.status < 500, "%s: %r" % (what, answer))
            if answer.status != 413:
                self.assert_json_error(answer, answer.status, what)
        for what, method, path in (("GET a POST path", "GET", "/redial/sim1"), ("empty name", "POST", "/redial/"),
                                   ("odd name", "POST", "/redial/..%2F..%2Fetc"),
                                   ("unknown path", "GET", "/nothing"), ("bad since", "GET", "/events?since=abc")):
            answer = dialpool.request(method, path, token="sesame")
            self.assertTrue(400 <= answer.status < 500, "%s: %r" % (what, answer))
        with socket.create_connection((dialpool.api_host, dialpool.api_port), timeout=5) as raw:
            raw.sendall(b"\x16\x03\x01\x02\x00garbage that is not HTTP\r\n\r\n")
            raw.recv(4096)
        self.assertIsNone(dialpool.process.poll(), "dialpool survived the bad input")
        self.assertEqual(dialpool.get("/count").status, 200)
        events = dialpool.get("/events?since=0")
        self.assertEqual(events.status, 200)
        self.assertTrue(any(e["host"] == "sim2" and e["outcome"] in ("ip", "repeat") for e in events.json()))

        self.stop_pool(dialpool)
        self.assertIn("overlaps 0\n", sim.stop())

    def test_empty_pool_answers_503(self):
        sim = self.start_sim(3, ["--delay-ms", "20", "--fail", "timeout1=1"])
        dialpool = self.start_pool(self.pool_settings(), sim.hosts_toml)  # memory only
        pooltest.wait_until(lambda: len(sim.requests()) == 3, 5, "every host asked")
        pooltest.wait_until(lambda: all(r["failures"] == 1 for r in dialpool.hosts().values()), 5, "3 failures")
        self.assert_json_error(dialpool.get("/random"), 503, "empty pool")
        self.assertEqual(dialpool.get("/proxies").json(), [])
        self.assertEqual(dialpool.get("/all").json(), {})
        self.assert_json_error(dialpool.get("/random?region=%E5%B9%BF%E4%B8%9C"), 503, "empty pool, a region")
        self.assertEqual(dialpool.get("/count").body.strip(), b"0")
        self.stop_pool(dialpool)

    def test_memory_only_without_token(self):
        sim = self.start_sim(5, ["--delay-ms", "20-60"])
        settings = self.pool_settings()
        del settings["token"]
        dialpool = self.start_pool(settings, sim.hosts_toml)
        pooltest.wait_until(lambda: dialpool.get("/count").body.strip() == b"5", 5, "5 live from memory")
        self.assertRegex(dialpool.get("/random").body.decode(), r"^\d+\.\d+\.\d+\.\d+:3128$")
        before = len(sim.requests())
        for token in (None, "", "anything"):
            self.assert_json_error(dialpool.post("/redial/sim1", token=token), 401, "no token set, sent %r" % token)
        self.assertEqual(len(sim.requests()), before)
        self.stop_pool(dialpool)

    def test_region_filters(self):
        # An explicit address pool starts at the first region, 广东省深圳市.
        sim = self.start_sim(24, ["--delay-ms", "20-60", "--ips", "100", "--override", "sim1:pool=203.0.113.50",
                                  "--override", "sim2:pool=203.0.113.51"])
        dialpool = self.start_pool(self.pool_settings(interval=600), sim.hosts_toml)  # memory only
        pooltest.wait_until(lambda: len(self.live_set(dialpool)) == 24, 10, "24 live")
        regions = {r["proxy"]: r["region"] for r in dialpool.hosts().values()}
        other = next(region for region in regions.values() if "广东" not in region)
        for text in ("广东", other[:2], other, "省"):
            wanted = {proxy for proxy, region in regions.items() if text in region}
            with self.subTest(text):
                self.assertTrue(wanted, "the simulator hands out %s" % text)
                self.assertEqual(set(dialpool.get("/proxies?region=" + quote(text)).json()), wanted)
                drawn = {dialpool.get("/random?region=" + quote(text)).body.decode() for _ in range(40)}
                self.assertLessEqual(drawn, wanted)
                if len(wanted) > 1:
                    self.assertGreater(len(drawn), 1, "a random pick among %r" % wanted)
        for path in ("/random?region=", "/proxies?region=%E7%81%AB%E6%98%9F", "/random?region=%E7%81%AB%E6%98%9F"):
            answer = dialpool.get(path)
            if path.endswith("="):  # no filter
                self.assertEqual(answer.status, 200, answer)
            else:
                self.assert_json_error(answer, 404, path)
                self.assertEqual(answer.json(), {"error": "no live proxy in region 火星"})
        self.assert_json_error(dialpool.get("/random?region=%E5%B9"), 400, "half a character")
        self.assert_json_error(dialpool.get("/random?region=%G1"), 400, "a broken escape")
        self.stop_pool(dialpool)

    def test_sigterm_during_a_redial(self):
        sim = self.start_sim(2, ["--delay-ms", "20", "--override", "sim2:delay-ms=8000"])
        dialpool = self.start_pool(self.pool_settings(), sim.hosts_toml)
        pooltest.wait_until(lambda: dialpool.get("/count").body.strip() == b"1", 5, "sim1 live")
        began = time.monotonic()
        self.assertEqual(dialpool.stop(limit=5), 0)
        self.assertLess(time.monotonic() - began, 3, "it does not wait for the slow machine")
        # The machine sees its controller leave.
        gone = pooltest.wait_until(lambda: sim.requests("sim2"), 10, "sim2's request ended")
        self.assertEqual(gone[0]["client"], "gone")


if __name__ == "__main__":
    sys.exit(pooltest.main())
