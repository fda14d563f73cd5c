"""Shared machinery of dialpool's integration tests: a private redis-server
on a free loopback port with persistence off, dialsim machines on a loopback
block of their own, and the dialpool binary, all started by the test and
ended with it.

A test file subclasses PoolCase and ends with `sys.exit(pooltest.main())`;
it then takes

    --dialsim PATH [--dialpool PATH] [unittest args]

Everything talks to 127.0.0.0/8 only; the IPs the simulator hands out are
text. Set DIALPOOL_TEST_KEEP=1 to keep the work folders of the tests.
"""

import argparse
import http.client
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import ctypes

paths = argparse.Namespace(dialsim=None, dialpool=None)

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def end_with_parent():
    """In a child: be ended when the test ends, even if it is killed."""
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def wait_until(condition, limit, what, interval=0.05):
    """The condition's first true value, polled until the deadline; fails the
    test with `what` (a text, or a function giving one) when it never comes."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("%s not within %.1f s" % (what() if callable(what) else what, limit))
        time.sleep(interval)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- Redis, spoken over a socket (RESP) ---------------------------------------

class RespError(Exception):
    pass


class Resp:
    """A small synchronous RESP client: call(*args) gives bytes, int, list,
    None or raises RespError."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.reader = self.sock.makefile("rb")

    def close(self):
        self.reader.close()
        self.sock.close()

    def call(self, *args):
        parts = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            parts.append(b"$%d\r\n%s\r\n" % (len(data), data))
        self.sock.sendall(b"".join(parts))
        return self._read()

    def _read(self):
        line = self.reader.readline()
        if not line:
            raise ConnectionError("redis closed the connection")
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RespError(rest.decode(errors="replace"))
        if kind == b":":
            return int(rest)
        if kind == b"$":
            size = int(rest)
            if size < 0:
                return None
            data = self.reader.read(size + 2)
            return data[:-2]
        if kind == b"*":
            size = int(rest)
            return None if size < 0 else [self._read() for _ in range(size)]
        raise RespError("unexpected reply %r" % line)

    def hash(self, key):
        """HGETALL as a dict of str."""
        flat = self.call("HGETALL", key)
        return {flat[i].decode(): flat[i + 1].decode() for i in range(0, len(flat), 2)}


class RespProcess:
    """A redis-server or redis-sentinel process of the test's own: PING,
    a client, and a stop that waits for it."""
    program = "redis-server"
    process = None

    def ping(self):
        try:
            client = Resp(self.port, timeout=1)
            try:
                return client.call("PING") == b"PONG"
            finally:
                client.close()
        except (OSError, RespError):
            if self.process.poll() is not None:
                raise RuntimeError(self.program + " ended: " + open(self.output).read()[-2000:])
            return False

    def client(self):
        return Resp(self.port)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class RedisServer(RespProcess):
    """redis-server on a free loopback port, persistence off; `args` are more
    options (e.g. ["--replicaof", "127.0.0.1", "6379"])."""

    def __init__(self, workdir, port=None, args=()):
        self.workdir = workdir
        self.port = port or free_port()
        self.args = list(args)
        self.process = None
        self.output = os.path.join(workdir, "redis-%d.txt" % self.port)
        self.start()

    def start(self):
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
                 "--appendonly", "no", "--dir", self.workdir, "--logfile", "", *self.args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=end_with_parent)
        wait_until(self.ping, 10, "redis-server answering on %d" % self.port)


    def kill(self):
        self.process.kill()
        self.process.wait()


class Monitor:
    """Redis' MONITOR on a thread: (unix time, [args]) of every command the
    server ran, those of scripts included."""

    LINE = re.compile(r'^(\d+\.\d+) \[\d+ ([^\]]+)\] (.*)$')

    def __init__(self, port):
        self.client = Resp(port, timeout=None)
        self.client.call("MONITOR")
        self.events = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                line = self.client.reader.readline()
            except (OSError, ValueError):
                return
            if not line:
                return
            # Each is a status reply: "+TIME [DB CLIENT] "ARG" ..."
            match = self.LINE.match(line.decode("utf-8", "replace").lstrip("+").rstrip("\r\n"))
            if match:
                args = re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(3))
                self.events.append((float(match.group(1)), match.group(2), args))

    def stop(self):
        self.client.sock.close()
        self.thread.join(timeout=5)
        return self.events


