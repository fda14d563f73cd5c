#!/usr/bin/env python3
"""dialpool's benchmarks: scale, the API against Redis itself, takeover.

    dialpool_bench.py --build DIR [--only scale,api,takeover] [--seconds 120]
                      [--json FILE] [--keep]

DIR is a build tree with dialpool and dialsim (scripts/bench makes a Release
one in build/bench-pool). Each benchmark starts its own redis-server
(persistence off, a free port), dialsim machines on a loopback block of
their own and dialpool(s) with the API on 127.0.0.1, prints its figures as a
table and stops everything it started. Loopback only; the IPs the simulator
hands out are text.

- scale: 1000 machines with 1-3 s dials, interval 0, max_concurrent 1000.
  CPU from /proc/PID/stat over the measured windows divided by the redials
  completed in them (from /metrics), against the floor (bench/
  redial_floor.cpp: one redial's work and nothing else) run against the same
  simulated fleet and Redis, the two interleaved; peak RSS (VmHWM), Redis
  round trips per redial, reply-to-published from the JSON log's publish_ms.
- api: a full pool of 1000; /random with wrk (32 keep-alive clients)
  against redis-benchmark HRANDFIELD on the same Redis (the floor), the
  floor measured before and after; p50, p99 and max latency. Then the same
  /random, and requests on a new connection each, while another client
  holds 1000 connections open (600 kept alive after one request, 300
  silent, 100 sending a request line a byte at a time, each reopened when
  the server closes it).
- takeover: 3 controllers over 300 machines, one SIGKILLed once the hosts
  are spread; time until each of its hosts has a request again, and the
  overlaps dialsim counted. Skipped when the build takes no leases. A host
  the dead controller was redialling is left until that redial's timeout
  is over, so --timeout bounds the takeover as much as lease_ttl does.
"""

import argparse
import collections
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import pooltest  # the integration tests' harness, through PYTHONPATH (scripts/bench sets it)
from benchlib import find_binary, log, status_kb, table

TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")
KEY = "bench"
NEEDED_FDS = 8192  # 1000 listeners + 1000 accepted in dialsim, 1000 sockets in dialpool, margin

args = None
started = []  # everything still to stop, in start order



# -- processes and /proc ---------------------------------------------------------

def cpu_split_ms(pid):
    """(utime, stime) of one process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) * TICK_MS, int(fields[12]) * TICK_MS


def cpu_ms(pid):
    return sum(cpu_split_ms(pid))



def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < NEEDED_FDS:
        sys.exit("dialpool_bench: the hard limit of open files is %d; the scale run needs %d "
                 "(raise it, e.g. in /etc/security/limits.conf)" % (hard, NEEDED_FDS))
    if soft != resource.RLIM_INFINITY and soft < NEEDED_FDS:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NEEDED_FDS if hard == resource.RLIM_INFINITY else hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def track(thing):
    started.append(thing)
    return thing


def stop_all():
    """Ends whatever is still running, newest first."""
    while started:
        thing = started.pop()
        try:
            if isinstance(thing, pooltest.Dialpool):
                if thing.process.poll() is None:
                    try:
                        thing.stop(limit=10)
                    except AssertionError as error:
                        log("dialpool_bench: %s" % error)
            elif isinstance(thing, subprocess.Popen):
                if thing.poll() is None:
                    thing.terminate()
                    try:
                        thing.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        thing.kill()
                        thing.wait()
            else:
                thing.stop()
        except Exception as error:  # the rest must still end
            log("dialpool_bench: stopping %r: %r" % (thing, error))


def forget(thing):
    if thing in started:
        started.remove(thing)


# -- the parts ------------------------------------------------------------------------

def metrics(pool):
    """/metrics as {name{labels}: value}."""
    answer = pool.get("/metrics")
    if answer.status != 200:
        raise RuntimeError("/metrics answered %r" % answer)
    found = {}
    for line in answer.body.decode().splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            found[name] = float(value)
    return found


def redials(found):
    return sum(v for k, v in found.items() if k.startswith("dialpool_redials_total"))


def percentile(values, p):
    """Nearest rank."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(1, int(round(p / 100.0 * len(ordered) + 0.4999999)))
    return ordered[min(rank, len(ordered)) - 1]


def json_events(path, event):
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("{"):
                try:
                    record = json.loads(line)
                except ValueError:
                    continue
                if record.get("event") == event:
                    out.append(record)
    return out


