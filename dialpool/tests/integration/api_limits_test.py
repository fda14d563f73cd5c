"""One client cannot starve the API: with a thousand idle, silent and
trickling connections of one client open, another client's /random still
answers at once; silent and trickling ones are closed after the head
time-out; a bad Content-Length gets 400 at once; at the connection cap the
longest waiting connections make room; and a second dialpool on the same
API address refuses to start instead of sharing the port."""

import os
import resource
import socket
import stat
import subprocess
import sys
import threading
import time

import pooltest

# A functional bound, far above what a free server needs and far below the
# seconds a held-up one takes.
PROMPT = 1.5  # s
HEAD_TIMEOUT = 10  # s, the server's time for a whole request head


def raise_fd_limit(wanted):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(wanted, hard), hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connection_cap(pool):
    """The API's connection cap: a quarter of dialpool's open-file limit, at
    most 4096."""
    with open("/proc/%d/limits" % pool.process.pid) as handle:
        for line in handle:
            if line.startswith("Max open files"):
                soft = line.split()[3]
                return 4096 if soft == "unlimited" else min(4096, int(soft) // 4)
    return 0


def timed_get(pool, path, limit=5.0):
    """(seconds, status, body) of one GET on a new connection."""
    began = time.monotonic()
    with socket.create_connection((pool.api_host, pool.api_port), timeout=limit) as s:
        s.sendall(b"GET %s HTTP/1.1\r\nHost: pool\r\nConnection: close\r\n\r\n" % path.encode())
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return time.monotonic() - began, None, data
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split()[1]) if head.startswith(b"HTTP/1.") else None
    return time.monotonic() - began, status, body


def closed_by_peer(sock):
    """True once the server has closed the connection (EOF or reset); reads
    and drops whatever answers came before."""
    timeout = sock.gettimeout()
    sock.setblocking(False)
    try:
        while True:
            if not sock.recv(65536):
                return True
    except BlockingIOError:  # nothing more to read yet
        return False
    except OSError:
        return True
    finally:
        sock.settimeout(timeout)


class Trickler:
    """Connections that send a request line one byte every half second."""

    def __init__(self, address, count):
        self.socks = [socket.create_connection(address, timeout=5) for _ in range(count)]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        line = b"GET /random?region=" + b"x" * 200
        k = 0
        while not self.stopping.wait(0.5):
            for s in self.socks:
                try:
                    s.send(line[k % len(line):k % len(line) + 1])
                except OSError:
                    pass
            k += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for s in self.socks:
            s.close()