class Sentinel(RespProcess):
    """redis-sentinel on a free loopback port monitoring one master, with a
    config file of its own in the work folder (Sentinel rewrites it)."""
    program = "redis-sentinel"

    def __init__(self, workdir, master_name, master_port, quorum=2, down_after_ms=1000, failover_timeout_ms=4000):
        self.workdir = workdir
        self.port = free_port()
        self.output = os.path.join(workdir, "sentinel-%d.txt" % self.port)
        self.config = os.path.join(workdir, "sentinel-%d.conf" % self.port)
        with open(self.config, "w") as handle:
            handle.write("\n".join([
                "port %d" % self.port,
                "bind 127.0.0.1",
                "daemonize no",
                'logfile ""',
                "dir %s" % workdir,
                "sentinel resolve-hostnames no",
                "sentinel monitor %s 127.0.0.1 %d %d" % (master_name, master_port, quorum),
                "sentinel down-after-milliseconds %s %d" % (master_name, down_after_ms),
                "sentinel failover-timeout %s %d" % (master_name, failover_timeout_ms),
                "sentinel parallel-syncs %s 1" % master_name,
            ]) + "\n")
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                ["redis-sentinel", self.config], stdin=subprocess.DEVNULL, stdout=out,
                stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
        wait_until(self.ping, 10, "redis-sentinel answering on %d" % self.port)


    def master(self, name):
        """SENTINEL MASTER as a dict of str."""
        client = Resp(self.port, timeout=2)
        try:
            flat = client.call("SENTINEL", "MASTER", name)
        finally:
            client.close()
        return {flat[i].decode(): flat[i + 1].decode() for i in range(0, len(flat), 2)}


class HashWatcher:
    """Snapshots of one hash taken every `period` seconds on a thread:
    (sent, received, {field: value}), times on the system clock that dialsim
    logs with."""

    def __init__(self, port, key, period=0.05):
        self.port = port
        self.key = key
        self.period = period
        self.snapshots = []
        self.failures = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        client = None
        while not self.stopping.wait(self.period):
            try:
                client = client or Resp(self.port, timeout=2)
                sent = time.time()
                values = client.hash(self.key)
                self.snapshots.append((sent, time.time(), values))
            except (OSError, RespError):
                self.failures += 1
                if client:
                    client.close()
                client = None
        if client:
            client.close()

    def stop(self):
        self.stopping.set()
        self.thread.join()
        return self.snapshots


def publish_violations(snapshots, requests, proxy_port=3128, after=0.0):
    """Entries of the snapshots (taken after `after`) that the machines did
    not answer: a published NAME -> IP:port must come from the latest request
    to NAME that arrived before the snapshot, that request must have ended
    with that IP, and none may be under way. A withdraw before each request
    and a publish after its reply make this hold at every instant."""
    by_name = {}
    for request in requests:
        by_name.setdefault(request["name"], []).append(request)
    for name in by_name:
        by_name[name].sort(key=lambda r: r["start"])
    found = []
    for sent, received, values in snapshots:
        if sent < after:
            continue
        for name, proxy in values.items():
            history = by_name.get(name, [])
            if any(sent <= r["start"] <= received for r in history):
                continue  # a request arrived while the snapshot was taken
            before = [r for r in history if r["start"] < sent]
            if not before:
                found.append("%.3f %s=%s published before any request" % (sent, name, proxy))
                continue
            latest = before[-1]
            if latest["end"] > received:
                found.append("%.3f %s=%s published while a request was under way" % (sent, name, proxy))
            elif latest["outcome"] != "ip":
                found.append("%.3f %s=%s published after a %s" % (sent, name, proxy, latest["outcome"]))
            elif proxy != "%s:%d" % (latest["ip"], proxy_port):
                found.append("%.3f %s=%s but the machine last answered %s" % (sent, name, proxy, latest["ip"]))
    return found