def sim_summary(text):
    """(requests, overlaps) from dialsim's summary line."""
    match = re.search(r"dialsim: summary: (\d+) requests .*overlaps (\d+)", text)
    if not match:
        raise RuntimeError("no summary from dialsim: " + text[-1000:])
    return int(match.group(1)), int(match.group(2))


def pool_settings(redis, **overrides):
    pool = {"redis": "redis://127.0.0.1:%d/0" % redis.port, "key": KEY, "interval": 0, "jitter": 0,
            "timeout": args.timeout, "repeat_window": 0, "max_repeats": 3, "max_concurrent": 1000}
    pool.update(overrides)
    return pool


def start_sim(workdir, machines, delay, prefix="sim", ips=64):
    # ips: each machine hands out 64 addresses, so KEY:seen grows as it
    # would; repeat_window 0 keeps every IP fresh, the lookup still runs.
    return track(pooltest.Dialsim(workdir, machines, ["--delay-ms", delay, "--ips", str(ips)], prefix=prefix))


def verdict(ok):
    return "pass" if ok else "MISS"



# -- 1. scale, against the floor --------------------------------------------------------

def hosts_file(workdir, sim):
    """The floor's host list from the simulator's [[host]] tables."""
    path = os.path.join(workdir, "floor-hosts.txt")
    tables = sim.hosts_toml.split("[[host]]")[1:]
    with open(path, "w") as f:
        for table_text in tables:
            field = dict(re.findall(r'(?m)^(\w+) = "?([^"\n]+)"?$', table_text))
            f.write("%s %s %s %s\n" % (field["name"], field["address"], field.get("port", "19730"),
                                       field["proxy_port"]))
    return path


def dialpool_round(workdir, redis, sim, seconds, k):
    pool = track(pooltest.Dialpool(workdir, pool_settings(redis), sim.hosts_toml, name="scale%d" % k,
                                   args=("--log-format", "json")))
    pid = pool.process.pid
    # Warm: every host through its first redial.
    pooltest.wait_until(lambda: redials(metrics(pool)) >= 1000, 60, "the first 1000 redials")
    m0, (u0, k0), t0 = metrics(pool), cpu_split_ms(pid), time.time()
    sc0, rc0 = cpu_ms(sim.process.pid), cpu_ms(redis.process.pid)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        time.sleep(min(5, max(0, end - time.monotonic())))
        if pool.process.poll() is not None:
            raise RuntimeError("dialpool ended: " + pool.printed()[-2000:])
    m1, (u1, k1), t1 = metrics(pool), cpu_split_ms(pid), time.time()
    sc1, rc1 = cpu_ms(sim.process.pid), cpu_ms(redis.process.pid)
    hwm_kb, rss_kb = status_kb(pid, "VmHWM"), status_kb(pid, "VmRSS")
    threads = len(os.listdir("/proc/%d/task" % pid))
    pool.stop()
    forget(pool)
    time.sleep(4)  # the machines end the dials under way before the floor sends its own
    done = redials(m1) - redials(m0)
    events = [e for e in json_events(pool.output, "redial") if t0 <= e["ts"] <= t1]
    return {"seconds": t1 - t0, "redials": done, "utime_ms": u1 - u0, "stime_ms": k1 - k0,
            "cpu_ms_per_redial": (u1 - u0 + k1 - k0) / done if done else float("nan"),
            "roundtrips": m1["dialpool_redis_roundtrips_total"] - m0["dialpool_redis_roundtrips_total"],
            "outcomes": {key.split('"')[1]: v - m0.get(key, 0) for key, v in m1.items()
                         if key.startswith("dialpool_redials_total") and v - m0.get(key, 0) > 0},
            "publish_ms": [e["publish_ms"] for e in events if e.get("publish_ms") is not None],
            "vmhwm_kb": hwm_kb, "vmrss_kb": rss_kb, "threads": threads,
            "dialsim_cpu_ms": sc1 - sc0, "redis_cpu_ms": rc1 - rc0}


def baseline_round(workdir, redis, sim, seconds, k):
    """A round of another dialpool build (--baseline), on the same fleet and Redis."""
    ours, pooltest.paths.dialpool = pooltest.paths.dialpool, args.baseline
    try:
        return dialpool_round(workdir, redis, sim, seconds, k)
    finally:
        pooltest.paths.dialpool = ours


