#!/usr/bin/env python3
"""`dialpool node`: answers per second and memory, beside the nodelog
stand-in in the same run.

    node_bench.py --build DIR [--region-db FILE] [--seconds 10] [--json FILE]

DIR is a build tree with dialpool and nodelog (scripts/bench makes a Release
one in build/bench-pool). Each server listens on a free loopback port; wrk
(2 threads, 16 connections) asks for the node-log page for --seconds. Every
answer closes its connection, as the node host's do, so each answer is a
connection of its own, as a fleet asks. Rows:

- dialpool node, the TCP peer's address (127.0.0.1: a reserved range, so the
  lookup runs and the region is empty);
- dialpool node, an address from a trusted proxy's X-Forwarded-For
  (1.0.8.1, 中国广东省广州市 电信): lookup and the whole region text;
- the baseline: nodelog, the single-threaded stand-in that answers a fixed
  text, with the same connection per answer;
- memory of dialpool node: VmRSS after the load and its peak (VmHWM), with the
  size of the database it holds.
Loopback only.
"""

import argparse
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

from benchlib import find_binary, log, status_kb, table

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATH = "/plug/Node/Node_Log.asp?jd=15"
TARGET_PER_SECOND = 10000
FORWARDED = "1.0.8.1"
FORWARDED_REGION = "中国广东省广州市 电信"



def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]



def get(port, headers=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    try:
        connection.request("GET", PATH, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.read().decode("utf-8", errors="replace")
    finally:
        connection.close()


def wait_listening(port, process, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError("%s exited %d" % (what, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s does not listen on %d" % (what, port))


def wrk(port, seconds, headers=()):
    command = ["wrk", "-t2", "-c16", "-d%ds" % seconds, "--latency"]
    for header in headers:
        command += ["-H", header]
    done = subprocess.run(command + ["http://127.0.0.1:%d%s" % (port, PATH)], capture_output=True, text=True,
                          timeout=seconds + 60)
    out = done.stdout
    if done.returncode != 0:
        raise RuntimeError("wrk: " + done.stderr + out)
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    p99_ms = float(p99.group(1)) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)] if p99 else float("nan")
    non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    # A read error is the server closing a connection that wrk wanted to
    # reuse; it is how every answer here ends, so only the others count.
    failures = (int(non2xx.group(1)) if non2xx else 0) + (
        int(errors.group(1)) + int(errors.group(3)) + int(errors.group(4)) if errors else 0)
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    return {"per_second": rate, "p99_ms": p99_ms, "failures": failures, "requests": requests}



def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="build tree with dialpool and nodelog")
    parser.add_argument("--region-db", default=os.path.join(ROOT, "build", "ip2region", "ip2region.db"))
    parser.add_argument("--seconds", type=int, default=10, help="wrk's duration per row")
    parser.add_argument("--json", help="write the figures here too")
    args = parser.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("node_bench: wrk is not installed (scripts/setup installs it)")
    if not os.path.exists(args.region_db):
        sys.exit("node_bench: no region database at %s (scripts/setup fetches it)" % args.region_db)
    dialpool = find_binary(args.build, "dialpool", "dialpool/dialpool", "dialpool")
    nodelog = find_binary(args.build, "nodelog", "nodelog")

    results = {"date": time.strftime("%Y-%m-%d"), "cores": os.cpu_count()}
    node_port, log_port = free_port(), free_port()
    node = subprocess.Popen([dialpool, "node", "--listen", "127.0.0.1:%d" % node_port, "--region-db", args.region_db,
                             "--trust-forwarded", "127.0.0.1"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stand_in = subprocess.Popen([nodelog, "--bind", "127.0.0.1", "--port", str(log_port)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(node_port, node, "dialpool node")
        wait_listening(log_port, stand_in, "nodelog")
        rss_idle = status_kb(node.pid, "VmRSS")
        expected = {
            "peer": (200, "IP：127.0.0.1，地区：，"),
            "forwarded": (200, "IP：%s，地区：%s，" % (FORWARDED, FORWARDED_REGION)),
        }
        for name, headers in (("peer", {}), ("forwarded", {"X-Forwarded-For": FORWARDED})):
            answer = get(node_port, headers)
            if answer != expected[name]:
                raise RuntimeError("dialpool node answered %r, not %r" % (answer, expected[name]))

        log("node_bench: wrk %d s each: dialpool node (peer), dialpool node (forwarded), nodelog" % args.seconds)
        results["peer"] = wrk(node_port, args.seconds)
        results["forwarded"] = wrk(node_port, args.seconds, ["X-Forwarded-For: " + FORWARDED])
        results["nodelog"] = wrk(log_port, args.seconds)
        results["rss_idle_kb"] = rss_idle
        results["rss_kb"] = status_kb(node.pid, "VmRSS")
        results["hwm_kb"] = status_kb(node.pid, "VmHWM")
        results["db_kb"] = os.path.getsize(args.region_db) // 1024
    finally:
        stop(node)
        stop(stand_in)

    def rate_row(what, figures, target=True):
        ok = figures["per_second"] >= TARGET_PER_SECOND and figures["failures"] == 0
        return (what, "%.0f/s (p99 %.2f ms, %d failed)" % (figures["per_second"], figures["p99_ms"],
                                                           figures["failures"]),
                ">= %d/s, 0 failed" % TARGET_PER_SECOND if target else "baseline",
                ("pass" if ok else "MISS") if target else "info")

    ratio = results["forwarded"]["per_second"] / results["nodelog"]["per_second"]
    rows = [
        rate_row("dialpool node, TCP peer (127.0.0.1, reserved: empty region)", results["peer"]),
        rate_row("dialpool node, X-Forwarded-For %s (%s)" % (FORWARDED, FORWARDED_REGION), results["forwarded"]),
        rate_row("nodelog stand-in (single thread, fixed text)", results["nodelog"], target=False),
        ("dialpool node / nodelog (forwarded row)", "%.2f x" % ratio, "-", "info"),
        ("dialpool node memory: VmRSS idle / after load / peak", "%.1f / %.1f / %.1f MiB" % (
            results["rss_idle_kb"] / 1024, results["rss_kb"] / 1024, results["hwm_kb"] / 1024),
         "database %.1f MiB in memory" % (results["db_kb"] / 1024), "info"),
    ]
    table("dialpool node: answers per second, one connection per answer (wrk -t2 -c16, %d s each, %d cores)" % (
        args.seconds, os.cpu_count()), rows)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
