"""Real proxies for the tests of dialpool's proxy checks, all on loopback:
an echo server (HTTP and HTTPS) that answers each request with the address
the request came from, and one tinyproxy per simulated proxy address,
listening on IP:port and connecting out from a chosen address (by default
the same one), so the echo server sees where a proxy exits.

The HTTPS side uses the tests' own CA (CA_FILE, test only); a check's
`ca_file` points at it. Processes are ended with the test (PoolCase's
clean-up, and PR_SET_PDEATHSIG if the test is killed).

    class MyTest(proxyrig.ProxyCase):
        def test_x(self):
            echo = self.start_echo()
            proxies = self.start_proxies(["127.50.0.1", "127.50.0.2"])
            ...
"""

import http.server
import ipaddress
import os
import socket
import ssl
import subprocess
import threading

import pooltest

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
CA_FILE = os.path.join(DATA, "check-ca.pem")          # trusts SERVER_CERT
SERVER_CERT = os.path.join(DATA, "check-server.pem")  # 127.0.0.1 and localhost
SERVER_KEY = os.path.join(DATA, "check-server.key")


def loopback_range(first, count):
    """`count` addresses from `first` on, .0 and .255 skipped: the order in
    which `dialsim --ip-first FIRST` hands them out (machine i, 0-based,
    holds the i-th run of --ips of them)."""
    value = int(ipaddress.IPv4Address(first))
    found = []
    while len(found) < count:
        if value & 255 not in (0, 255):
            address = ipaddress.IPv4Address(value)
            if not address.is_loopback:
                raise ValueError("the range from %s leaves 127.0.0.0/8" % first)
            found.append(str(address))
        value += 1
    return found


# -- the echo server ------------------------------------------------------------

class _EchoHandler(http.server.BaseHTTPRequestHandler):
    """/ip and anything else: 200 with the client's address and a newline;
    /status/NNN: that status with the same body."""

    protocol_version = "HTTP/1.1"
    timeout = 30

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()  # here, not in the accepting thread

    def do_GET(self):
        self.server.echo.seen.append({"client": self.client_address[0], "path": self.path,
                                      "headers": dict(self.headers), "tls": self.server.tls})
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):].split("?")[0])
        body = (self.client_address[0] + "\n").encode()
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        pass  # a client that gives up, or does not trust the certificate


class EchoServer:
    """HTTP and HTTPS on free ports of `host`, each served by a thread.
    `seen` lists every request: client, path, headers, tls."""

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.seen = []
        self.servers = []
        self.http_port = self._serve(tls=False)
        self.https_port = self._serve(tls=True)

    def _serve(self, tls):
        server = _Server((self.host, 0), _EchoHandler)
        server.echo = self
        server.tls = tls
        if tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(SERVER_CERT, SERVER_KEY)
            server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        thread.start()
        self.servers.append((server, thread))
        return server.server_address[1]

    def url(self, path="/ip"):
        return "http://%s:%d%s" % (self.host, self.http_port, path)

    def https_url(self, path="/ip"):
        return "https://%s:%d%s" % (self.host, self.https_port, path)

    def clients(self):
        return [request["client"] for request in self.seen]

    def stop(self):
        for server, thread in self.servers:
            server.shutdown()
            server.server_close()
            thread.join()
        self.servers = []


# -- tinyproxy ------------------------------------------------------------------

class Tinyproxy:
    """tinyproxy on listen:port, connecting out from `bind` (default: the
    listen address), optionally asking for Basic credentials. stop() and
    start() again stand for a proxy service that went down and came back."""

    def __init__(self, workdir, listen, port, bind=None, user=None, password=None, connect_ports=()):
        self.listen = listen
        self.port = port
        self.bind = bind or listen
        self.process = None
        name = "tinyproxy-%s-%d" % (listen, port)
        self.config = os.path.join(workdir, name + ".conf")
        self.output = os.path.join(workdir, name + ".txt")
        lines = ["Port %d" % port, "Listen %s" % listen, "Bind %s" % self.bind, "Timeout 30",
                 "MaxClients 100", "Allow 127.0.0.0/8", "LogLevel Warning", "DisableViaHeader Yes"]
        if user is not None:
            lines.append("BasicAuth %s %s" % (user, password))
        lines += ["ConnectPort %d" % p for p in connect_ports]  # none: CONNECT to any port
        with open(self.config, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        self.start()

    @property
    def address(self):
        return "%s:%d" % (self.listen, self.port)

    def running(self):
        return self.process is not None and self.process.poll() is None

    def start(self):
        if self.running():
            return
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(["tinyproxy", "-d", "-c", self.config], stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT,
                                            preexec_fn=pooltest.end_with_parent)
        pooltest.wait_until(self._accepts, 10, lambda: "tinyproxy on %s: %s" % (self.address, self.printed()[-1000:]),
                            interval=0.01)

    def _accepts(self):
        if self.process.poll() is not None:
            raise RuntimeError("tinyproxy on %s ended: %s" % (self.address, self.printed()[-2000:]))
        try:
            socket.create_connection((self.listen, self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def printed(self):
        with open(self.output, errors="replace") as handle:
            return handle.read()

    def stop(self):
        if self.running():
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def port_free_on(ips, port):
    """Whether `port` can be listened on at each of `ips` now."""
    for ip in ips:
        with socket.socket() as probe:
            try:
                probe.bind((ip, port))
            except OSError:
                return False
    return True


# -- the test case --------------------------------------------------------------

class ProxyCase(pooltest.PoolCase):
    """PoolCase with an echo server and tinyproxies, all ended with the test."""

    def start_echo(self, host="127.0.0.1"):
        echo = EchoServer(host)
        self.processes.append(echo)
        return echo

    def start_tinyproxy(self, listen, port=None, **kwargs):
        proxy = Tinyproxy(self.workdir, listen, port or pooltest.free_port(), **kwargs)
        self.processes.append(proxy)
        return proxy

    def start_proxies(self, ips, port=None, **kwargs):
        """One tinyproxy per address, all on one port (a fleet's proxy_port):
        `port`, or one free on every address. Returns them in the order of
        `ips`; each exits from its own address unless `bind` is given."""
        if port is None:
            for _ in range(20):
                port = pooltest.free_port()
                if port_free_on(ips, port):
                    break
            else:
                raise RuntimeError("no port free on every one of %s" % ips)
        return [self.start_tinyproxy(ip, port, **kwargs) for ip in ips]
