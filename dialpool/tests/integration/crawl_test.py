"""A real crawl through the pool: Scrapy with clients/python's middleware,
dialpool over simulated machines that hand out loopback addresses, a
tinyproxy at each of those addresses (exiting from it), and a small site
that bans addresses the way sites do. Also the requests example."""

import http.server
import json
import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pooltest
import proxyrig
from pooltest import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
CLIENTS = os.path.join(ROOT, "clients", "python")
SPIDER = os.path.join(HERE, "crawl_spider.py")
BAN_TOKEN = "crawlers-key"
BAN_PAGE = b"<html><head><title>Verify you are human</title></head><body>Solve the puzzle.</body></html>"
ASYNCIO_REACTOR = "twisted.internet.asyncioreactor.AsyncioSelectorReactor"


# -- the site -----------------------------------------------------------------------

class _SiteHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

    def do_GET(self):
        status, headers, body = self.server.site.answer(time.time(), self.client_address[0], self.path)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


class Site:
    """On 127.0.0.1, a thread per request. `/` links to `index` (default
    every page, /page/1../page/N); each page shows the address it was asked
    from. `/forbidden` is 403 to everyone, `/moved` redirects to /page/2,
    and the paths in `fail_first` answer 503 the first time. The first
    addresses to ask for more than `allowance` pages are banned, one per
    entry of `bans`: "status" answers 403 from then on, "page" a 200 that
    asks the visitor to prove it is human. `seen` logs every request: t,
    client, path, status, outcome (page, index, banned, forbidden, moved,
    failed, missing)."""

    def __init__(self, pages, allowance=4, bans=(), index=None, fail_first=()):
        self.pages = pages
        self.allowance = allowance
        self.bans = list(bans)
        self.index = index or ["/page/%d" % i for i in range(1, pages + 1)]
        self.fail_first = set(fail_first)
        self.lock = threading.Lock()
        self.seen = []
        self.asked = {}
        self.banned = {}  # client -> (kind, time)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _SiteHandler)
        self.server.daemon_threads = True
        self.server.request_queue_size = 128
        self.server.site = self
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def answer(self, now, client, path):
        with self.lock:
            status, headers, body, outcome = self._answer(now, client, path)
            self.seen.append({"t": now, "client": client, "path": path, "status": status, "outcome": outcome})
        return status, headers, body

    def _answer(self, now, client, path):
        match = re.fullmatch(r"/page/(\d+)", path)
        if match and client not in self.banned:
            self.asked[client] = self.asked.get(client, 0) + 1
            if self.asked[client] > self.allowance and len(self.banned) < len(self.bans):
                self.banned[client] = (self.bans[len(self.banned)], now)
        if client in self.banned:
            if self.banned[client][0] == "status":
                return 403, {}, b"<html><body><h1>Access denied</h1>Your address is banned.</body></html>", "banned"
            return 200, {}, BAN_PAGE, "banned"
        if path in self.fail_first:
            self.fail_first.discard(path)
            return 503, {}, b"<html><body>Try again later</body></html>", "failed"
        if path.split("?")[0] == "/forbidden":
            return 403, {}, b"<html><body><h1>Forbidden</h1></body></html>", "forbidden"
        if path == "/moved":
            return 302, {"Location": "/page/2"}, b"", "moved"
        if path == "/":
            links = " ".join('<a href="%s">%s</a>' % (link, link) for link in self.index)
            return 200, {}, ("<html><body><h1>Index</h1>%s</body></html>" % links).encode(), "index"
        if match and 1 <= int(match.group(1)) <= self.pages:
            page = int(match.group(1))
            body = ('<html><body><h1 data-page="%d">Page %d</h1><p id="client">%s</p><a href="/">index</a>'
                    '</body></html>' % (page, page, client))
            return 200, {}, body.encode(), "page"
        return 404, {}, b"<html><body>Not found</body></html>", "missing"

    def requests(self, outcome=None, client=None):
        with self.lock:
            return [r for r in self.seen
                    if (outcome is None or r["outcome"] == outcome) and (client is None or r["client"] == client)]

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()


