"""redis-server killed for 10 s and started again, empty: dialpool keeps
redialling and answering from memory meanwhile, and once Redis is back the
hash and the records equal the live set again."""

import sys
import time

import pooltest


class RedisRestartTest(pooltest.PoolCase):
    def test_the_hash_comes_back_after_redis_does(self):
        redis = self.start_redis()
        store = redis.client()
        sim = self.start_sim(20, ["--delay-ms", "100-300", "--ips", "500"], check=(redis.port, self.key))
        dialpool = self.start_pool(self.pool_settings(redis, interval=2), sim.hosts_toml)
        pooltest.wait_until(lambda: len(store.hash(self.key)) == 20, 10, "20 hosts published")
        store.close()

        redis.kill()
        down = time.time()
        answered = 0
        while time.time() < down + 10:
            self.assertIsNone(dialpool.process.poll(), "dialpool ended without Redis")
            count = dialpool.get("/count")
            self.assertEqual(count.status, 200)
            proxy = dialpool.get("/random")
            self.assertIn(proxy.status, (200, 503))
            answered += 1
            time.sleep(0.2)
        self.assertGreater(answered, 20)
        during = [r for r in sim.requests() if r["start"] > down + 1]
        self.assertGreater(len(during), 20, "redials go on while Redis is away")
        self.assertGreater(int(dialpool.get("/count").body), 0, "the pool lives on in memory")

        redis.start()
        store = redis.client()
        self.addCleanup(store.close)
        # Reconnects back off to 10 s at most.
        pooltest.wait_until(lambda: len(store.hash(self.key)) > 0, 15, "anything written back")
        pooltest.wait_until(lambda: store.hash(self.key) == self.live_set(dialpool), 10,
                            lambda: "the hash equal to the live set: %r vs %r" % (
                                store.hash(self.key), self.live_set(dialpool)))
        pooltest.wait_until(lambda: not pooltest.hosts_hash_mismatches(store, self.key, sim.names()), 10,
                            lambda: "records agreeing: %s" % pooltest.hosts_hash_mismatches(store, self.key,
                                                                                             sim.names()))
        self.assertGreater(len(store.hash(self.key + ":seen")), 0, "the IP history written back")
        matched = time.time()
        pooltest.wait_until(lambda: len([r for r in sim.requests() if r["start"] > matched]) >= 20, 10,
                            "20 more redials")
        self.stop_pool(dialpool)
        summary = sim.stop()
        # Once Redis is back, every request comes after its withdraw again.
        settled = [r for r in sim.requests() if r["start"] > matched]
        self.assertEqual([r for r in settled if r["published"] != "no"], [])
        self.assertIn("overlaps 0\n", summary)


if __name__ == "__main__":
    sys.exit(pooltest.main())
