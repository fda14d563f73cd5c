"""Proxies from a dialpool for Scrapy: every request goes out through a
fresh proxy from the pool; when the site answers that the address is
banned, the ban is reported (the machine redials and the address leaves
the pool) and the request is tried again through another proxy.

Put this file on your project's Python path (next to settings.py, say)
and add to settings.py:

    DOWNLOADER_MIDDLEWARES = {"dialpool_scrapy.DialpoolMiddleware": 585}
    DIALPOOL_API = "http://127.0.0.1:19731"   # the pool's HTTP API
    DIALPOOL_BAN_TOKEN = "crawlers-key"        # ban_token of the fleet file

Optional, with their defaults:

    DIALPOOL_BAN_STATUS = [403, 429]  # statuses that say "this address is banned"
    DIALPOOL_BAN_PATTERN = None       # a regular expression: a body that matches it
                                      # says so too, whatever the status
    DIALPOOL_REGION = None            # only proxies whose region holds this text;
                                      # request.meta["dialpool_region"] for one request
    DIALPOOL_MAX_RETRIES = 3          # fresh proxies tried for one request after
                                      # bans; then it is dropped with an error line
    DIALPOOL_PROXY_AUTH = None        # "user:password" if the machines' proxies ask for it
    DIALPOOL_MAX_WAIT = 300           # seconds a request waits for a proxy while the
                                      # pool is empty or cannot be reached
    DIALPOOL_BAN_WAIT = 10            # seconds a ban report waits for the requests
                                      # still out through that address
    DIALPOOL_TIMEOUT = 5              # seconds for one call to the pool's API

Why 585: process_request must come before HttpProxyMiddleware (750),
which reads meta["proxy"]; process_response must see the body after
HttpCompressionMiddleware (590) has unpacked it, and a 429 before
RetryMiddleware (550) retries it through the same address.

A proxy per request, from GET /random: dialpool answers it from memory and
takes an address out of the pool before its machine hangs up, so the
address drawn just before the request is the freshest there is. A list
kept here would go on handing out addresses dialpool has withdrawn.

A banned address is never handed to a request again here, from the moment
its first banned answer arrives. The ban is reported once the requests
still out through that address are back (at most DIALPOOL_BAN_WAIT s
later): the redial hangs the address up, and a request cut off that way
would hang until DOWNLOAD_TIMEOUT instead of coming back at once.

The calls to dialpool go through Twisted's Agent on Scrapy's reactor, so
nothing blocks the crawl; it works with either reactor Scrapy runs on.
Stats: dialpool/proxies, dialpool/bans, dialpool/ban_reports/STATUS,
dialpool/retries, dialpool/gave_up, dialpool/waits.
"""

import json
import logging
import re
import time
from io import BytesIO
from urllib.parse import quote, urlsplit

from scrapy import signals
from scrapy.exceptions import IgnoreRequest
from scrapy.http import TextResponse
from scrapy.utils.defer import maybe_deferred_to_future
from twisted.internet import defer, task
from twisted.web.client import Agent, FileBodyProducer, HTTPConnectionPool, readBody
from twisted.web.http_headers import Headers

logger = logging.getLogger("dialpool")

PROXY = re.compile(r"\d{1,3}(\.\d{1,3}){3}:\d{1,5}")  # what /random answers
BAN_MEMORY = 86400   # seconds a ban seen here is remembered
WAIT_LOG_EVERY = 10  # seconds between two "waiting for a proxy" lines


