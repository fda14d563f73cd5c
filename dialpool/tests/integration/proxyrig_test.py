"""The proxy rig itself (echo server, tinyproxy per address) and dialsim's
--ip-first: the checks' integration tests believe what these report."""

import base64
import http.client
import socket
import ssl
import subprocess
import sys
import time

import pooltest
import proxyrig
from dialsim_test import LOOKUP, read_reply


def fetch(proxy, url, credentials=None, ca_file=proxyrig.CA_FILE):
    """(status, body) of `url` fetched through `proxy` (a Tinyproxy): an
    absolute-form GET for http, CONNECT and TLS for https."""
    headers = {}
    if credentials:
        headers["Proxy-Authorization"] = "Basic " + base64.b64encode(credentials.encode()).decode()
    scheme, rest = url.split("://", 1)
    authority, path = rest.split("/", 1)
    host, port = authority.rsplit(":", 1)
    if scheme == "http":
        connection = http.client.HTTPConnection(proxy.listen, proxy.port, timeout=10)
        target = url
    else:
        context = ssl.create_default_context(cafile=ca_file)
        connection = http.client.HTTPSConnection(proxy.listen, proxy.port, timeout=10, context=context)
        connection.set_tunnel(host, int(port), headers=headers)
        headers = {}
        target = "/" + path
    try:
        connection.request("GET", target, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read().decode()
    finally:
        connection.close()


class ProxyRigTest(proxyrig.ProxyCase):
    needs_dialpool = False

    def test_a_proxy_exits_where_it_is_bound(self):
        echo = self.start_echo()
        same = self.start_tinyproxy("127.50.0.1")
        other = self.start_tinyproxy("127.50.0.2", bind="127.50.0.3")
        for proxy, exit_address in ((same, "127.50.0.1"), (other, "127.50.0.3")):
            for url in (echo.url(), echo.https_url()):
                with self.subTest(proxy=proxy.address, url=url):
                    self.assertEqual(fetch(proxy, url), (200, exit_address + "\n"))
        self.assertEqual(fetch(same, echo.url("/status/503")), (503, "127.50.0.1\n"))
        self.assertEqual(sorted(set(echo.clients())), ["127.50.0.1", "127.50.0.3"])
        self.assertEqual(sorted({r["tls"] for r in echo.seen}), [False, True])

        with self.assertRaises(ssl.SSLCertVerificationError):
            fetch(same, echo.https_url(), ca_file=None)  # the system's CAs do not know the tests' CA

    def test_credentials_and_a_stopped_service(self):
        echo = self.start_echo()
        proxy = self.start_tinyproxy("127.50.0.4", user="crawler", password="secret")
        self.assertEqual(fetch(proxy, echo.url(), "crawler:secret"), (200, "127.50.0.4\n"))
        self.assertEqual(fetch(proxy, echo.url())[0], 407)
        self.assertEqual(fetch(proxy, echo.https_url(), "crawler:secret"), (200, "127.50.0.4\n"))
        with self.assertRaises(OSError):  # 407 to CONNECT
            fetch(proxy, echo.https_url())

        proxy.stop()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((proxy.listen, proxy.port), timeout=2)
        proxy.start()
        self.assertEqual(fetch(proxy, echo.url(), "crawler:secret"), (200, "127.50.0.4\n"))

    def test_dialsim_hands_out_addresses_where_proxies_listen(self):
        first = "127.51.0.253"  # crosses a .255 and a .0
        sim = self.start_sim(3, ["--ips", "2", "--ip-first", first, "--delay-ms", "0", "--seed", "7"])
        self.assertIn("loopback addresses from " + first, sim.printed())
        addresses = proxyrig.loopback_range(first, 6)
        self.assertEqual(addresses, ["127.51.0.253", "127.51.0.254", "127.51.1.1", "127.51.1.2", "127.51.1.3",
                                     "127.51.1.4"])
        handed = {}
        for index, name in enumerate(sim.names()):
            client = socket.create_connection((sim.address(name), 19730), timeout=5)
            seen = set()
            try:
                deadline = time.monotonic() + 10
                while len(seen) < 2 and time.monotonic() < deadline:
                    client.sendall(b"\n")
                    reply = LOOKUP.fullmatch(read_reply(client))
                    self.assertTrue(reply)
                    seen.add(reply.group(2).decode())
            finally:
                client.close()
            handed[name] = sorted(seen)
            self.assertEqual(handed[name], sorted(addresses[2 * index:2 * index + 2]), name)

        # The whole chain: a proxy at each address handed out, exiting from it.
        echo = self.start_echo()
        proxies = self.start_proxies(addresses)
        self.assertEqual(len({proxy.port for proxy in proxies}), 1)
        for proxy in proxies:
            self.assertEqual(fetch(proxy, echo.url()), (200, proxy.listen + "\n"))

        for args in (["--ip-first", "10.0.0.1"], ["--ip-first", "127.255.255.250", "--ips", "10"]):
            done = subprocess.run([pooltest.paths.dialsim, "--machines", "1", *args], capture_output=True, timeout=10)
            self.assertEqual(done.returncode, 2, args)
            self.assertIn(b"usage:", done.stderr, args)


if __name__ == "__main__":
    sys.exit(pooltest.main())
