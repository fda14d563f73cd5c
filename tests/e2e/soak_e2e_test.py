#!/usr/bin/env python3
"""Soak: many service cycles in a row with a 0 ms stand-in dial. Every reply
must be well formed, one per cycle, and what the program holds must stay
flat: its open fds, the handles and GUI objects that the system reports, its
resident memory, and the wineserver's fds (the server keeps the real objects
behind the program's handles). Prints a table of the figures. Under Wine in
a namespace of the test's own (see harness.py).

    soak_e2e_test.py --win32-build DIR --native-build DIR [unittest args]

DIALSERVER_SOAK_CYCLES sets the number of cycles (default 500).
"""

import os
import sys
import time

import harness
from harness import count_replies, lookup_reply_tail, read_until, replies

WARM_UP_CYCLES = 50
CYCLES_PER_CONNECTION = 10
RSS_GROWTH_LIMIT_KB = 1024


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class Soak(harness.ServiceTestCase):
    dial_delay_ms = 0

    def sample(self):
        pid = self.program.pid
        (server,) = self.wine.servers()
        figures = {"fds": open_fds(pid), "rss_kb": status_kb(pid, "VmRSS"),
                   "wineserver_fds": open_fds(server),
                   "wineserver_rss_kb": status_kb(server, "VmRSS")}
        figures.update(self.program.counts())
        return figures

    def test_soak(self):
        cycles = int(os.environ.get("DIALSERVER_SOAK_CYCLES", "500"))
        warm_up = min(WARM_UP_CYCLES, cycles // 5)
        every = max(1, (cycles - warm_up) // 10)
        tail = lookup_reply_tail()
        samples = []
        client = None
        malformed = []
        started = None
        for number in range(cycles + 1):
            if number == warm_up:
                started = time.monotonic()
            if number >= warm_up and (number - warm_up) % every == 0 or number == cycles:
                samples.append((number, self.sample()))
                print("    after %d cycles: %s" % (number, samples[-1][1]), file=sys.stderr)
            if number == cycles:
                break
            if number % CYCLES_PER_CONNECTION == 0:
                if client:
                    client.close()
                    self.clients.remove(client)
                client = self.client()
            client.sendall(b"1")
            reply = read_until(client, replies(tail), limit=30)
            if count_replies(reply, tail) != (1, True):
                malformed.append((number, reply))
        per_cycle_ms = (time.monotonic() - started) * 1000 / max(1, cycles - warm_up)

        self.report(samples, cycles, warm_up, per_cycle_ms)
        self.assertEqual(malformed[:5], [], "%d malformed replies" % len(malformed))
        self.assertEqual(self.cycles(), cycles, "one cycle per request")
        first, last = samples[0][1], samples[-1][1]
        self.assertLessEqual(last["rss_kb"] - first["rss_kb"], RSS_GROWTH_LIMIT_KB)
        for name in ("fds", "wineserver_fds", "handles", "gdi", "user", "listed_handles"):
            # Flat: no steady climb over the run.
            self.assertLessEqual(last[name] - first[name], 2, name)
        self.assertTrue(self.program.running())

    def report(self, samples, cycles, warm_up, per_cycle_ms):
        names = list(samples[0][1])
        first, last = samples[0][1], samples[-1][1]
        print("\nsoak: %d cycles (%d of warm-up), %.0f ms per cycle" % (cycles, warm_up,
                                                                       per_cycle_ms))
        print("%-18s %10s %10s %8s %10s" % ("figure", "start", "end", "delta", "max"))
        for name in names:
            highest = max(figures[name] for _, figures in samples)
            print("%-18s %10d %10d %+8d %10d" % (name, first[name], last[name],
                                                  last[name] - first[name], highest))
        print("samples after cycle: " + ", ".join(str(number) for number, _ in samples))
        sys.stdout.flush()


if __name__ == "__main__":
    sys.exit(harness.main())
