"""dialpool over a fleet in which one member is the real dialserver.exe under
Wine, beside simulated machines. Everything runs in the namespace bench of
harness.py: the stand-in rasdial dials, the node-log page reports a fresh
address after each dial, and dialpool, redis-server and dialsim run in the
namespace too. dialpool publishes the real machine's IP; a crawler's ban of
that address makes the machine hang up and dial again, and the new IP is
published.

    dialpool_e2e_test.py --win32-build DIR --native-build DIR [--prefix DIR]

The native build must hold dialpool, dialsim, nodelog and dialctl.
"""

import os
import shutil
import sys
import tempfile

import harness
import pooltest  # dialpool's integration harness, through PYTHONPATH

KEY = "adsl"
TOKEN = "e2e-token"
# dialserver.exe listens on every address of the namespace on 19730, so the
# simulated machines take another port.
SIM_PORT = 19740
REAL_HOST = '[[host]]\nname = "real1"\naddress = "%s"\nport = %d\nproxy_port = 3128\n' % (
    harness.HOST1, harness.SERVICE_PORT)


class DialpoolEndToEndTest(harness.ServiceTestCase):
    dial_delay_ms = 200

    @classmethod
    def setUpClass(cls):
        native = harness.paths.native_build
        pooltest.paths.dialpool = os.path.join(native, "dialpool", "dialpool")
        pooltest.paths.dialsim = os.path.join(native, "dialsim")
        for tool in (pooltest.paths.dialpool, pooltest.paths.dialsim):
            if not os.path.exists(tool):
                raise RuntimeError("%s is not built (build the native preset)" % tool)
        super().setUpClass()

    def setUp(self):
        super().setUp()
        # Each dial of the stand-in gets a fresh address from the node log.
        self.replace_node_log(mode="simulate", extra=("--rasdial-log", self.stand_in.log))
        self.workdir = tempfile.mkdtemp(prefix="dialpool-e2e-")
        self.addCleanup(shutil.rmtree, self.workdir, True)
        self.started = []
        self.addCleanup(self.stop_started)

    def stop_started(self):
        for thing in reversed(self.started):
            if isinstance(thing, pooltest.Dialpool):
                if thing.process.poll() is None:
                    thing.process.kill()
                    thing.process.wait()
            else:
                thing.stop()

    def test_the_real_machine_is_published_and_redials_on_a_ban(self):
        redis = pooltest.RedisServer(self.workdir)
        self.started.append(redis)
        store = redis.client()
        self.addCleanup(store.close)
        sim = pooltest.Dialsim(self.workdir, 3, ["--port", str(SIM_PORT), "--delay-ms", "100-300", "--ips", "50"],
                               check=(redis.port, KEY))
        self.started.append(sim)
        pool = {"redis": "redis://127.0.0.1:%d/0" % redis.port, "key": KEY, "token": TOKEN, "interval": 600,
                "timeout": 30, "max_concurrent": 8}
        dialpool = pooltest.Dialpool(self.workdir, pool, REAL_HOST + "\n" + sim.hosts_toml)
        self.started.append(dialpool)

        # At start every host redials once, the real one included.
        first = pooltest.wait_until(lambda: store.hash(KEY).get("real1"), 30,
                                    lambda: "real1 published (%s)" % dialpool.printed()[-1500:])
        pooltest.wait_until(lambda: len(store.hash(KEY)) == 4, 10, "the simulated hosts published")
        self.assertEqual(self.cycles(), 1)
        self.assertEqual(self.stand_in.commands()[-2:], [harness.HANG_UP_COMMAND, harness.DIAL_COMMAND])
        self.assertEqual(len(self.node_log.requests()), 1)
        self.assertRegex(first, r"^203\.0\.113\.\d+:3128$")
        record = dialpool.hosts()["real1"]
        self.assertEqual((record["state"], record["proxy"], record["region"]), ("live", first, harness.REPLY_REGION))
        self.assertGreaterEqual(record["elapsed_ms"], self.dial_delay_ms)

        # A crawler reports the address banned.
        answer = dialpool.post("/ban", body={"proxy": first})
        self.assertEqual(answer.status, 202, answer)
        self.assertEqual(answer.json(), {"redial": "real1"})
        pooltest.wait_until(lambda: "real1" not in store.hash(KEY), 5, "real1 withdrawn", interval=0.01)
        second = pooltest.wait_until(lambda: store.hash(KEY).get("real1"), 30, "real1 published again")
        self.assertNotEqual(second, first)
        self.assertEqual(self.cycles(), 2)
        self.assertEqual(len(self.node_log.requests()), 2)
        self.assertEqual(dialpool.hosts()["real1"]["state"], "live")
        self.assertNotIn(first, dialpool.get("/proxies").json())
        self.assertEqual(len(store.hash(KEY)), 4)

        self.assertEqual(dialpool.stop(), 0)
        self.assertIn("overlaps 0\n", sim.stop())
        self.assertEqual([r for r in sim.requests() if r["published"] != "no"], [])


if __name__ == "__main__":
    sys.exit(harness.main())