class ApiLimitsTest(pooltest.PoolCase):
    def start_small_pool(self, **kwargs):
        sim = self.start_sim(5, ["--delay-ms", "20-60"])
        pool = self.start_pool(self.pool_settings(interval=600), sim.hosts_toml, **kwargs)
        pooltest.wait_until(lambda: pool.get("/count").body.strip() == b"5", 10, "5 hosts live")
        return pool

    def hold(self, socks):
        self.addCleanup(lambda: [s.close() for s in socks])
        return socks

    def assert_prompt(self, pool, requests, what):
        slow = []
        for _ in range(requests):
            seconds, status, body = timed_get(pool, "/random")
            if status != 200 or seconds > PROMPT:
                slow.append("%.2f s, %r %r" % (seconds, status, body[:60]))
        self.assertEqual(slow, [], "/random while %s: %d of %d slow or failed" % (what, len(slow), requests))

    def test_idle_silent_and_trickling_connections_hold_up_nobody(self):
        if raise_fd_limit(4096) < 1500:
            self.skipTest("the open-file limit is below 1500")
        pool = self.start_small_pool()
        if connection_cap(pool) < 1300:
            self.skipTest("dialpool's open-file limit allows fewer than 1300 connections")
        address = (pool.api_host, pool.api_port)
        # 1000 kept-alive connections, each asked once and then quiet; their
        # answers are left unread.
        idle = self.hold([socket.create_connection(address, timeout=10) for _ in range(1000)])
        for s in idle:
            s.sendall(b"GET /count HTTP/1.1\r\nHost: pool\r\n\r\n")
        # Answered: the burst of accepts is over, the connections are idle.
        answered = sum(s.recv(4096).startswith(b"HTTP/1.1 200") for s in idle)
        self.assertEqual(answered, 1000, "the kept-alive connections got their answers")
        silent = self.hold([socket.create_connection(address, timeout=5) for _ in range(100)])
        half = self.hold([socket.create_connection(address, timeout=5) for _ in range(50)])
        for s in half:
            s.sendall(b"GET /random HT")
        trickler = Trickler(address, 50)
        self.addCleanup(trickler.stop)
        opened = time.monotonic()

        self.assert_prompt(pool, 50, "one client holds 1200 connections")

        # The head time-out ends the silent, the cut and the trickling ones;
        # the kept-alive ones may wait longer for their next request.
        waiting = silent + half + trickler.socks
        pooltest.wait_until(lambda: all(closed_by_peer(s) for s in waiting), HEAD_TIMEOUT + 15,
                            lambda: "the server closing %d of %d connections that never sent a whole head" % (
                                sum(not closed_by_peer(s) for s in waiting), len(waiting)))
        self.assertGreater(time.monotonic() - opened, HEAD_TIMEOUT - 1, "closed before the head time-out")
        self.assertIsNone(pool.process.poll())
        self.stop_pool(pool)

    def test_bad_content_length_gets_400_at_once(self):
        pool = self.start_small_pool()
        heads = [
            ("too large", b"POST /ban HTTP/1.1\r\nHost: pool\r\nContent-Length: 99999999999999999999\r\n\r\n"),
            ("negative", b"POST /ban HTTP/1.1\r\nHost: pool\r\nContent-Length: -5\r\n\r\n"),
            ("not a number", b"POST /ban HTTP/1.1\r\nHost: pool\r\nContent-Length: five\r\n\r\n"),
            ("two values", b"POST /ban HTTP/1.1\r\nHost: pool\r\nContent-Length: 5, 6\r\n\r\n"),
            ("on a GET", b"GET /random HTTP/1.1\r\nHost: pool\r\nContent-Length: -1\r\n\r\n"),
            ("chunked and a length",
             b"POST /ban HTTP/1.1\r\nHost: pool\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"),
            ("a length and chunked",
             b"POST /ban HTTP/1.1\r\nHost: pool\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"),
            ("coding without chunked", b"POST /ban HTTP/1.1\r\nHost: pool\r\nTransfer-Encoding: gzip\r\n\r\n"),
        ]
        for what, head in heads:
            with self.subTest(what), socket.create_connection((pool.api_host, pool.api_port), timeout=2) as s:
                began = time.monotonic()
                s.sendall(head)
                data = b""
                try:
                    while True:
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except socket.timeout:
                    self.fail("%s: no answer and no close within 2 s (got %r)" % (what, data))
                self.assertLess(time.monotonic() - began, 1.5)
                head_text, _, body = data.partition(b"\r\n\r\n")
                self.assertTrue(head_text.startswith(b"HTTP/1.1 400 "), data)
                self.assertIn(b"application/json", head_text)
                self.assertIn(b'"error"', body)
        self.assertEqual(pool.get("/count").body.strip(), b"5")
        self.stop_pool(pool)

    def test_at_the_cap_the_longest_waiting_make_room(self):
        # Under an open-file limit of 1024 the cap is a quarter of it, 256.
        wrapper = os.path.join(self.workdir, "dialpool-1024")
        with open(wrapper, "w") as handle:
            handle.write('#!/bin/sh\nulimit -n 1024 || exit 1\nexec "%s" "$@"\n' % pooltest.paths.dialpool)
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        raise_fd_limit(2048)
        real = pooltest.paths.dialpool
        pooltest.paths.dialpool = wrapper
        try:
            pool = self.start_small_pool()
        finally:
            pooltest.paths.dialpool = real
        address = (pool.api_host, pool.api_port)
        idle = self.hold([])
        for _ in range(600):
            s = socket.create_connection(address, timeout=5)
            s.sendall(b"GET /count HTTP/1.1\r\nHost: pool\r\n\r\n")
            idle.append(s)
        # The oldest were closed to make room, the newest kept.
        pooltest.wait_until(lambda: sum(closed_by_peer(s) for s in idle) >= 600 - 256, 10,
                            lambda: "%d of 600 closed" % sum(closed_by_peer(s) for s in idle))
        self.assert_prompt(pool, 30, "one client holds 600 connections over a cap of 256")
        self.assertTrue(closed_by_peer(idle[0]), "the oldest closed")
        self.assertFalse(closed_by_peer(idle[-1]), "the newest kept")
        pooltest.wait_until(lambda: "256 connections open, the cap" in pool.printed(), 5, "the cap logged")
        self.assertIsNone(pool.process.poll())
        self.stop_pool(pool)

    def test_second_controller_on_the_same_address_refuses_to_start(self):
        sim = self.start_sim(5, ["--delay-ms", "20-60"])
        first = self.start_pool(self.pool_settings(interval=600), sim.hosts_toml, name="first")
        pooltest.wait_until(lambda: first.get("/count").body.strip() == b"5", 10, "5 hosts live")
        asked = len(sim.requests())
        try:
            second = subprocess.run([pooltest.paths.dialpool, "run", "--fleet", first.fleet],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    timeout=10, preexec_fn=pooltest.end_with_parent)
        except subprocess.TimeoutExpired as running:
            self.fail("the second dialpool runs on the same address: %r" % (running.output or b"")[-500:])
        printed = second.stdout.decode(errors="replace")
        self.assertNotEqual(second.returncode, 0, printed)
        self.assertIn("error: cannot listen on %s: Address already in use" % first.pool["api"], printed)
        self.assertNotIn("api listening", printed)
        self.assertNotIn("start:", printed, "it drove no host")
        self.assertEqual(len(sim.requests()), asked, "no machine was asked by the second")
        for _ in range(20):
            self.assertEqual(first.get("/count").body.strip(), b"5")
        self.stop_pool(first)


if __name__ == "__main__":
    sys.exit(pooltest.main())
