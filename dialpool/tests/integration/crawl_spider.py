"""The spider of crawl_test.py, run with `scrapy runspider`: from the
site's index it follows every link and yields one item per page, with the
address the site saw and the proxy the request was given. The dialpool
settings come with -s, the middleware from PYTHONPATH, as in a project."""

import scrapy


class SiteSpider(scrapy.Spider):
    name = "site"
    custom_settings = {
        "DOWNLOADER_MIDDLEWARES": {"dialpool_scrapy.DialpoolMiddleware": 585},
        "TELNETCONSOLE_ENABLED": False,
        "ROBOTSTXT_OBEY": False,
        "REQUEST_FINGERPRINTER_IMPLEMENTATION": "2.7",
    }

    def __init__(self, start, **kwargs):
        super().__init__(**kwargs)
        self.start = start

    def start_requests(self):
        yield scrapy.Request(self.start)

    def parse(self, response):
        yield from response.follow_all(css="a", callback=self.parse)
        page = response.css("h1::attr(data-page)").get()
        if page is not None:
            yield {"page": int(page), "seen_from": response.css("#client::text").get(),
                   "proxy": response.meta.get("dialpool_proxy")}
