#!/usr/bin/env python3
"""The dashboard in a real browser.

dialpool runs over a simulated fleet and a private redis-server; headless
chromium loads the page from the binary, runs its script, and the DOM it
leaves behind is compared with /hosts. A screenshot goes to --out-dir, and
also to $DIALPOOL_SCREENSHOT when that is set (the README's picture).

  dashboard_test.py --dialsim PATH --dialpool PATH [--out-dir DIR] [unittest args]

Exits 77 (skipped) when chromium is missing.
"""
import html.parser
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import pooltest

CHROMIUM = "/usr/bin/chromium"
STATES = {"live", "redialling", "backoff", "unreachable", "repeat"}
out_dir = os.getcwd()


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


class DashboardTest(pooltest.PoolCase):
    def start_fleet(self):
        # sim10 refuses (backoff), sim11 and sim12 share one IP: one of them
        # ends up published as a repeat. The rest go live and stay live for
        # the run (interval 600 s), so the page and /hosts agree.
        redis = self.start_redis()
        sim = self.start_sim(MACHINES, ["--delay-ms", "200-900", "--ips", "40", "--seed", "7",
                                        "--override", "sim10:down=1", "--override", "sim11:pool=203.0.113.77",
                                        "--override", "sim12:pool=203.0.113.77"])
        pool = self.start_pool(self.pool_settings(redis, interval=600, jitter=0.1, timeout=10, max_repeats=1),
                               sim.hosts_toml)
        return pool

    def test_page_needs_nothing_from_outside(self):
        sim = self.start_sim(1, ["--delay-ms", "100"])
        pool = self.start_pool(self.pool_settings(), sim.hosts_toml)
        answer = pool.get("/")
        self.assertEqual(answer.status, 200)
        self.assertIn("text/html", answer.headers.get("Content-Type", ""))
        page = answer.body.decode("utf-8")
        refs = ExternalRefs()
        refs.feed(page)
        self.assertEqual(refs.refs, [], "the page must not load anything")
        for needle in ("@import", "url(http", "url(//", "<script src", "rel=\"stylesheet\""):
            self.assertNotIn(needle, page)

    def test_browser_shows_every_host_with_its_state(self):
        pool = self.start_fleet()
        base = "http://%s:%d/" % (pool.api_host, pool.api_port)

        def settled():
            states = {name: r["state"] for name, r in pool.hosts().items()}
            return all(states.get("sim%d" % i) == "live" for i in range(1, 10)) and \
                states.get("sim10") in ("backoff", "unreachable") and \
                "repeat" in (states.get("sim11"), states.get("sim12"))
        pooltest.wait_until(settled, 60, lambda: "the fleet to settle: %r" % {
            n: r["state"] for n, r in pool.hosts().items()})

        before = pool.get("/hosts").json()
        dom = DomReader()
        dom.feed(chromium(base, "--dump-dom"))
        after = pool.get("/hosts").json()

        was = {r["name"]: r for r in before["hosts"]}
        now = {r["name"]: r for r in after["hosts"]}
        self.assertEqual(len(was), MACHINES)
        self.assertEqual(set(dom.rows), set(was))
        for name, row in dom.rows.items():
            with self.subTest(host=name):
                # A host may change between the two reads; the page must show one of them.
                self.assertIn(row["state"], STATES)
                self.assertIn(row["state"], (was[name]["state"], now[name]["state"]))
                text = " ".join(row["cells"])
                self.assertIn(name, text)
                if row["state"] == "live":
                    self.assertIn(now[name]["ip"], text)
                    # Regions arrive as GBK and must come out as the same characters.
                    self.assertRegex(now[name]["region"], r"[\u4e00-\u9fff]")
                    self.assertIn(now[name]["region"], text)
        self.assertIn(dom.by_id.get("live-count"), (str(before["live"]), str(after["live"])))
        self.assertEqual(dom.by_id.get("fleet-size"), str(MACHINES))
        # The redials so far are points of the chart, failures included.
        self.assertGreaterEqual(dom.circles.count("ip"), 9)
        self.assertIn("refused", dom.circles)

        shot = os.path.join(out_dir, "dashboard.png")
        os.makedirs(out_dir, exist_ok=True)
        if os.path.exists(shot):
            os.remove(shot)
        chromium(base, "--window-size=1280,800", "--screenshot=" + shot)
        self.assertEqual(png_size(shot), (1280, 800))
        wanted = os.environ.get("DIALPOOL_SCREENSHOT")
        if wanted:
            os.makedirs(os.path.dirname(os.path.abspath(wanted)), exist_ok=True)
            shutil.copyfile(shot, wanted)

    def test_read_token_from_the_address(self):
        # With read_token set the page asks for it; #token=... hands it over
        # once and the browser keeps it.
        sim = self.start_sim(3, ["--delay-ms", "100"])
        pool = self.start_pool(self.pool_settings(read_token="peek-42"), sim.hosts_toml)
        pooltest.wait_until(lambda: pool.get("/count").body.strip() == b"3", 10, "3 hosts live")
        base = "http://%s:%d/" % (pool.api_host, pool.api_port)
        asking = chromium(base, "--dump-dom")
        dom = DomReader()
        dom.feed(asking)
        self.assertEqual(dom.rows, {})
        self.assertEqual(dom.by_id.get("conn-text"), "needs a read token")
        self.assertRegex(asking, r'<form id="auth"(?![^>]*hidden)')
        given = chromium(base + "#token=peek-42", "--dump-dom")
        dom = DomReader()
        dom.feed(given)
        self.assertEqual(set(dom.rows), {"sim1", "sim2", "sim3"})
        self.assertRegex(given, r'<form id="auth"[^>]*hidden')
        # Addresses are shown to this token: in the name's tooltip.
        self.assertIn('title="%s:19730"' % sim.address("sim1"), given)


def take_out_dir(argv):
    """--out-dir is ours; the rest goes to the harness."""
    global out_dir
    rest = []
    i = 0
    while i < len(argv):
        if argv[i] == "--out-dir" and i + 1 < len(argv):
            out_dir = os.path.abspath(argv[i + 1])
            i += 2
            continue
        if argv[i].startswith("--out-dir="):
            out_dir = os.path.abspath(argv[i].split("=", 1)[1])
        else:
            rest.append(argv[i])
        i += 1
    return rest


if __name__ == "__main__":
    sys.argv = take_out_dir(sys.argv)
    if not os.access(CHROMIUM, os.X_OK):
        print("skipped: no " + CHROMIUM)
        sys.exit(77)
    sys.exit(pooltest.main())
