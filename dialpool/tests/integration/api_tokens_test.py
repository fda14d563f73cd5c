"""The API's tokens end to end: the admin token opens every POST, the ban
token POST /ban only (403 on /redial), the read token guards the GETs but
/random, /proxies, /count, /metrics and the page; /hosts shows management
addresses only to a caller with the read or admin token; a reload applies
new tokens at once."""

import sys

import pooltest

ADMIN, CRAWLER, READER = "admin-9f2", "crawl-4c1", "read-7e3"


class ApiTokensTest(pooltest.PoolCase):
    def check(self, pool, cases):
        """(method, path, token, status): every answer as wanted; refusals
        are JSON errors."""
        wrong, banned = [], set()
        for method, path, token, expected in cases:
            body = None
            if path == "/ban":
                # A 202 comes before the host's withdraw: never the same twice.
                body = {"proxy": sorted(set(pool.get("/proxies").json()) - banned)[0]}
                banned.add(body["proxy"])
            answer = pool.request(method, path, body=body, token=token)
            if answer.status != expected:
                wrong.append("%s %s with %s: %r (wanted %d)" % (method, path, token, answer, expected))
            elif expected >= 400 and not (answer.headers.get("Content-Type") == "application/json"
                                          and answer.json().get("error")):
                wrong.append("%s %s with %s: not a JSON error: %r" % (method, path, token, answer))
        self.assertEqual(wrong, [])

    def test_token_rules_and_a_reload(self):
        sim = self.start_sim(6, ["--delay-ms", "20-60", "--ips", "200"])
        settings = self.pool_settings(interval=600, token=ADMIN, ban_token=CRAWLER, read_token=READER)
        pool = self.start_pool(settings, sim.hosts_toml)
        pooltest.wait_until(lambda: len(pool.get("/proxies").json()) == 6, 10, "6 hosts live")

        cases = []
        for path in ("/random", "/proxies", "/count", "/metrics", "/"):
            cases += [("GET", path, None, 200), ("GET", path, "wrong", 200)]
        for path in ("/names", "/all", "/hosts", "/events?since=0"):
            cases += [("GET", path, None, 401), ("GET", path, "wrong", 401), ("GET", path, CRAWLER, 401),
                      ("GET", path, READER, 200), ("GET", path, ADMIN, 200)]
        cases += [("POST", "/redial/sim1", None, 401), ("POST", "/redial/sim1", "wrong", 401),
                  ("POST", "/redial/sim1", READER, 401), ("POST", "/redial/sim1", CRAWLER, 403),
                  ("POST", "/redial/sim1", ADMIN, 202),
                  ("POST", "/ban", None, 401), ("POST", "/ban", READER, 401), ("POST", "/ban", CRAWLER, 202),
                  ("POST", "/ban", ADMIN, 202)]
        self.check(pool, cases)
        for method, path in (("GET", "/hosts"), ("POST", "/redial/sim1"), ("POST", "/ban")):
            self.assertEqual(pool.request(method, path, token="wrong").headers.get("WWW-Authenticate"), "Bearer",
                             path)

        # Addresses: the read and admin tokens see them.
        for token in (READER, ADMIN):
            records = pool.request("GET", "/hosts", token=token).json()["hosts"]
            self.assertEqual({r["name"]: (r["address"], r["port"]) for r in records},
                             {name: (sim.address(name), 19730) for name in sim.names()}, token)

        # Without read_token every GET is open, and anonymous callers see
        # no management address; a new ban token works at once, the old not.
        changed = dict(settings, ban_token="crawl-new")
        del changed["read_token"]
        pool.reload(pooltest.fleet_text(changed, sim.hosts_toml))
        pooltest.wait_until(lambda: pool.get("/hosts").status == 200, 5, "the reload applied")
        anonymous = pool.get("/hosts").json()["hosts"]
        self.assertEqual(len(anonymous), 6)
        for record in anonymous:
            self.assertNotIn("address", record)
            self.assertNotIn("port", record)
            self.assertIn(record["state"], ("live", "redialling"))
        for token in (READER, CRAWLER, "wrong"):
            self.assertTrue(all("address" not in r for r in pool.request("GET", "/hosts", token=token).json()["hosts"]),
                            token)
        self.assertTrue(all(r["address"] for r in pool.request("GET", "/hosts", token=ADMIN).json()["hosts"]))
        pooltest.wait_until(lambda: len(pool.get("/proxies").json()) == 6, 10, "6 hosts live again")
        self.check(pool, [("GET", "/all", None, 200), ("GET", "/names", None, 200),
                          ("POST", "/ban", CRAWLER, 401), ("POST", "/ban", "crawl-new", 202),
                          ("POST", "/redial/sim2", "crawl-new", 403)])
        self.stop_pool(pool)

    def test_ban_token_alone(self):
        sim = self.start_sim(3, ["--delay-ms", "20-60", "--ips", "200"])
        settings = self.pool_settings(interval=600, ban_token=CRAWLER)
        del settings["token"]
        pool = self.start_pool(settings, sim.hosts_toml)
        pooltest.wait_until(lambda: len(pool.get("/proxies").json()) == 3, 10, "3 hosts live")
        self.check(pool, [("POST", "/ban", None, 401), ("POST", "/ban", CRAWLER, 202),
                          ("POST", "/redial/sim1", CRAWLER, 403), ("POST", "/redial/sim1", "wrong", 401),
                          ("GET", "/hosts", None, 200)])
        self.stop_pool(pool)


if __name__ == "__main__":
    sys.exit(pooltest.main())