class DialpoolMiddleware:
    def __init__(self, crawler):
        from twisted.internet import reactor  # the one Scrapy installed

        settings = crawler.settings
        self.api = (settings.get("DIALPOOL_API") or "").rstrip("/")
        if not self.api.startswith(("http://", "https://")):
            raise ValueError("DIALPOOL_API must be the pool's address, e.g. http://127.0.0.1:19731, not %r"
                             % settings.get("DIALPOOL_API"))
        self.ban_token = settings.get("DIALPOOL_BAN_TOKEN")
        try:
            self.ban_status = {int(s) for s in settings.getlist("DIALPOOL_BAN_STATUS", [403, 429]) if str(s).strip()}
        except ValueError:
            raise ValueError("DIALPOOL_BAN_STATUS must list HTTP statuses, not %r"
                             % settings.get("DIALPOOL_BAN_STATUS")) from None
        pattern = settings.get("DIALPOOL_BAN_PATTERN")
        try:
            self.ban_pattern = re.compile(pattern) if pattern else None
        except re.error as error:
            raise ValueError("DIALPOOL_BAN_PATTERN %r is not a regular expression: %s" % (pattern, error)) from None
        self.region = settings.get("DIALPOOL_REGION")
        self.max_retries = settings.getint("DIALPOOL_MAX_RETRIES", 3)
        self.max_wait = settings.getfloat("DIALPOOL_MAX_WAIT", 300)
        self.ban_wait = settings.getfloat("DIALPOOL_BAN_WAIT", 10)
        self.timeout = settings.getfloat("DIALPOOL_TIMEOUT", 5)
        auth = settings.get("DIALPOOL_PROXY_AUTH")
        if auth and ":" not in auth:
            raise ValueError("DIALPOOL_PROXY_AUTH must be user:password")
        self.auth = "%s:%s@" % tuple(quote(part, safe="") for part in auth.split(":", 1)) if auth else ""
        if not self.ban_token:
            logger.warning("DIALPOOL_BAN_TOKEN is not set: banned addresses are avoided here "
                           "but not reported, so their machines do not redial")

        self.reactor = reactor
        self.crawler = crawler
        self.stats = crawler.stats
        self.connections = HTTPConnectionPool(reactor, persistent=True)
        self.connections.maxPersistentPerHost = 8
        self.connections.cachedConnectionTimeout = 20  # before dialpool closes an idle one (30 s)
        self.agent = Agent(reactor, connectTimeout=self.timeout, pool=self.connections)
        self.out = {}      # IP:port -> requests out through it now
        self.banned = {}   # IP:port -> when its first banned answer came, oldest first
        self.pending = {}  # IP:port -> timer of a ban report waiting for requests out through it
        self.next_wait_log = 0.0
        crawler.signals.connect(self.spider_closed, signal=signals.spider_closed)

    @classmethod
    def from_crawler(cls, crawler):
        return cls(crawler)

    # -- the proxy of a request -------------------------------------------------

    def proxy_url(self, proxy):
        return "http://" + self.auth + proxy

    async def process_request(self, request, spider):
        meta = request.meta
        ours = meta.get("dialpool_proxy")
        if ours and exit_of(meta.get("proxy")) == ours:
            if meta.get("_dialpool_out"):
                if ours not in self.banned:
                    return None  # a redirect, followed through the same address
                self.came_back(request)
            # else a copy of a request that is back (a retry): a fresh proxy
        elif "proxy" in meta:
            return None  # the request names its own proxy (None: none)
        proxy = await maybe_deferred_to_future(self.draw(request))
        while proxy in self.banned:  # banned while the answer came back to us
            proxy = await maybe_deferred_to_future(self.draw(request))
        meta["proxy"] = self.proxy_url(proxy)
        meta["dialpool_proxy"] = proxy
        meta["_dialpool_out"] = True
        self.out[proxy] = self.out.get(proxy, 0) + 1
        self.stats.inc_value("dialpool/proxies")
        return None

    @defer.inlineCallbacks
    def draw(self, request):
        """A live proxy not banned here, from GET /random; waits while there is
        none, up to DIALPOOL_MAX_WAIT, then drops the request."""
        region = request.meta.get("dialpool_region", self.region)
        path = "/random" + ("?region=" + quote(region, safe="") if region else "")
        deadline = time.monotonic() + self.max_wait
        pause = 0.5
        while True:
            why = None
            for _ in range(5):  # the pool may still hold an address banned here a moment ago
                try:
                    status, body = yield self.call(b"GET", path)
                except Exception as error:
                    why = "cannot reach dialpool at %s: %s" % (self.api, describe(error))
                    break
                text = body.decode("utf-8", "replace").strip()
                if status == 200 and PROXY.fullmatch(text):
                    if text not in self.banned:
                        return text
                    why = "dialpool hands out only addresses banned here (%s)" % text
                    continue
                if status == 503:
                    why = "the pool is empty"
                elif status == 404 and region:
                    why = "no live proxy in region %s" % region
                else:
                    why = "dialpool answered %d to GET %s: %s" % (status, path, text[:200])
                break
            if self.closing():
                logger.info("the crawl is closing: %s dropped while it waited for a proxy (%s)",
                            request.url, why)
                raise IgnoreRequest("the crawl is closing")
            if time.monotonic() + pause > deadline:
                logger.error("gave up waiting for a proxy for %s (DIALPOOL_MAX_WAIT is %g s): %s",
                             request.url, self.max_wait, why)
                self.stats.inc_value("dialpool/gave_up")
                raise IgnoreRequest("no proxy from dialpool: " + why)
            self.stats.inc_value("dialpool/waits")
            if time.monotonic() >= self.next_wait_log:
                self.next_wait_log = time.monotonic() + WAIT_LOG_EVERY
                logger.warning("requests wait for a proxy: %s", why)
            yield task.deferLater(self.reactor, pause, lambda: None)
            pause = min(pause * 2, 5.0)

    def closing(self):
        """Whether the engine is closing the spider (Ctrl-C, CLOSESPIDER_*), which
        waits for the requests under way, these waits included."""
        engine = getattr(self.crawler, "engine", None)
        slot = getattr(engine, "_slot", None) or getattr(engine, "slot", None)
        return getattr(slot, "closing", None) is not None

    # -- answers ------------------------------------------------------------------

    def process_response(self, request, response, spider):
        proxy = self.came_back(request)
        if proxy is None:
            return response
        why = self.ban_reason(response)
        if why is None:
            return response
        self.ban(proxy, why, request.url)
        return self.retry(request, proxy, why)

    def process_exception(self, request, exception, spider):
        self.came_back(request)  # a retry of it draws a fresh proxy
        return None

    def came_back(self, request):
        """The proxy a request of ours went out through, now that it is back
        (once per request); None for others."""
        proxy = request.meta.get("dialpool_proxy")
        if proxy is None or not request.meta.pop("_dialpool_out", False):
            return None
        left = self.out.get(proxy, 0) - 1
        if left > 0:
            self.out[proxy] = left
        else:
            self.out.pop(proxy, None)
            timer = self.pending.pop(proxy, None)
            if timer is not None:
                timer.cancel()
                self.report(proxy)
        return proxy

    def ban_reason(self, response):
        if response.status in self.ban_status:
            return "status %d" % response.status
        if self.ban_pattern and isinstance(response, TextResponse) and self.ban_pattern.search(response.text):
            return "status %d, the body matches DIALPOOL_BAN_PATTERN" % response.status
        return None

    def ban(self, proxy, why, url):
        if proxy in self.banned:
            return  # seen and reported (or about to be) already
        now = time.time()
        while self.banned and next(iter(self.banned.values())) < now - BAN_MEMORY:
            del self.banned[next(iter(self.banned))]
        self.banned[proxy] = now
        self.stats.inc_value("dialpool/bans")
        still_out = self.out.get(proxy, 0)
        if still_out and self.ban_token:
            logger.info("%s is banned (%s on %s); reported once the %d requests still out through it "
                        "are back", proxy, why, url, still_out)
            self.pending[proxy] = self.reactor.callLater(self.ban_wait, self.report_late, proxy)
        else:
            logger.info("%s is banned (%s on %s)", proxy, why, url)
            self.report(proxy)

    def retry(self, request, proxy, why):
        tries = request.meta.get("dialpool_retries", 0) + 1
        if tries > self.max_retries:
            logger.error("gave up on %s after %d bans in a row, the last through %s (%s); "
                         "DIALPOOL_MAX_RETRIES is %d", request.url, tries, proxy, why, self.max_retries)
            self.stats.inc_value("dialpool/gave_up")
            raise IgnoreRequest("%d bans in a row" % tries)
        again = request.replace(dont_filter=True)
        for key in ("proxy", "dialpool_proxy", "_dialpool_out"):
            again.meta.pop(key, None)
        again.meta["dialpool_retries"] = tries
        self.stats.inc_value("dialpool/retries")
        logger.debug("retrying %s on another proxy (%d of %d)", request.url, tries, self.max_retries)
        return again

    # -- reports ----------------------------------------------------------------

    def report_late(self, proxy):
        self.pending.pop(proxy, None)
        logger.warning("%d requests through %s still out after %g s; reporting its ban now",
                       self.out.get(proxy, 0), proxy, self.ban_wait)
        self.report(proxy)

    def report(self, proxy):
        """POST /ban, once per address; the answer is logged."""
        if not self.ban_token:
            return defer.succeed(None)
        logger.info("reporting the ban of %s", proxy)
        answer = self.call(b"POST", "/ban", json.dumps({"proxy": proxy}).encode(), self.ban_token)
        answer.addCallbacks(self.reported, self.not_reported, callbackArgs=(proxy,), errbackArgs=(proxy,))
        return answer

    def reported(self, result, proxy):
        status, body = result
        text = body.decode("utf-8", "replace").strip()
        self.stats.inc_value("dialpool/ban_reports/%d" % status)
        if status == 202:
            try:
                name = json.loads(text).get("redial")
            except (ValueError, AttributeError):
                name = text
            logger.info("ban of %s reported: %s redials", proxy, name)
        elif status == 404:
            logger.info("ban of %s reported: no host holds it any more", proxy)
        elif status == 409:
            logger.info("ban of %s reported: its host is redialling already", proxy)
        elif status in (401, 403):
            logger.error("dialpool refused the ban report of %s: %d %s; DIALPOOL_BAN_TOKEN must be the fleet "
                         "file's ban_token (or token)", proxy, status, text)
        else:
            logger.warning("dialpool answered %d to the ban report of %s: %s", status, proxy, text[:200])

    def not_reported(self, failure, proxy):
        self.stats.inc_value("dialpool/ban_reports/failed")
        logger.warning("the ban of %s could not be reported to %s: %s", proxy, self.api,
                       describe(failure.value))

    def spider_closed(self, spider):
        """Reports bans still waiting, then closes the connections to dialpool."""
        reports = []
        for proxy, timer in list(self.pending.items()):
            timer.cancel()
            del self.pending[proxy]
            reports.append(self.report(proxy))
        done = defer.DeferredList(reports)
        done.addBoth(lambda _: self.connections.closeCachedConnections())
        return done

    # -- dialpool's API -------------------------------------------------------------

    @defer.inlineCallbacks
    def call(self, method, path, body=None, token=None):
        """(status, body bytes) of one request to dialpool, within DIALPOOL_TIMEOUT
        for the answer's head and as much again for its body."""
        headers = Headers({b"User-Agent": [b"dialpool-scrapy"]})
        if token:
            headers.addRawHeader(b"Authorization", b"Bearer " + token.encode())
        producer = None
        if body is not None:
            headers.addRawHeader(b"Content-Type", b"application/json")
            producer = FileBodyProducer(BytesIO(body))
        sent = self.agent.request(method, (self.api + path).encode(), headers, producer)
        sent.addTimeout(self.timeout, self.reactor)
        response = yield sent
        read = readBody(response)
        read.addTimeout(self.timeout, self.reactor)
        data = yield read
        return response.code, data


def exit_of(url):
    """IP:port of a proxy URL (HttpProxyMiddleware takes the credentials out of it)."""
    return urlsplit(url).netloc.rpartition("@")[2] if isinstance(url, str) else None


def describe(error):
    """A failure in a few words (Twisted's wrap their reasons in lists)."""
    if isinstance(error, defer.TimeoutError):
        return "no answer within DIALPOOL_TIMEOUT"
    reasons = getattr(error, "reasons", None)
    if reasons:
        return "; ".join(describe(reason.value) for reason in reasons)
    return str(error) or type(error).__name__