# -- Scrapy ---------------------------------------------------------------------------

def scrapy_python():
    """An interpreter that has Debian's python3-scrapy (the tests' own may
    be another one)."""
    for candidate in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if os.path.exists(candidate) and subprocess.run([candidate, "-c", "import scrapy"],
                                                        capture_output=True).returncode == 0:
            return candidate
    return None


def client_env():
    """The environment of a crawler: the clients' folder on the path, no proxy of its own."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env["PYTHONPATH"] = CLIENTS
    return env


LOG_LINE = re.compile(r"^(\d+\.\d+) \[([^\]]+)\] (\w+): (.*)$", re.M)


class Crawl:
    """`scrapy runspider crawl_spider.py` in a process of its own, logging
    with the time in seconds since the epoch."""

    def __init__(self, workdir, python, name, start, settings):
        self.log = os.path.join(workdir, "scrapy-%s.log" % name)
        self.items_path = os.path.join(workdir, "items-%s.jl" % name)
        self.output = os.path.join(workdir, "scrapy-%s.txt" % name)
        command = [python, "-m", "scrapy", "runspider", SPIDER, "-a", "start=" + start, "-O", self.items_path,
                   "-s", "LOG_FILE=" + self.log, "-s", "LOG_LEVEL=INFO",
                   "-s", "LOG_FORMAT=%(created).3f [%(name)s] %(levelname)s: %(message)s"]
        for key, value in settings.items():
            command += ["-s", "%s=%s" % (key, value)]
        open(self.log, "w").close()
        with open(self.output, "wb") as out:
            self.process = subprocess.Popen(command, cwd=workdir, env=client_env(), stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT,
                                            preexec_fn=pooltest.end_with_parent)

    def printed(self):
        with open(self.log, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def output_text(self):
        with open(self.output, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def wait(self, limit):
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGINT)  # Scrapy then logs its state
            raise AssertionError("the crawl did not end within %d s:\n%s" % (limit, self.printed()[-3000:]))

    def lines(self, level=None):
        """(time, logger, level, message) of every log line."""
        return [(float(t), name, lvl, message) for t, name, lvl, message in LOG_LINE.findall(self.printed())
                if level is None or lvl == level]

    def first(self, pattern):
        """(time, match) of the first log line whose message matches; None if none does."""
        for t, _, _, message in self.lines():
            match = re.search(pattern, message)
            if match:
                return t, match
        return None

    def stat(self, name):
        match = re.search(r"'%s': (\d+)" % re.escape(name), self.printed())
        return int(match.group(1)) if match else 0

    def items(self):
        if not os.path.exists(self.items_path):
            return []
        with open(self.items_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.strip()]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# -- the tests --------------------------------------------------------------------------

class CrawlTest(proxyrig.ProxyCase):

    def setUp(self):
        super().setUp()
        self.python = scrapy_python()
        if self.python is None:
            self.fail("python3-scrapy is not installed (scripts/setup installs it)")

    def start_site(self, *args, **kwargs):
        site = Site(*args, **kwargs)
        self.processes.append(site)
        return site

    def start_crawl(self, name, start, settings):
        crawl = Crawl(self.workdir, self.python, name, start, settings)
        self.processes.append(crawl)
        return crawl

    def start_fleet(self, machines, ips, **proxy_options):
        """Simulated machines handing out loopback addresses from a block of
        their own, `ips` each, and a tinyproxy at every one of them."""
        first = "127.%d.%d.1" % (random.randint(60, 99), random.randint(0, 255))
        proxies = self.start_proxies(proxyrig.loopback_range(first, machines * ips), **proxy_options)
        sim = self.start_sim(machines, ["--ips", str(ips), "--ip-first", first, "--delay-ms", "100-400"],
                             proxy_port=proxies[0].port)
        return sim, proxies[0].port

    def assert_clean_log(self, crawl, allowed_errors=()):
        """No traceback, and no error line but the expected ones."""
        self.assertNotIn("Traceback", crawl.printed() + crawl.output_text())
        errors = [message for _, _, _, message in crawl.lines("ERROR")
                  if not any(re.search(pattern, message) for pattern in allowed_errors)]
        self.assertEqual(errors, [])

    def test_a_crawl_with_bans_finishes_every_page(self):
        pages = 60
        sim, port = self.start_fleet(4, 3)
        redis = self.start_redis()
        site = self.start_site(pages, allowance=4, bans=("status", "page"))
        # No scheduled redial during the crawl (a repeat published anyway
        # could bring a banned address back); a ban's redial meets the
        # banned address again only 1 time in 3, and redials again then.
        pool = self.pool_settings(redis, ban_token=BAN_TOKEN, interval=600, jitter=0, timeout=5, max_repeats=10)
        dialpool = self.start_pool(pool, "")  # no machine yet: the crawl starts on an empty pool
        crawl = self.start_crawl("bans", site.url("/"), {
            "DIALPOOL_API": "http://%s:%d" % (dialpool.api_host, dialpool.api_port),
            "DIALPOOL_BAN_TOKEN": BAN_TOKEN, "DIALPOOL_BAN_STATUS": "403,429",
            "DIALPOOL_BAN_PATTERN": "Verify you are human", "TWISTED_REACTOR": ASYNCIO_REACTOR,
            "CONCURRENT_REQUESTS": 8, "DOWNLOAD_TIMEOUT": 20})
        wait_until(lambda: crawl.first(r"requests wait for a proxy: the pool is empty") or crawl.process.poll(),
                   60, lambda: "the crawl waiting on the empty pool: " + crawl.printed()[-2000:])
        self.assertIsNone(crawl.process.poll(), crawl.printed()[-2000:])
        dialpool.reload(pooltest.fleet_text(dialpool.pool, sim.hosts_toml))
        self.assertEqual(crawl.wait(120), 0, crawl.output_text()[-2000:])
        self.assert_clean_log(crawl)

        # Every page once, each through the proxy the middleware gave it.
        items = crawl.items()
        self.assertEqual(sorted(item["page"] for item in items), list(range(1, pages + 1)))
        for item in items:
            self.assertEqual(item["seen_from"] + ":%d" % port, item["proxy"], item)
        answered = {}
        for request in site.requests("page"):
            answered[request["path"]] = answered.get(request["path"], 0) + 1
        self.assertEqual(answered, {"/page/%d" % i: 1 for i in range(1, pages + 1)})
        self.assertEqual(site.requests(client="127.0.0.1"), [], "requests that bypassed the proxies")
        self.assertEqual(crawl.stat("dialpool/proxies"), len(site.requests()), "a proxy drawn for each request")

        # Both bans: seen, reported once, the host redialled, the address out
        # of the pool, and nothing through it reached the site after the report.
        self.assertEqual(len(site.banned), 2, site.banned)
        for ip, (kind, _) in site.banned.items():
            proxy = "%s:%d" % (ip, port)
            with self.subTest(kind=kind, proxy=proxy):
                why = "status 403" if kind == "status" else "status 200, the body matches DIALPOOL_BAN_PATTERN"
                self.assertTrue(crawl.first(r"^%s is banned \(%s on " % (re.escape(proxy), re.escape(why))),
                                crawl.printed()[-3000:])
                sent = crawl.first(r"^reporting the ban of %s$" % re.escape(proxy))
                self.assertTrue(sent, crawl.printed()[-3000:])
                reported = crawl.first(r"^ban of %s reported: (\S+) redials$" % re.escape(proxy))
                self.assertTrue(reported, crawl.printed()[-3000:])
                host = reported[1].group(1)
                late = [r for r in site.requests(client=ip) if r["t"] > sent[0]]
                self.assertEqual(late, [], "requests through %s after its ban was reported at %.3f" % (proxy, sent[0]))
                self.assertIn("%s redial asked for (ban of %s)" % (host, proxy), dialpool.printed())
                wait_until(lambda: proxy not in dialpool.get("/proxies").json()
                           and dialpool.hosts()[host]["state"] == "live", 30,
                           lambda: "%s live again without %s: %s" % (host, proxy, dialpool.hosts()[host]))
                self.assertNotEqual(dialpool.hosts()[host]["proxy"], proxy)
                events = dialpool.get("/events?since=%d" % int(sent[0])).json()
                self.assertTrue(any(e["host"] == host and e["t"] >= sent[0] and e["outcome"] == "ip" and e["ip"] != ip
                                    for e in events), events)
        self.assertEqual(crawl.stat("dialpool/bans"), 2)
        self.assertEqual(crawl.stat("dialpool/ban_reports/202"), 2)

        # The requests example, as an operator copies it, with the addresses put in.
        with open(os.path.join(CLIENTS, "requests_example.py"), encoding="utf-8") as handle:
            example = handle.read()
        for old, new in (("http://127.0.0.1:19731", "http://%s:%d" % (dialpool.api_host, dialpool.api_port)),
                         ("http://example.com/", site.url("/page/7"))):
            self.assertIn(old, example)
            example = example.replace(old, new)
        script = os.path.join(self.workdir, "requests_example.py")
        with open(script, "w", encoding="utf-8") as handle:
            handle.write(example)
        done = subprocess.run([self.python, script], env=client_env(), capture_output=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        seen_from = re.search(rb'<p id="client">([0-9.]+)</p>', done.stdout)
        self.assertTrue(seen_from, done.stdout)
        self.assertIn("%s:%d" % (seen_from.group(1).decode(), port), dialpool.get("/proxies").json())

    def test_retries_redirects_and_requests_given_up(self):
        sim, port = self.start_fleet(2, 3, user="crawler", password="s3cret")
        pool = self.pool_settings(None, ban_token=BAN_TOKEN, interval=600, jitter=0, timeout=5, max_repeats=10)
        dialpool = self.start_pool(pool, sim.hosts_toml)
        wait_until(lambda: dialpool.get("/count").body == b"2", 30, "both machines live")
        site = self.start_site(2, index=["/page/1", "/moved"], fail_first=["/page/1"])
        api = "http://%s:%d" % (dialpool.api_host, dialpool.api_port)
        common = {"DIALPOOL_API": api, "DIALPOOL_BAN_TOKEN": BAN_TOKEN, "DIALPOOL_PROXY_AUTH": "crawler:s3cret"}

        # Through proxies that ask for credentials: a 503 retried by Scrapy
        # on a fresh proxy, a redirect followed through the same one; beside
        # it, a page that is 403 to everyone: two bans, then it is dropped.
        crawl = self.start_crawl("retries", site.url("/"), dict(common, DIALPOOL_REGION="市"))
        bans = self.start_crawl("bans", site.url("/forbidden"), dict(common, DIALPOOL_MAX_RETRIES=1))
        self.assertEqual(crawl.wait(60), 0, crawl.output_text()[-2000:])
        self.assertEqual(bans.wait(60), 0, bans.output_text()[-2000:])
        self.assert_clean_log(crawl)
        items = sorted(crawl.items(), key=lambda item: item["page"])
        self.assertEqual([(item["page"], item["seen_from"] + ":%d" % port) for item in items],
                         [(1, items[0]["proxy"]), (2, items[1]["proxy"])])
        by_path = {}
        for request in site.requests():
            by_path.setdefault(request["path"], []).append(request)
        self.assertEqual({path: [r["status"] for r in requests] for path, requests in by_path.items()},
                         {"/": [200], "/page/1": [503, 200], "/moved": [302], "/page/2": [200],
                          "/forbidden": [403, 403]})
        self.assertEqual(by_path["/page/2"][0]["client"], by_path["/moved"][0]["client"])
        self.assertEqual(crawl.stat("dialpool/proxies"), 4, "a proxy drawn for each request but the redirected one")

        gave_up = r"^gave up on %s after 2 bans in a row, the last through \S+ \(status 403\); " \
                  r"DIALPOOL_MAX_RETRIES is 1$" % re.escape(site.url("/forbidden"))
        self.assert_clean_log(bans, [gave_up])
        self.assertTrue(bans.first(gave_up), bans.printed()[-3000:])
        tried = [r["client"] for r in by_path["/forbidden"]]
        self.assertEqual(len(set(tried)), 2, tried)
        for ip in tried:
            self.assertTrue(bans.first(r"^ban of %s:%d reported: sim\d redials$" % (re.escape(ip), port)),
                            bans.printed()[-3000:])
        wait_until(lambda: dialpool.get("/count").body == b"2", 30, "both machines live again")
        site.seen.clear()

        # Runs that cannot get what they need, side by side: (name, start, settings,
        # expected log lines, the refusal printed when the settings are refused).
        out_of_reach = "http://127.0.0.1:%d" % pooltest.free_port()
        cases = [
            ("wrong ban token", "/forbidden?wrong-token",
             dict(common, DIALPOOL_BAN_TOKEN="wrong", DIALPOOL_MAX_RETRIES=0),
             [r"^dialpool refused the ban report of \S+: 401 .*DIALPOOL_BAN_TOKEN must be",
              r"^gave up on \S+/forbidden\?wrong-token after 1 bans in a row"], None),
            ("pool out of reach", "/", dict(common, DIALPOOL_API=out_of_reach, DIALPOOL_MAX_WAIT=2),
             [r"^requests wait for a proxy: cannot reach dialpool at %s: .*refused" % re.escape(out_of_reach),
              r"^gave up waiting for a proxy for %s \(DIALPOOL_MAX_WAIT is 2 s\): cannot reach"
              % re.escape(site.url("/"))], None),
            ("no proxy in the region", "/", dict(common, DIALPOOL_REGION="新疆", DIALPOOL_MAX_WAIT=2),
             [r"^requests wait for a proxy: no live proxy in region 新疆$",
              r"^gave up waiting for a proxy for \S+ \(DIALPOOL_MAX_WAIT is 2 s\): no live proxy"], None),
            ("bad pattern", "/", dict(common, DIALPOOL_BAN_PATTERN="(unclosed"), [],
             "ValueError: DIALPOOL_BAN_PATTERN '(unclosed' is not a regular expression"),
            ("no API", "/", {k: v for k, v in common.items() if k != "DIALPOOL_API"}, [],
             "ValueError: DIALPOOL_API must be the pool's address, e.g. http://127.0.0.1:19731, not None"),
        ]
        runs = [(case, self.start_crawl("case%d" % i, site.url(case[1]), case[2])) for i, case in enumerate(cases)]
        # Ctrl-C while requests wait for a proxy: they are dropped at once, not after DIALPOOL_MAX_WAIT.
        interrupted = self.start_crawl("interrupted", site.url("/"), dict(common, DIALPOOL_API=out_of_reach))
        for (name, _, _, expected, refused), run in runs:
            with self.subTest(name):
                self.assertEqual(run.wait(60), 0, run.output_text()[-3000:])  # Scrapy's status even when refused
                for pattern in expected:
                    self.assertTrue(run.first(pattern), "%r in\n%s" % (pattern, run.printed()[-3000:]))
                if refused:
                    self.assertIn(refused, run.output_text())
                    self.assertEqual(run.items(), [])
                else:
                    self.assert_clean_log(run, expected)
        self.assertEqual([r["path"] for r in site.requests()], ["/forbidden?wrong-token"])

        wait_until(lambda: interrupted.first(r"^requests wait for a proxy: cannot reach")
                   or interrupted.process.poll() is not None,
                   60, lambda: "the crawl waiting: " + interrupted.printed()[-2000:])
        interrupted.process.send_signal(signal.SIGINT)
        self.assertEqual(interrupted.wait(30), 0, interrupted.output_text()[-2000:])
        self.assertTrue(interrupted.first(r"^the crawl is closing: %s dropped while it waited for a proxy "
                                          r"\(cannot reach" % re.escape(site.url("/"))), interrupted.printed()[-2000:])

if __name__ == "__main__":
    sys.exit(pooltest.main())
