#!/usr/bin/env python3
"""The dashboard in a real browser.

dialpool runs over a simulated fleet and a private redis-server; headless
chromium loads the page from the binary, runs its script, and the DOM it
leaves behind is compared with /hosts. A screenshot goes to --out-dir, and
also to $DIALPOOL_SCREENSHOT when that is set (the README's picture).

  dashboard_test.py --dialpool PATH --dialsim PATH [--out-dir DIR] [unittest args]

Everything talks to loopback only. Exits 77 (skipped) when chromium,
redis-server or the binaries are missing.
"""
import argparse
import html.parser
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"
STATES = {"live", "redialling", "backoff", "unreachable", "repeat"}

ARGS = None

# Loopback only: never go through a proxy from the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def http_get(url, timeout=5):
    """(status, headers, body bytes); HTTP errors are answers, not exceptions."""
    try:
        with _opener.open(url, timeout=timeout) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def wait_for(what, predicate, timeout, every=0.2):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(every)


class PoolRun:
    """redis-server, dialsim and dialpool in a temp dir, all on loopback."""

    def __init__(self, machines, sim_args=(), pool=None, name="run"):
        self.machines = machines
        self.sim_args = list(sim_args)
        self.pool = dict(pool or {})
        self.dir = tempfile.mkdtemp(prefix="dialpool-%s-" % name)
        self.procs = []

    def _spawn(self, name, argv, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        p = subprocess.Popen(argv, stdout=kw.pop("stdout", log), stderr=log, cwd=self.dir, **kw)
        self.procs.append((name, p, log))
        return p

    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        self.redis_port = free_port()
        self._spawn("redis", [REDIS, "--port", str(self.redis_port), "--bind", "127.0.0.1",
                              "--save", "", "--appendonly", "no", "--dir", self.dir])
        wait_for("redis", self._redis_answers, 10)

        # A /24 of loopback of our own and a port free on its first address,
        # so that other runs on this machine do not collide with ours.
        net = random.randint(20, 250)
        self.first = "127.0.%d.1" % net
        self.sim_port = free_port(self.first)
        fleet_part = os.path.join(self.dir, "hosts.toml")
        sim = self._spawn("dialsim", [
            ARGS.dialsim, "--machines", str(self.machines), "--first", self.first,
            "--port", str(self.sim_port), "--fleet-out", fleet_part,
            "--log", os.path.join(self.dir, "requests.log")] + self.sim_args,
            stdout=subprocess.PIPE)
        wait_for("dialsim ready", lambda: self._line_from(sim) == "dialsim: ready", 15, every=0)

        self.api_port = free_port()
        self.key = "adsl"
        self.token = "dash-token"
        pool = {"redis": "redis://127.0.0.1:%d/0" % self.redis_port, "key": self.key,
                "api": "127.0.0.1:%d" % self.api_port, "token": self.token,
                "interval": 600, "jitter": 0.1, "timeout": 10, "max_concurrent": 8}
        pool.update(self.pool)
        self.fleet = os.path.join(self.dir, "fleet.toml")
        with open(self.fleet, "w", encoding="utf-8") as f:
            f.write("[pool]\n")
            for k, v in pool.items():
                f.write("%s = %s\n" % (k, json.dumps(v)))
            f.write("\n")
            with open(fleet_part, encoding="utf-8") as part:
                f.write(part.read())
        self.dialpool = self._spawn("dialpool", [ARGS.dialpool, "run", "--fleet", self.fleet])
        self.base = "http://127.0.0.1:%d/" % self.api_port
        wait_for("the API", self._api_answers, 15)

    def _line_from(self, proc):
        if proc.poll() is not None:
            raise AssertionError("dialsim exited with %s; see %s" % (proc.returncode, self.dir))
        line = proc.stdout.readline().decode("utf-8", "replace").strip()
        return line

    def _redis_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.redis_port), timeout=1) as s:
                s.sendall(b"PING\r\n")
                return s.recv(16).startswith(b"+PONG")
        except OSError:
            return False

    def _api_answers(self):
        if self.dialpool.poll() is not None:
            raise AssertionError("dialpool exited with %s; log:\n%s" % (self.dialpool.returncode, self.log("dialpool")))
        try:
            return http_get(self.base + "hosts", timeout=1)[0] == 200
        except OSError:
            return False

    def hosts(self):
        status, _, body = http_get(self.base + "hosts")
        assert status == 200, (status, body)
        return json.loads(body)

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), encoding="utf-8", errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def kill(self, name):
        for n, p, _ in self.procs:
            if n == name and p.poll() is None:
                p.kill()
                p.wait()

    def stop(self):
        # dialpool first, so that it leaves while Redis still answers.
        for name, p, log in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            if p.stdout:
                p.stdout.close()
            log.close()
        if os.environ.get("DIALPOOL_KEEP_TMP"):
            print("kept", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


def chromium(url, *args, timeout=90):
    """Runs headless chromium once with a profile of its own; returns stdout."""
    profile = tempfile.mkdtemp(prefix="dialpool-chromium-")
    try:
        r = subprocess.run(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--no-proxy-server", "--hide-scrollbars", "--user-data-dir=" + profile,
             "--virtual-time-budget=5000"] + list(args) + [url],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
        if r.returncode != 0:
            raise AssertionError("chromium failed (%d): %s" % (r.returncode, r.stderr.decode()[-2000:]))
        return r.stdout.decode("utf-8")
    finally:
        shutil.rmtree(profile, ignore_errors=True)


class DomReader(html.parser.HTMLParser):
    """The host rows (their data attributes and cell texts) and elements by id."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows = {}          # name -> {"state": ..., "cells": [...]}
        self.by_id = {}         # id -> text
        self.circles = []       # data-outcome of each chart point
        self._row = None
        self._cell = None
        self._ids = []          # open elements with an id: [id, tag, depth, text]
        self._depth = 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self._depth += 1
        if tag == "tr" and "data-host" in a:
            self._row = {"state": a.get("data-state"), "cells": []}
            self.rows[a["data-host"]] = self._row
        elif tag == "td" and self._row is not None:
            self._cell = []
        elif tag == "circle":
            self.circles.append(a.get("data-outcome"))
        if "id" in a:
            self._ids.append([a["id"], tag, self._depth, []])

    def handle_endtag(self, tag):
        if tag == "td" and self._cell is not None and self._row is not None:
            self._row["cells"].append("".join(self._cell).strip())
            self._cell = None
        elif tag == "tr":
            self._row = None
        while self._ids and self._ids[-1][2] >= self._depth:
            ident, _, _, text = self._ids.pop()
            self.by_id[ident] = "".join(text).strip()
        self._depth -= 1

    def handle_startendtag(self, tag, attrs):
        self.handle_starttag(tag, attrs)
        self.handle_endtag(tag)

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)
        for entry in self._ids:
            entry[3].append(data)


class ExternalRefs(html.parser.HTMLParser):
    """Every src/href/action of the page that would leave it."""

    def __init__(self):
        super().__init__()
        self.refs = []

    def handle_starttag(self, tag, attrs):
        for k, v in attrs:
            if k in ("src", "href", "action", "xlink:href") and v and not v.startswith(("data:", "#")):
                self.refs.append("%s %s=%s" % (tag, k, v))


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG: " + path
    return struct.unpack(">II", head[16:24])


MACHINES = 12


class DashboardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # sim10 refuses (backoff), sim11 and sim12 share one IP: one of them
        # ends up published as a repeat. The rest go live and stay live for
        # the run (interval 600 s), so the page and /hosts agree.
        cls.run_ = PoolRun(MACHINES, name="dashboard", sim_args=[
            "--delay-ms", "200-900", "--ips", "40", "--seed", "7",
            "--override", "sim10:down=1",
            "--override", "sim11:pool=203.0.113.77", "--override", "sim12:pool=203.0.113.77",
        ], pool={"max_repeats": 1}).start()

        def settled():
            h = cls.run_.hosts()
            states = {r["name"]: r["state"] for r in h["hosts"]}
            normal = all(states.get("sim%d" % i) == "live" for i in range(1, 10))
            return normal and states.get("sim10") in ("backoff", "unreachable") and \
                "repeat" in (states.get("sim11"), states.get("sim12")) and h
        try:
            wait_for("the fleet to settle", settled, 60)
        except BaseException:
            print(cls.run_.log("dialpool"), file=sys.stderr)
            cls.run_.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.run_.stop()

    def test_page_needs_nothing_from_outside(self):
        status, headers, body = http_get(self.run_.base)
        self.assertEqual(status, 200)
        self.assertIn("text/html", headers.get("Content-Type", ""))
        page = body.decode("utf-8")
        refs = ExternalRefs()
        refs.feed(page)
        self.assertEqual(refs.refs, [], "the page must not load anything")
        for needle in ("@import", "url(http", "url(//", "<script src", "<link rel=\"stylesheet\""):
            self.assertNotIn(needle, page)

    def test_table_lists_every_host_with_its_state(self):
        before = self.run_.hosts()
        dom = DomReader()
        dom.feed(chromium(self.run_.base, "--dump-dom"))
        after = self.run_.hosts()

        fleet = {r["name"] for r in before["hosts"]}
        self.assertEqual(len(fleet), MACHINES)
        self.assertEqual(set(dom.rows), fleet)
        records = {r["name"]: r for r in after["hosts"]}
        for name, row in dom.rows.items():
            with self.subTest(host=name):
                self.assertIn(row["state"], STATES)
                # A host may change between the two reads; the page must show one of them.
                was = {r["name"]: r for r in before["hosts"]}[name]
                self.assertIn(row["state"], (was["state"], records[name]["state"]))
                text = " ".join(row["cells"])
                self.assertIn(name, text)
                if row["state"] == "live":
                    self.assertIn(records[name]["ip"], text)
                    # Regions arrive as GBK and must come out as the same characters.
                    self.assertIn(records[name]["region"], text)
                    self.assertRegex(records[name]["region"], r"[\u4e00-\u9fff]")

        self.assertIn(dom.by_id.get("live-count"), (str(before["live"]), str(after["live"])))
        self.assertEqual(dom.by_id.get("fleet-size"), str(MACHINES))
        # Every redial so far is a point of the chart, in its outcome's colour.
        self.assertGreaterEqual(dom.circles.count("ip"), 10)
        self.assertIn("refused", dom.circles)

    def test_screenshot(self):
        out = os.path.join(ARGS.out_dir, "dashboard.png")
        os.makedirs(ARGS.out_dir, exist_ok=True)
        if os.path.exists(out):
            os.remove(out)
        chromium(self.run_.base, "--window-size=1280,800", "--screenshot=" + out)
        self.assertEqual(png_size(out), (1280, 800))
        wanted = os.environ.get("DIALPOOL_SCREENSHOT")
        if wanted:
            os.makedirs(os.path.dirname(os.path.abspath(wanted)), exist_ok=True)
            shutil.copyfile(out, wanted)


def parse_args():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--dialpool", required=True)
    p.add_argument("--dialsim", required=True)
    p.add_argument("--out-dir", default=".")
    ARGS, rest = p.parse_known_args()
    # The processes run in temp dirs of their own.
    ARGS.dialpool, ARGS.dialsim, ARGS.out_dir = map(os.path.abspath, (ARGS.dialpool, ARGS.dialsim, ARGS.out_dir))
    return rest


def missing_prerequisites(extra=()):
    for path, what in [(ARGS.dialpool, "dialpool"), (ARGS.dialsim, "dialsim"), (REDIS, "redis-server")] + list(extra):
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            return "%s not found at %s" % (what, path)
    return None


if __name__ == "__main__":
    rest = parse_args()
    why = missing_prerequisites([(CHROMIUM, "chromium")])
    if why:
        print("skipped:", why)
        sys.exit(77)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