def hosts_hash_mismatches(store, key, fleet_names):
    """How KEY and KEY:hosts disagree: a record per fleet host, the proxy
    of each live record in KEY and nothing else there."""
    published = store.hash(key)
    records = {name: json.loads(text) for name, text in store.hash(key + ":hosts").items()}
    wrong = []
    if set(records) != set(fleet_names):
        wrong.append("%s:hosts names %s" % (key, sorted(set(records) ^ set(fleet_names))))
    for name, record in records.items():
        live = record.get("state") in ("live", "repeat")
        if live and published.get(name) != record.get("proxy"):
            wrong.append("%s is %s with proxy %r, %s has %r" % (name, record.get("state"), record.get("proxy"),
                                                               key, published.get(name)))
        if not live and name in published:
            wrong.append("%s is %s but %s has it" % (name, record.get("state"), key))
    for name in set(published) - set(records):
        wrong.append("%s in %s without a record" % (name, key))
    return wrong


# -- the simulated fleet ------------------------------------------------------

LOG_LINE = re.compile(r"(\S+) (.*)")


def parse_request(line):
    name, rest = LOG_LINE.match(line).groups()
    record = dict(field.split("=", 1) for field in rest.split())
    record["name"] = name
    record["start"] = float(record["start"])
    record["end"] = float(record["end"])
    return record