def floor_count(path):
    with open(path) as f:
        lines = [line for line in f.read().splitlines() if line.startswith("redials ")]
    return int(lines[-1].split()[1]) if lines else 0


def floor_round(workdir, redis, sim, seconds, k):
    out = os.path.join(workdir, "floor%d.txt" % k)
    with open(out, "w") as f:
        process = track(subprocess.Popen(
            [args.floor, "--hosts", hosts_file(workdir, sim), "--redis", "127.0.0.1:%d" % redis.port, "--key", KEY],
            stdout=f, stderr=subprocess.STDOUT, preexec_fn=pooltest.end_with_parent))
    pooltest.wait_until(lambda: floor_count(out) >= 1000, 60, "the floor's first 1000 redials")
    time.sleep(1.2)  # a fresh count line
    n0, (u0, k0), t0 = floor_count(out), cpu_split_ms(process.pid), time.time()
    time.sleep(seconds)
    if process.poll() is not None:
        raise RuntimeError("the floor ended: " + open(out).read()[-2000:])
    time.sleep(1.2)
    n1, (u1, k1), t1 = floor_count(out), cpu_split_ms(process.pid), time.time()
    process.terminate()
    process.wait(timeout=10)
    forget(process)
    time.sleep(4)  # the machines end the dials under way before dialpool starts
    done = n1 - n0
    return {"seconds": t1 - t0, "redials": done, "utime_ms": u1 - u0, "stime_ms": k1 - k0,
            "cpu_ms_per_redial": (u1 - u0 + k1 - k0) / done if done else float("nan")}