class Dialsim:
    """dialsim with N machines named PREFIXi on a free loopback block
    127.X.Y.1.., logging every request; the [[host]] tables of its fleet are
    in `hosts_toml`."""

    def __init__(self, workdir, machines=20, args=(), prefix="sim", check=None, proxy_port=3128):
        self.workdir = workdir
        self.machines = machines
        self.prefix = prefix
        self.log = os.path.join(workdir, "dialsim-%s.log" % prefix)
        self.output = os.path.join(workdir, "dialsim-%s.txt" % prefix)
        self.fleet_path = os.path.join(workdir, "dialsim-%s-hosts.toml" % prefix)
        extra = list(args)
        if check:
            extra += ["--check-redis", "127.0.0.1:%d" % check[0], "--check-key", check[1]]
        # Another test may hold a block: a different one then.
        for _ in range(8):
            block = (random.randint(100, 250), random.randint(0, 255))
            self.first = "127.%d.%d.1" % block
            open(self.output, "wb").close()
            with open(self.output, "ab") as out:
                self.process = subprocess.Popen(
                    [paths.dialsim, "--machines", str(machines), "--first", self.first,
                     "--prefix", prefix, "--log", self.log, "--fleet-out", self.fleet_path,
                     "--proxy-port", str(proxy_port), *extra],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                    preexec_fn=end_with_parent)
            deadline = time.monotonic() + 10
            while "dialsim: ready" not in self.printed() and self.process.poll() is None:
                if time.monotonic() > deadline:
                    raise RuntimeError("dialsim did not start: " + self.printed())
                time.sleep(0.02)
            if self.process.poll() is None:
                break
            if "cannot listen" not in self.printed():
                raise RuntimeError("dialsim did not start: " + self.printed())
        else:
            raise RuntimeError("dialsim found no free loopback block")
        with open(self.fleet_path) as handle:
            self.hosts_toml = handle.read()

    def names(self):
        return ["%s%d" % (self.prefix, i + 1) for i in range(self.machines)]

    def address(self, name):
        """The loopback address of a machine (blocks of up to 254 machines)."""
        index = int(name[len(self.prefix):]) - 1
        return "%s.%d" % (self.first.rsplit(".", 1)[0], 1 + index)

    def printed(self):
        with open(self.output, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def requests(self, name=None):
        """The requests that ended so far, in the order they ended."""
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as handle:
            lines = [line for line in handle.read().splitlines() if line.strip()]
        found = [parse_request(line) for line in lines]
        return [r for r in found if name is None or r["name"] == name]

    def stop(self):
        """Ends the simulation; returns its summary text."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait(timeout=10)
        return self.printed()


# -- dialpool -------------------------------------------------------------------

def toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    return json.dumps(value)


def fleet_text(pool, hosts_toml):
    lines = ["[pool]"] + ["%s = %s" % (key, toml_value(value)) for key, value in pool.items()]
    return "\n".join(lines) + "\n\n" + hosts_toml


def host_tables(hosts_toml, names, **changes):
    """The [[host]] tables of `hosts_toml` for `names` only, in that order;
    changes={"sim1": {"proxy_port": 8080}} rewrites keys of a host."""
    tables = {}
    for part in hosts_toml.split("[[host]]")[1:]:
        name = re.search(r'name = "([^"]+)"', part).group(1)
        for key, value in changes.get(name, {}).items():
            part = re.sub(r"(?m)^%s = .*$" % key, "%s = %s" % (key, toml_value(value)), part)
        tables[name] = "[[host]]" + part.rstrip("\n") + "\n"
    return "\n".join(tables[name] for name in names)


def lease_owners(store, key, names):
    """NAME -> the owner of its lease, or None."""
    values = store.call("MGET", *["%s:lease:%s" % (key, name) for name in names])
    return {name: value.decode() if value is not None else None for name, value in zip(names, values)}


class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "%d %r" % (self.status, self.body[:300])


class Dialpool:
    """`dialpool run` over a fleet file written from `pool` and `hosts_toml`;
    ready once its API answers."""

    def __init__(self, workdir, pool, hosts_toml, name="dialpool", args=()):
        self.workdir = workdir
        self.pool = dict(pool)
        self.pool.setdefault("api", "127.0.0.1:%d" % free_port())
        self.api_host, port = self.pool["api"].rsplit(":", 1)
        self.api_port = int(port)
        self.token = self.pool.get("token")
        self.fleet = os.path.join(workdir, name + ".toml")
        with open(self.fleet, "w") as handle:
            handle.write(fleet_text(self.pool, hosts_toml))
        self.output = os.path.join(workdir, name + ".txt")
        self.returncode = None
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                [paths.dialpool, "run", "--fleet", self.fleet, *args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                preexec_fn=end_with_parent)
        wait_until(self._answers, 15, lambda: "dialpool's API (%s)" % self.printed()[-2000:])

    def _answers(self):
        if self.process.poll() is not None:
            raise RuntimeError("dialpool ended with %d: %s" % (self.process.returncode, self.printed()[-3000:]))
        try:
            self.get("/count")
            return True
        except OSError:
            return False

    def printed(self):
        with open(self.output, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def request(self, method, path, body=None, token=None, headers=None):
        connection = http.client.HTTPConnection(self.api_host, self.api_port, timeout=10)
        try:
            sent = dict(headers or {})
            if token is not None:
                sent["Authorization"] = "Bearer " + token
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                sent.setdefault("Content-Type", "application/json")
            connection.request(method, path, body=body, headers=sent)
            answer = connection.getresponse()
            return Response(answer.status, dict(answer.getheaders()), answer.read())
        finally:
            connection.close()

    def get(self, path):
        return self.request("GET", path)

    def owner(self):
        """This controller's owner id, as /hosts tells it."""
        answer = self.get("/hosts")
        assert answer.status == 200, answer
        return answer.json()["owner"]

    def reload(self, text):
        """Writes `text` as the fleet file and sends SIGHUP."""
        with open(self.fleet, "w") as handle:
            handle.write(text)
        self.process.send_signal(signal.SIGHUP)

    def post(self, path, body=None, token=True):
        """POST with the fleet's token by default; token=None sends none."""
        return self.request("POST", path, body=body, token=self.token if token is True else token)

    def hosts_answer(self):
        """/hosts as it answers: the records and what it says of Redis."""
        answer = self.get("/hosts")
        assert answer.status == 200, answer
        return answer.json()

    def hosts(self):
        """/hosts as a dict of records by name."""
        return {record["name"]: record for record in self.hosts_answer()["hosts"]}

    def stop(self, sig=signal.SIGTERM, limit=10):
        """Signals dialpool and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(sig)
            try:
                self.process.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                raise AssertionError("dialpool did not end within %d s of signal %d" % (limit, sig))
        self.returncode = self.process.returncode
        return self.returncode


# -- the test case --------------------------------------------------------------

class PoolCase(unittest.TestCase):
    """A work folder per test; every process started through the helpers is
    ended when the test ends, and on failure the tails of their output are
    printed."""

    needs_dialpool = True
    key = "adsl"

    def setUp(self):
        if self.needs_dialpool and not paths.dialpool:
            self.skipTest("no dialpool binary given")
        self.workdir = tempfile.mkdtemp(prefix="dialpool-it-")
        self.processes = []
        self.addCleanup(self._clean)

    def _failed(self):
        try:
            result = self._outcome.result
            return any(test is self for test, _ in result.failures + result.errors)
        except AttributeError:
            return False

    def _clean(self):
        failed = self._failed()
        for thing in reversed(self.processes):
            try:
                if isinstance(thing, Dialpool):
                    if thing.process.poll() is None:
                        thing.process.kill()
                        thing.process.wait()
                else:
                    thing.stop()
            except Exception as error:  # the rest must still end
                print("cleanup: %r" % error, file=sys.stderr)
        if failed:
            for name in sorted(os.listdir(self.workdir)):
                if name.endswith((".txt", ".log")):
                    with open(os.path.join(self.workdir, name), errors="replace") as handle:
                        tail = handle.read()[-4000:]
                    print("---- %s (tail)\n%s" % (name, tail), file=sys.stderr)
        if os.environ.get("DIALPOOL_TEST_KEEP"):
            print("kept: " + self.workdir, file=sys.stderr)
        else:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def start_redis(self, port=None, args=()):
        server = RedisServer(self.workdir, port, args)
        self.processes.append(server)
        return server

    def start_sentinel(self, master_name, master_port, **kwargs):
        sentinel = Sentinel(self.workdir, master_name, master_port, **kwargs)
        self.processes.append(sentinel)
        return sentinel

    def start_sim(self, machines=20, args=(), **kwargs):
        sim = Dialsim(self.workdir, machines, args, **kwargs)
        self.processes.append(sim)
        return sim

    def start_pool(self, pool, hosts_toml, **kwargs):
        dialpool = Dialpool(self.workdir, pool, hosts_toml, **kwargs)
        self.processes.append(dialpool)
        return dialpool

    def stop_pool(self, dialpool):
        """SIGTERM must end it with status 0."""
        self.assertEqual(dialpool.stop(), 0, "dialpool's exit status after SIGTERM:\n" +
                         dialpool.printed()[-3000:])

    def pool_settings(self, redis=None, **overrides):
        """Short intervals and timeouts for tests."""
        pool = {"key": self.key, "token": "sesame", "interval": 3, "jitter": 0.2, "timeout": 3,
                "repeat_window": 3600, "max_repeats": 2, "max_concurrent": 50}
        if redis:
            pool["redis"] = "redis://127.0.0.1:%d/0" % redis.port
        pool.update(overrides)
        return pool

    def live_set(self, dialpool):
        """NAME -> proxy of the hosts the API reports live (or repeat)."""
        return {name: record["proxy"] for name, record in dialpool.hosts().items()
                if record["state"] in ("live", "repeat")}


def main():
    """Runs the calling script's tests; returns the exit status."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--dialsim", required=True)
    parser.add_argument("--dialpool")
    options, rest = parser.parse_known_args()
    paths.dialsim = os.path.abspath(options.dialsim)
    paths.dialpool = os.path.abspath(options.dialpool) if options.dialpool else None
    if shutil.which("redis-server") is None:
        print("redis-server is not installed (scripts/setup installs it)", file=sys.stderr)
        return 1
    program = unittest.main(module="__main__", argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1