def bench_scale(workdir):
    rounds, seconds = args.rounds, max(10, args.seconds // args.rounds)
    log("scale: 1000 machines, 1-3 s dials, interval 0, max_concurrent 1000; dialpool and the floor "
        "interleaved, %d rounds of %d s each" % (rounds, seconds))
    redis = track(pooltest.RedisServer(workdir))
    sim = start_sim(workdir, 1000, "1000-3000")
    pools, floors, baselines = [], [], []
    for k in range(rounds):
        pools.append(dialpool_round(workdir, redis, sim, seconds, k))
        log("scale: round %d: dialpool %.3f ms per redial" % (k + 1, pools[-1]["cpu_ms_per_redial"]))
        if args.baseline:
            baselines.append(baseline_round(workdir, redis, sim, seconds, rounds + k))
            log("scale: round %d: baseline %.3f ms per redial" % (k + 1, baselines[-1]["cpu_ms_per_redial"]))
        floors.append(floor_round(workdir, redis, sim, seconds, k))
        log("scale: round %d: floor %.3f ms per redial" % (k + 1, floors[-1]["cpu_ms_per_redial"]))
    _, overlaps = sim_summary(sim.stop())
    forget(sim)
    redis.stop()
    forget(redis)

    def per_redial(runs, field):
        return sum(r[field] for r in runs) / max(1, sum(r["redials"] for r in runs))
    cpu, floor = per_redial(pools, "utime_ms") + per_redial(pools, "stime_ms"), \
        per_redial(floors, "utime_ms") + per_redial(floors, "stime_ms")
    ratio = cpu / floor if floor else float("nan")
    done, window = sum(r["redials"] for r in pools), sum(r["seconds"] for r in pools)
    trips = sum(r["roundtrips"] for r in pools)
    publish = [ms for r in pools for ms in r["publish_ms"]]
    p50, p99 = percentile(publish, 50), percentile(publish, 99)
    outcomes = collections.Counter()
    for r in pools:
        outcomes.update(r["outcomes"])
    last = pools[-1]
    rows = [
        ("dialpool: redials in %d windows of %d s (per s); outcomes" % (rounds, seconds), "%d (%.0f/s); %s" % (
            done, done / window, ", ".join("%s %d" % kv for kv in sorted(outcomes.items()))), "-", "info"),
        ("dialpool CPU per redial, user / kernel", "%.3f ms (%.3f / %.3f)" % (
            cpu, per_redial(pools, "utime_ms"), per_redial(pools, "stime_ms")), "-", "info"),
        ("floor CPU per redial, user / kernel (%d redials)" % sum(r["redials"] for r in floors),
         "%.3f ms (%.3f / %.3f)" % (floor, per_redial(floors, "utime_ms"), per_redial(floors, "stime_ms")),
         "-", "info"),
        ("dialpool against the floor, per round", " ".join("%.2fx" % (p["cpu_ms_per_redial"] / f["cpu_ms_per_redial"])
                                                          for p, f in zip(pools, floors)), "-", "info"),
        ("dialpool against the floor, all rounds", "%.2fx" % ratio, "<= 1.3x", verdict(ratio <= 1.3)),
        ("dialpool peak RSS (VmHWM); RSS at the end; threads", "%.1f MiB; %.1f MiB; %d" % (
            last["vmhwm_kb"] / 1024, last["vmrss_kb"] / 1024, last["threads"]), "<= 30 MB",
         verdict(last["vmhwm_kb"] / 1000 <= 30)),
        ("Redis round trips per redial (/metrics; all pipelines, leases and pruning too)",
         "%.3f (%d in all)" % (trips / done if done else float("nan"), trips), "<= 3",
         verdict(done and round(trips / done, 2) <= 3)),
        ("reply to published, p50 / p99 (publish_ms, %d redials)" % len(publish), "%.2f / %.2f ms" % (p50, p99),
         "p99 <= 5 ms", verdict(p99 <= 5)),
        ("CPU of dialsim / redis-server while dialpool ran", "%.1f / %.1f %% of a core" % (
            100 * sum(r["dialsim_cpu_ms"] for r in pools) / 1000 / window,
            100 * sum(r["redis_cpu_ms"] for r in pools) / 1000 / window), "-", "info"),
        ("overlapping requests (dialsim)", str(overlaps), "0", verdict(overlaps == 0)),
    ]
    if baselines:
        base = per_redial(baselines, "utime_ms") + per_redial(baselines, "stime_ms")
        rows[3:3] = [
            ("baseline (%s) CPU per redial, user / kernel (%d redials)" % (
                args.baseline, sum(r["redials"] for r in baselines)),
             "%.3f ms (%.3f / %.3f)" % (base, per_redial(baselines, "utime_ms"), per_redial(baselines, "stime_ms")),
             "-", "info"),
            ("baseline against the floor, all rounds", "%.2fx" % (base / floor if floor else float("nan")), "-",
             "info"),
            ("dialpool against the baseline, all rounds", "%.2fx" % (cpu / base if base else float("nan")), "-",
             "info"),
        ]
    table("scale: 1000 hosts, 1-3 s dials, interval 0, dialpool and the floor interleaved", rows)
    for r in pools:
        r.pop("publish_ms")
    for r in baselines:
        r.pop("publish_ms")
    return {"rounds": pools, "floor_rounds": floors, "baseline_rounds": baselines,
            "cpu_ms_per_redial": cpu, "floor_ms_per_redial": floor,
            "ratio": ratio, "roundtrips_per_redial": trips / done if done else None,
            "publish_ms_p50": p50, "publish_ms_p99": p99, "overlaps": overlaps}


# -- 2. API against the floor -------------------------------------------------------

def redis_floor(port, requests):
    """redis-benchmark HRANDFIELD KEY 1 WITHVALUES, 32 clients: (rps, p99 ms)."""
    out = subprocess.run(
        ["redis-benchmark", "-h", "127.0.0.1", "-p", str(port), "-c", "32", "-n", str(requests), "--csv",
         "HRANDFIELD", KEY, "1", "WITHVALUES"],
        capture_output=True, text=True, timeout=120, check=True).stdout
    rows = [line for line in out.splitlines() if line.startswith('"') and not line.startswith('"test"')]
    fields = [f.strip('"') for f in rows[-1].split(",")]
    return float(fields[1]), float(fields[6])


def wrk_latency_ms(text):
    value, unit = re.match(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


def run_wrk(url, seconds):
    out = subprocess.run(["wrk", "-c", "32", "-t", "2", "-d", "%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 60, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = wrk_latency_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
    p99 = wrk_latency_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    # Thread Stats: Latency avg stdev max +/- stdev
    top = wrk_latency_ms(re.search(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", out, re.M).group(1))
    bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    total = int(re.search(r"(\d+) requests in", out).group(1))
    return {"rps": rps, "p50_ms": p50, "p99_ms": p99, "max_ms": top, "requests": total,
            "non_2xx": int(bad.group(1)) if bad else 0,
            "socket_errors": errors.group(1) if errors else "", "text": out}


class Holder:
    """Another client holding `idle` kept-alive connections (each asked
    once), `silent` ones that send nothing and `trickling` ones that send a
    request line a byte every half second; a connection the server closes
    is opened again within half a second."""

    def __init__(self, address, idle=600, silent=300, trickling=100):
        self.address = address
        self.idle = [self._open(b"GET /count HTTP/1.1\r\nHost: bench\r\n\r\n") for _ in range(idle)]
        self.silent = [self._open() for _ in range(silent)]
        self.trickling = [self._open() for _ in range(trickling)]
        self.reopened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, first=b""):
        s = socket.create_connection(self.address, timeout=5)
        if first:
            s.sendall(first)
        return s

    def _run(self):
        ask = b"GET /count HTTP/1.1\r\nHost: bench\r\n\r\n"
        line = b"GET /random?region=" + b"x" * 500
        k = 0
        while not self.stopping.wait(0.5):
            step = line[k % len(line):k % len(line) + 1]
            for group, first, each in ((self.idle, ask, b""), (self.silent, b"", b""), (self.trickling, b"", step)):
                for i, s in enumerate(group):
                    try:
                        s.setblocking(False)
                        try:
                            gone = s.recv(65536) == b""
                        except BlockingIOError:
                            gone = False
                        s.settimeout(5)
                        if not gone and each:
                            s.send(each)
                    except OSError:
                        gone = True
                    if gone:
                        s.close()
                        try:
                            group[i] = self._open(first)
                            self.reopened += 1
                        except OSError:
                            pass
            k += 1

    def stop(self):
        self.stopping.set()
        self.thread.join()
        for s in self.idle + self.silent + self.trickling:
            s.close()


def fresh_connection_ms(host, port, path, count):
    """Latencies of `count` GETs in a row, each on a new connection."""
    out = []
    for _ in range(count):
        began = time.monotonic()
        with socket.create_connection((host, port), timeout=10) as s:
            s.sendall(b"GET %s HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n" % path.encode())
            data = b""
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        if not data.startswith(b"HTTP/1.1 200"):
            raise RuntimeError("%s answered %r" % (path, data[:200]))
        out.append((time.monotonic() - began) * 1000)
    return out


def hrandfield_calls(client):
    text = client.call("INFO", "commandstats").decode()
    match = re.search(r"cmdstat_hrandfield:calls=(\d+)", text)
    return int(match.group(1)) if match else 0


def bench_api(workdir):
    seconds = args.api_seconds
    log("api: a pool of 1000, /random with 32 keep-alive clients against HRANDFIELD on the same Redis")
    redis = track(pooltest.RedisServer(workdir))
    sim = start_sim(workdir, 1000, "0-50")
    pool = track(pooltest.Dialpool(workdir, pool_settings(redis, interval=3600, jitter=0), sim.hosts_toml,
                                   name="api", args=("--log-format", "json")))
    client = redis.client()
    pooltest.wait_until(lambda: client.call("HLEN", KEY) == 1000, 60,
                        lambda: "a full pool (HLEN %s = %s)" % (KEY, client.call("HLEN", KEY)))
    sample = pool.get("/random")
    if sample.status != 200 or not re.fullmatch(rb"[\d.]+:\d+", sample.body):
        raise RuntimeError("/random answered %r" % sample)
    url = "http://%s:%d/random" % (pool.api_host, pool.api_port)
    run_wrk(url, 2)  # warm: the API threads' Redis connections
    floor_requests = args.floor_requests
    f1 = redis_floor(redis.port, floor_requests)
    calls0, cpu0 = hrandfield_calls(client), cpu_ms(pool.process.pid)
    w = run_wrk(url, seconds)
    calls1, cpu1 = hrandfield_calls(client), cpu_ms(pool.process.pid)
    f2 = redis_floor(redis.port, floor_requests)
    fresh = fresh_connection_ms(pool.api_host, pool.api_port, "/random", 1000)

    log("api: the same while another client holds 1000 connections")
    holder = Holder((pool.api_host, pool.api_port))
    try:
        held_fresh = fresh_connection_ms(pool.api_host, pool.api_port, "/random", 1000)
        held = run_wrk(url, seconds)
    finally:
        reopened = holder.reopened
        holder.stop()
    client.close()
    pool.stop()
    forget(pool)
    sim.stop()
    forget(sim)
    redis.stop()
    forget(redis)

    floor = (f1[0] + f2[0]) / 2
    ratio = w["rps"] / floor
    per_request = (calls1 - calls0) / w["requests"] if w["requests"] else float("nan")
    rows = [
        ("floor: redis-benchmark -c 32 HRANDFIELD %s 1 WITHVALUES, before / after (p99)" % KEY,
         "%.0f / %.0f req/s (%.2f / %.2f ms)" % (f1[0], f2[0], f1[1], f2[1]), "-", "info"),
        ("/random, wrk -c 32 -t 2 %d s, keep-alive" % seconds, "%.0f req/s (%d requests, %d non-2xx%s)" % (
            w["rps"], w["requests"], w["non_2xx"], ", socket errors " + w["socket_errors"] if w["socket_errors"] else ""),
         "-", "info"),
        ("/random against the floor (mean of both)", "%.2fx" % ratio, ">= 0.5x", verdict(ratio >= 0.5)),
        ("/random latency p50 / p99 / max", "%.2f / %.2f / %.2f ms" % (w["p50_ms"], w["p99_ms"], w["max_ms"]),
         "p99 <= 5 ms", verdict(w["p99_ms"] <= 5)),
        ("/random, a new connection each, 1000 in a row, p50 / p99 / max", "%.2f / %.2f / %.2f ms" % (
            percentile(fresh, 50), percentile(fresh, 99), max(fresh)), "-", "info"),
        ("held: 600 kept-alive + 300 silent + 100 trickling connections of another client",
         "%d reopened after the server closed them" % reopened, "-", "info"),
        ("held: /random, wrk -c 32 -t 2 %d s" % seconds, "%.0f req/s (%.2fx the floor, %d non-2xx%s)" % (
            held["rps"], held["rps"] / ((f1[0] + f2[0]) / 2), held["non_2xx"],
            ", socket errors " + held["socket_errors"] if held["socket_errors"] else ""), "-", "info"),
        ("held: /random latency p50 / p99 / max", "%.2f / %.2f / %.2f ms" % (
            held["p50_ms"], held["p99_ms"], held["max_ms"]), "p99 <= 5 ms", verdict(held["p99_ms"] <= 5)),
        ("held: /random, a new connection each, p50 / p99 / max", "%.2f / %.2f / %.2f ms" % (
            percentile(held_fresh, 50), percentile(held_fresh, 99), max(held_fresh)), "p99 <= 5 ms",
         verdict(percentile(held_fresh, 99) <= 5)),
        ("HRANDFIELD calls in Redis per /random (answers from Redis)", "%.2f" % per_request, "-", "info"),
        ("dialpool CPU per /random", "%.3f ms" % ((cpu1 - cpu0) / w["requests"]), "-", "info"),
    ]
    table("api: /random against the floor, pool of 1000", rows)
    w.pop("text")
    held.pop("text")
    return {"floor_before": f1, "floor_after": f2, "wrk": w, "ratio": ratio, "held_wrk": held,
            "fresh_ms": {"p50": percentile(fresh, 50), "p99": percentile(fresh, 99), "max": max(fresh)},
            "held_fresh_ms": {"p50": percentile(held_fresh, 50), "p99": percentile(held_fresh, 99),
                              "max": max(held_fresh)}, "held_reopened": reopened,
            "hrandfield_per_request": per_request, "cpu_ms_per_request": (cpu1 - cpu0) / w["requests"]}


# -- 3. takeover -------------------------------------------------------------------------

def lease_owners(client, names):
    values = client.call("MGET", *["%s:lease:%s" % (KEY, n) for n in names])
    return {n: (v.decode() if v is not None else None) for n, v in zip(names, values)}


def takes_leases(workdir):
    """Whether this build holds leases at all: one controller, five hosts."""
    redis = track(pooltest.RedisServer(workdir))
    sim = start_sim(workdir, 5, "50-100", prefix="probe")
    track(pooltest.Dialpool(workdir, pool_settings(redis, interval=60), sim.hosts_toml, name="probe"))
    client = redis.client()
    try:
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(lease_owners(client, sim.names()).values()):
                return True
            time.sleep(0.2)
        return False
    finally:
        client.close()
        stop_all()


def bench_takeover(workdir):
    ttl = args.lease_ttl
    if not takes_leases(workdir):
        msg = ("takeover: SKIPPED: this dialpool holds no leases (no %s:lease:NAME keys within 5 s); "
               "it needs the lease work of [pool] lease_ttl" % KEY)
        print("\n== " + msg, flush=True)
        return {"skipped": msg}
    log("takeover: 3 controllers over 300 hosts, lease_ttl %g s, timeout %g s, one SIGKILLed" % (ttl, args.timeout))
    redis = track(pooltest.RedisServer(workdir))
    sim = start_sim(workdir, 300, "1000-3000")
    names = sim.names()
    settings = pool_settings(redis, lease_ttl=ttl, max_concurrent=300)
    pools = []
    for k in range(3):
        # One fleet but for the API's address, which --api overrides (the
        # harness reads it from the file).
        api = "127.0.0.1:%d" % pooltest.free_port()
        pools.append(track(pooltest.Dialpool(workdir, dict(settings, api=api), sim.hosts_toml, name="ctl%d" % k,
                                             args=("--api", api))))
    owner_of = {}
    for p in pools:
        answer = p.get("/hosts")
        owner_of[answer.json()["owner"]] = p
    client = redis.client()

    def spread():
        owners = lease_owners(client, names)
        counts = {o: sum(1 for v in owners.values() if v == o) for o in owner_of}
        return owners if all(counts.values()) and sum(counts.values()) == len(names) and \
            max(counts.values()) <= len(names) // 3 + 1 else None

    pooltest.wait_until(spread, 3 * ttl + 30, lambda: "hosts spread over 3 controllers (%s)" % dict(
        collections.Counter(lease_owners(client, names).values())))
    time.sleep(2)  # each controller well into its own redials
    before = lease_owners(client, names)
    counts = {o: sum(1 for v in before.values() if v == o) for o in owner_of}
    victim_owner = sorted(owner_of)[1]
    victim = owner_of[victim_owner]
    orphans = [n for n, o in before.items() if o == victim_owner]
    killed_at = time.time()
    victim.process.kill()
    victim.process.wait()
    forget(victim)

    # Lease owner seen changing, polled every 50 ms.
    retaken = {}
    limit = ttl + 5 + 20
    deadline = time.monotonic() + limit
    while len(retaken) < len(orphans) and time.monotonic() < deadline:
        now = time.time()
        owners = lease_owners(client, orphans)
        for n, o in owners.items():
            if n not in retaken and o is not None and o != victim_owner:
                retaken[n] = now - killed_at
        time.sleep(0.05)
    # Driven again: the first request to each orphan that began after the
    # kill (dialsim logs a request when it ends). A host the dead one was
    # redialling may wait for that redial's timeout, so the wait allows it.
    def first_requests():
        first = {}
        for r in sim.requests():
            if r["name"] in orphans and r["start"] > killed_at:
                first[r["name"]] = min(first.get(r["name"], float("inf")), r["start"] - killed_at)
        return first
    deadline = time.monotonic() + max(ttl, args.timeout) + 30
    while len(first_requests()) < len(orphans) and time.monotonic() < deadline:
        time.sleep(0.5)
    time.sleep(3)  # both survivors well into the taken hosts' redials
    after = lease_owners(client, names)
    client.close()
    for p in pools:
        if p is not victim:
            p.stop()
            forget(p)
    requests, overlaps = sim_summary(sim.stop())
    forget(sim)
    redis.stop()
    forget(redis)

    first = first_requests()
    driven = [first[n] for n in orphans if n in first]
    owned = [retaken[n] for n in orphans if n in retaken]
    worst = max(driven) if len(driven) == len(orphans) else float("inf")
    share = {o[-6:]: sum(1 for v in after.values() if v == o) for o in owner_of if o != victim_owner}
    rows = [
        ("hosts per controller before the kill", " / ".join(str(c) for c in counts.values()),
         "<= %d each" % (len(names) // 3 + 1), verdict(max(counts.values()) <= len(names) // 3 + 1)),
        ("orphaned hosts driven again (a request after the kill)", "%d of %d" % (len(driven), len(orphans)),
         "all", verdict(len(driven) == len(orphans))),
        ("time until all are driven again: max (p50)", "%.1f s (%.1f s)" % (
            worst, statistics.median(driven) if driven else float("nan")),
         "<= lease_ttl + 5 = %g s" % (ttl + 5), verdict(worst <= ttl + 5)),
        ("lease owner changed: max (p50)", "%s (%.1f s)" % (
            "%.1f s" % max(owned) if len(owned) == len(orphans) else "%d of %d" % (len(owned), len(orphans)),
            statistics.median(owned) if owned else float("nan")), "-", "info"),
        ("hosts per survivor after", " / ".join(str(c) for c in share.values()), "-", "info"),
        ("overlapping requests (dialsim, %d requests)" % requests, str(overlaps), "0", verdict(overlaps == 0)),
    ]
    table("takeover: 3 controllers, 300 hosts, lease_ttl %g s, timeout %g s, one SIGKILLed" % (ttl, args.timeout),
          rows)
    return {"lease_ttl": ttl, "timeout": args.timeout, "counts_before": list(counts.values()), "orphans": len(orphans),
            "driven": len(driven), "driven_max_s": worst, "driven_p50_s": statistics.median(driven) if driven else None,
            "owner_changed_max_s": max(owned) if owned else None, "requests": requests, "overlaps": overlaps}


# -- main ------------------------------------------------------------------------------------


def main():
    global args
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", required=True, help="build tree with dialpool and dialsim")
    parser.add_argument("--only", default="scale,api,takeover")
    parser.add_argument("--seconds", type=int, default=120, help="scale: the measured time, over all rounds")
    parser.add_argument("--rounds", type=int, default=2, help="scale: dialpool and floor windows, interleaved")
    parser.add_argument("--baseline", help="scale: another dialpool binary (an older build) measured in the same "
                        "rounds, between dialpool and the floor")
    parser.add_argument("--api-seconds", type=int, default=20, help="api: wrk's duration")
    parser.add_argument("--floor-requests", type=int, default=300000, help="api: redis-benchmark -n")
    parser.add_argument("--lease-ttl", type=float, default=15, help="takeover: [pool] lease_ttl")
    parser.add_argument("--timeout", type=float, default=10, help="[pool] timeout (dials take 1-3 s)")
    parser.add_argument("--json", help="write the figures here too")
    parser.add_argument("--keep", action="store_true", help="keep the work folder (logs)")
    args = parser.parse_args()
    chosen = [s.strip() for s in args.only.split(",") if s.strip()]
    unknown = set(chosen) - {"scale", "api", "takeover"}
    if unknown:
        parser.error("unknown benchmark: " + ", ".join(sorted(unknown)))
    for tool in ["redis-server"] + (["redis-benchmark", "wrk"] if "api" in chosen else []):
        if shutil.which(tool) is None:
            sys.exit("dialpool_bench: %s is not installed (scripts/setup installs it)" % tool)
    pooltest.paths.dialpool = find_binary(args.build, "dialpool", "dialpool/dialpool", "dialpool")
    pooltest.paths.dialsim = find_binary(args.build, "dialsim", "dialsim", "dialpool/dialsim/dialsim")
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    args.floor = find_binary(args.build, "redial_floor", "dialpool/redial_floor") if "scale" in chosen else None
    fds = raise_fd_limit()
    log("dialpool_bench: %s, %d cores, open files limit %d" % (pooltest.paths.dialpool, os.cpu_count(), fds))

    def ended(signum, _frame):
        raise SystemExit("dialpool_bench: signal %d, stopping" % signum)
    signal.signal(signal.SIGTERM, ended)
    signal.signal(signal.SIGHUP, ended)

    workdir = tempfile.mkdtemp(prefix="dialpool-bench-")
    results = {"date": time.strftime("%Y-%m-%d"), "cores": os.cpu_count()}
    failed = False
    try:
        for name in chosen:
            try:
                results[name] = {"scale": bench_scale, "api": bench_api, "takeover": bench_takeover}[name](workdir)
            except (RuntimeError, AssertionError, subprocess.SubprocessError) as error:
                failed = True
                print("\n== %s: FAILED: %s" % (name, error), flush=True)
                results[name] = {"error": str(error)}
            finally:
                stop_all()
    finally:
        stop_all()
        if args.keep or failed:
            log("dialpool_bench: logs kept in " + workdir)
        else:
            shutil.rmtree(workdir, ignore_errors=True)
    if args.json:
        os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
