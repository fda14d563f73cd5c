#!/usr/bin/env python3
"""Runs the benchmarks P1-P6 once and prints one table.

Called by scripts/bench after it has built everything and set up Wine's
environment (WINEPREFIX, DISPLAY, ...). Every figure comes from this one run:
CPU times from /proc, ratios against a baseline measured in the same run.
Only loopback is used. The stand-in dial gets a folder of its own
(RASDIAL_SIM_DIR), so tests running beside the benchmark keep theirs.

    run_bench.py --root DIR [--cycles 100] [--json FILE] [--only P1,P4,...]
"""

import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import time
import uuid

SERVICE_PORT = 19730
NODE_LOG_PORT = 8081
BIG_BODY_PORT = 18091  # P5's own server, away from the node-log port
QUERY_PATH = "/plug/Node/Node_Log.asp?jd=15"
TICK_MS = 1000.0 / os.sysconf("SC_CLK_TCK")
SIM_FOLDER_WIN = "C:\\rasdial-sim-bench"
TAG = "DIALSERVER_BENCH_TAG"

args = None
tag = uuid.uuid4().hex
started = []  # processes to stop at the end


def log(text):
    print(text, file=sys.stderr, flush=True)


# -- processes and /proc ---------------------------------------------------------------

def wine_env(**extra):
    env = dict(os.environ)
    env[TAG] = tag
    env["RASDIAL_SIM_DIR"] = SIM_FOLDER_WIN
    env.update(extra)
    return env


def cpu_ms(pid):
    """utime + stime of one process, its children not included."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * TICK_MS


def find_tagged(exe_name, word=None, timeout=20.0):
    """The Wine process of ours running `exe_name` (with `word` among its
    arguments): Wine shows a process's Windows command line as its own."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv = [a for a in f.read().split(b"\0") if a]
                # One Windows command line, or the Unix argv before Wine
                # rewrites it.
                words = [w.strip(b'"').lower() for a in argv[:1] for w in a.split()] + argv[1:]
                if not words or not words[0].endswith(exe_name.encode()):
                    continue
                if word and word.encode() not in words[1:]:
                    continue
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if (TAG + "=" + tag).encode() not in f.read().split(b"\0"):
                        continue
                return int(entry)
            except OSError:
                continue
        time.sleep(0.02)
    raise RuntimeError("no process of ours runs %s" % exe_name)


def wineserver_pid():
    """The wineserver of our prefix: it runs in the prefix's server folder."""
    st = os.stat(os.environ["WINEPREFIX"])
    folder = "server-%x-%x" % (st.st_dev, st.st_ino)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % entry) as f:
                if not f.read().startswith("wineserver"):
                    continue
            if os.readlink("/proc/%s/cwd" % entry).endswith(folder):
                return int(entry)
        except OSError:
            continue
    return None


def smaps(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3 and parts[1].isdigit():
                figures[parts[0].rstrip(":")] = int(parts[1])
    return figures


def port_accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_port_free(port, what):
    for attempt in range(120):
        if not port_accepts(port):
            return
        if attempt == 0:
            log("port %d is in use (another test?); waiting for it" % port)
        time.sleep(1)
    raise RuntimeError("port %d stays busy; cannot measure %s" % (port, what))


def start_nodelog(port, *extra):
    for attempt in range(60):
        wait_port_free(port, "nodelog")
        proc = subprocess.Popen([args.nodelog, "--bind", "127.0.0.1", "--port", str(port)] + list(extra),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(50):
            if port_accepts(port):
                started.append(proc)
                return proc
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        proc.kill()
        proc.wait()
        time.sleep(1)
    raise RuntimeError("nodelog cannot listen on %d" % port)


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    if proc in started:
        started.remove(proc)


def winbench(*words, timeout=600):
    done = subprocess.run(["wine", args.winbench] + list(words), env=wine_env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    values = parse_values(done.stdout.decode(errors="replace"))
    if done.returncode != 0:
        raise RuntimeError("winbench %s failed (%d): %s" % (words[0], done.returncode, values))
    return values


def parse_values(text):
    values = {}
    for line in text.splitlines():
        if "=" in line:
            key, value = line.strip().split("=", 1)
            values[key] = value
    return values


# -- the stand-in dial -----------------------------------------------------------------------

def sim_folder():
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", "rasdial-sim-bench")


def set_dial_delay(ms):
    os.makedirs(sim_folder(), exist_ok=True)
    with open(os.path.join(sim_folder(), "config.txt"), "w", newline="") as f:
        f.write("delay_ms=%d\r\nmode=ok\r\n" % ms)


def sim_log_lines():
    try:
        with open(os.path.join(sim_folder(), "log.txt"), "rb") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def run_ms(line):
    start, end = line.split(b"\t")[:2]
    return int(end) - int(start)


# -- the service -----------------------------------------------------------------------------

class Service:
    """dialserver.exe under Wine, with one controller connection."""

    def __init__(self):
        wait_port_free(SERVICE_PORT, "the service")
        self.proc = subprocess.Popen(["wine", args.dialserver], env=wine_env(),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        started.append(self.proc)
        self.pid = find_tagged("dialserver.exe")
        deadline = time.monotonic() + 30
        while not port_accepts(SERVICE_PORT):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise RuntimeError("dialserver.exe does not listen")
            time.sleep(0.05)
        self.conn = socket.create_connection(("127.0.0.1", SERVICE_PORT))
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(0.2)

    def send(self):
        self.conn.sendall(b"1")

    def reply(self, timeout=60):
        """One whole reply: three full-width commas, or two in a timeout form."""
        self.conn.settimeout(timeout)
        data = b""
        while True:
            chunk = self.conn.recv(4096)
            if not chunk:
                raise RuntimeError("the service closed the connection")
            data += chunk
            text = data.decode("gbk", errors="replace")
            commas = text.count("，")
            if commas >= 3 or (commas == 2 and "查询超时" in text):
                return text

    def cycle(self):
        t0 = time.perf_counter()
        self.send()
        text = self.reply()
        return (time.perf_counter() - t0) * 1000.0, text

    def close(self):
        try:
            self.conn.close()
        except OSError:
            pass
        try:
            os.kill(self.pid, signal.SIGTERM)
        except OSError:
            pass
        stop(self.proc)


def percentile(values, p):
    ordered = sorted(values)
    k = (len(ordered) - 1) * p
    lo, hi = int(k), min(int(k) + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (k - lo)


def bench_service(results):
    """P1 (CPU per cycle), P3 (added latency), P2 (CPU during a 10 s dial)."""
    set_dial_delay(0)
    nodelog = start_nodelog(NODE_LOG_PORT, "--mode", "normal")
    try:
        # What a ping and the node-log GET take on their own here.
        probe = winbench("probe", "http://127.0.0.1:%d%s" % (NODE_LOG_PORT, QUERY_PATH), str(args.cycles))
        ping_ms = float(probe["ping_median_ms"])
        http_ms = float(probe["http_median_ms"])
        runner = winbench("runner", "20")
        results["probe"] = {"ping_median_ms": ping_ms, "http_median_ms": http_ms,
                            "runner_median_ms": float(runner["runner_median_ms"]),
                            "bare_interpreter_median_ms": float(runner["bare_interpreter_median_ms"]),
                            "bare_process_median_ms": float(runner["bare_process_median_ms"]),
                            "runner_without_console_median_ms": float(runner["runner_without_console_median_ms"]),
                            "runner_cpu_ms": float(runner["runner_without_console_cpu_ms"]),
                            "bare_start_cpu_ms": float(runner["bare_interpreter_without_console_cpu_ms"]),
                            "ping_cpu_ms": float(probe["ping_cpu_ms"]),
                            "http_cpu_ms": float(probe["http_cpu_ms"])}

        service = Service()
        try:
            for _ in range(3):  # warm-up
                service.cycle()
            server = wineserver_pid()
            log_before = len(sim_log_lines())
            cpu0 = cpu_ms(service.pid)
            server0 = cpu_ms(server) if server else 0
            latencies, runs, elapsed, bad = [], [], [], 0
            for _ in range(args.cycles):
                lines_before = len(sim_log_lines())
                latency, text = service.cycle()
                new_lines = sim_log_lines()[lines_before:]
                latencies.append(latency)
                runs.append(sum(run_ms(line) for line in new_lines))
                fields = text.split("，")
                if len(fields) != 4 or len(new_lines) != 2:
                    bad += 1
                elapsed.append(int(fields[0]) if fields[0].isdigit() else 0)
            cpu1 = cpu_ms(service.pid)
            server1 = cpu_ms(server) if server else 0
            cycles = args.cycles
            added = [lat - run - ping_ms - http_ms for lat, run in zip(latencies, runs)]
            results["P1"] = {"cycles": cycles, "cpu_ms_total": cpu1 - cpu0,
                             "cpu_ms_per_cycle": (cpu1 - cpu0) / cycles,
                             "wineserver_ms_per_cycle": (server1 - server0) / cycles,
                             "sim_log_lines": len(sim_log_lines()) - log_before,
                             "bad_replies": bad}
            results["P3"] = {"latency_median_ms": statistics.median(latencies),
                             "stand_in_run_median_ms": statistics.median(runs),
                             "reply_elapsed_median_ms": statistics.median(elapsed),
                             "added_median_ms": statistics.median(added),
                             "added_p10_ms": percentile(added, 0.1),
                             "added_p90_ms": percentile(added, 0.9),
                             "added_min_ms": min(added), "added_max_ms": max(added)}

            # P2: one request whose hang-up takes 10 s; measure inside it.
            set_dial_delay(10000)
            service.send()
            time.sleep(1.5)
            window = 8.0
            cpu0, server0, t0 = cpu_ms(service.pid), cpu_ms(server) if server else 0, time.monotonic()
            time.sleep(window)
            cpu1, server1, t1 = cpu_ms(service.pid), cpu_ms(server) if server else 0, time.monotonic()
            results["P2"] = {"window_s": t1 - t0,
                             "cpu_percent": 100.0 * (cpu1 - cpu0) / ((t1 - t0) * 1000.0),
                             "wineserver_percent": 100.0 * (server1 - server0) / ((t1 - t0) * 1000.0)}
        finally:
            service.close()
            set_dial_delay(0)
    finally:
        stop(nodelog)


def measure_poll(results):
    """Why the 1 ms poll costs what it costs: the loop's parts alone."""
    server = wineserver_pid()
    out = {}
    for mode in ("sleep", "peek", "full"):
        proc = subprocess.Popen(["wine", args.winbench, "poll", mode, "5"], env=wine_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        started.append(proc)
        proc.stdout.readline()  # poll_ready
        pid = find_tagged("winbench.exe", "poll")
        cpu0, server0, t0 = cpu_ms(pid), cpu_ms(server) if server else 0, time.monotonic()
        time.sleep(4.0)
        cpu1, server1, t1 = cpu_ms(pid), cpu_ms(server) if server else 0, time.monotonic()
        values = parse_values(proc.stdout.read().decode(errors="replace"))
        proc.wait()
        started.remove(proc)
        out[mode] = {"cpu_percent": 100.0 * (cpu1 - cpu0) / ((t1 - t0) * 1000.0),
                     "wineserver_percent": 100.0 * (server1 - server0) / ((t1 - t0) * 1000.0),
                     "pass_ms": float(values.get("poll_pass_ms", "nan"))}
    results["P2_parts"] = out


def bench_webread(results):
    nodelog = start_nodelog(BIG_BODY_PORT, "--mode", "oversized", "--size", str(64 << 20))
    try:
        values = winbench("webread", "http://127.0.0.1:%d%s" % (BIG_BODY_PORT, QUERY_PATH), "5")
    finally:
        stop(nodelog)
        forget_big_cache_entries()
    # Best of five: on a shared machine the fastest run is the one least
    # disturbed by others, for both sides alike.
    best = {k: float(values[k + "_min_ms"]) for k in ("bare", "web", "bare_same_flags", "bare_64k")}
    results["P5"] = {"bytes": int(values["web_bytes"]), "web_ms": best["web"], "bare_ms": best["bare"],
                     "bare_same_flags_ms": best["bare_same_flags"], "bare_64k_ms": best["bare_64k"],
                     "ratio_same_flags": best["web"] / best["bare_same_flags"],
                     "ratio_plain": best["web"] / best["bare"],
                     "medians_ms": {k: float(values[k + "_median_ms"])
                                    for k in ("bare", "web", "bare_same_flags", "bare_64k")},
                     "cpu_min_ms": {k: float(values[k + "_cpu_min_ms"])
                                    for k in ("bare", "web", "bare_same_flags", "bare_64k")}}


def forget_big_cache_entries():
    """WinINet keeps a copy of each body it was asked to file; drop ours."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    for folder, _, files in os.walk(users):
        if "INetCache" not in folder:
            continue
        for name in files:
            path = os.path.join(folder, name)
            if name.startswith("Node_Log") and os.path.getsize(path) > (16 << 20):
                os.remove(path)


def bench_start(results):
    """Time to a shown window (and for dialserver, an accepting port)."""
    samples = {"hello": [], "dialserver": []}
    memory = {}
    for _ in range(args.start_reps):
        for name, exe, port in (("hello", args.hello, 0), ("dialserver", args.dialserver, SERVICE_PORT)):
            if port:
                wait_port_free(port, "start-up")
            proc = subprocess.Popen(["wine", args.winbench, "start", to_windows_path(exe), str(port)],
                                    env=wine_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            started.append(proc)
            values = {}
            for line in proc.stdout:
                line = line.decode(errors="replace").strip()
                if "=" in line:
                    key, value = line.split("=", 1)
                    values[key] = value
                if line.startswith("started=") or line.startswith("start_error="):
                    break
            if "ready_ms" in values:
                samples[name].append(float(values["ready_ms"]))
                time.sleep(1.0)  # settled, then read the footprint
                pid = find_tagged(os.path.basename(exe).lower())
                memory[name] = smaps(pid)
            proc.stdin.write(b"x\n")
            proc.stdin.close()
            proc.wait(30)
            started.remove(proc)
    results["P6"] = {
        "hello_ready_median_ms": statistics.median(samples["hello"]),
        "dialserver_ready_median_ms": statistics.median(samples["dialserver"]),
        "samples": samples,
        "dialserver_rss_kib": memory["dialserver"]["Rss"],
        "dialserver_private_kib": memory["dialserver"]["Private_Clean"] + memory["dialserver"]["Private_Dirty"],
        "hello_rss_kib": memory["hello"]["Rss"],
        "hello_private_kib": memory["hello"]["Private_Clean"] + memory["hello"]["Private_Dirty"],
        "exe_bytes": os.path.getsize(args.dialserver),
    }


def to_windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def bench_text(results):
    done = subprocess.run([args.text_bench, "--benchmark_format=json", "--benchmark_repetitions=5",
                           "--benchmark_report_aggregates_only=true"],
                          capture_output=True, timeout=1200)
    if done.returncode != 0:
        raise RuntimeError("text_bench failed: " + done.stderr.decode(errors="replace"))
    cpu = {}
    for entry in json.loads(done.stdout)["benchmarks"]:
        if entry.get("aggregate_name") == "median":
            cpu[entry["run_name"]] = entry["cpu_time"]  # milliseconds
    results["P4"] = {
        "split_ratio": cpu["BM_Split_splitText"] / cpu["BM_Split_Baseline"],
        "find_ratio": cpu["BM_Find_findText"] / cpu["BM_Find_Baseline"],
        "trim_ratio": cpu["BM_Trim_trimSpaces"] / cpu["BM_Trim_Baseline"],
        "merge_ms": cpu["BM_MergeCookies_10000"],
        "cpu_ms": cpu,
    }


# -- the table -----------------------------------------------------------------------------

def verdict(ok):
    return "pass" if ok else "MISS"


def table(r):
    rows = []
    if "P1" in r:
        p = r["P1"]
        rows.append(("P1", "CPU per service cycle, dialserver process (%d cycles, 0 ms dial)" % p["cycles"],
                     "%.2f ms (wineserver %.2f ms)" % (p["cpu_ms_per_cycle"], p["wineserver_ms_per_cycle"]),
                     "<= 2 ms", verdict(p["cpu_ms_per_cycle"] <= 2 and p["bad_replies"] == 0)))
    if "probe" in r:
        q = r["probe"]
        rows.append(("P1'", "CPU of the parts, in a process without a console like the window's: one command "
                     "through the runner / the same started and waited for without polling; node-log GET; ping",
                     "%.1f / %.1f ms; %.1f ms; %.1f ms" % (q["runner_cpu_ms"], q["bare_start_cpu_ms"],
                                                          q["http_cpu_ms"], q["ping_cpu_ms"]), "-", "info"))
    if "P2" in r:
        p = r["P2"]
        rows.append(("P2", "CPU while a 10 s dial runs (1 ms poll)",
                     "%.1f %% of a core (wineserver %.1f %%)" % (p["cpu_percent"], p["wineserver_percent"]),
                     "<= 1 %", verdict(p["cpu_percent"] <= 1)))
    if "P2_parts" in r:
        parts = r["P2_parts"]
        rows.append(("P2'", "the poll loop alone: Sleep(1) / +PeekNamedPipe / +GetExitCodeProcess",
                     " / ".join("%.1f %% (+%.1f %% ws)" % (parts[m]["cpu_percent"], parts[m]["wineserver_percent"])
                                for m in ("sleep", "peek", "full"))
                     + ", %.2f ms a pass" % parts["full"]["pass_ms"], "-", "info"))
    if "P3" in r:
        p, q = r["P3"], r["probe"]
        rows.append(("P3", "added latency per cycle, median (p10-p90)",
                     "%.0f ms (%.0f-%.0f)" % (p["added_median_ms"], p["added_p10_ms"], p["added_p90_ms"]),
                     "<= 10 ms", verdict(p["added_median_ms"] <= 10)))
        rows.append(("P3'", "one command, 0 ms dial: runner without a console (as in the window) / "
                     "runner / bare cmd /c cmd /c rasdial / bare rasdial.exe",
                     "%.0f / %.0f / %.0f / %.0f ms" % (q["runner_without_console_median_ms"], q["runner_median_ms"],
                                                       q["bare_interpreter_median_ms"], q["bare_process_median_ms"]),
                     "-", "info"))
    if "P4" in r:
        p = r["P4"]
        rows.append(("P4", "splitText over 64 MiB vs find loop (CPU)", "%.2fx" % p["split_ratio"], "<= 2x",
                     verdict(p["split_ratio"] <= 2)))
        rows.append(("P4", "findText from each hit over 64 MiB vs find loop", "%.2fx" % p["find_ratio"], "<= 2x",
                     verdict(p["find_ratio"] <= 2)))
        rows.append(("P4", "trimSpaces of every line vs plain trim", "%.2fx" % p["trim_ratio"], "<= 2x",
                     verdict(p["trim_ratio"] <= 2)))
        rows.append(("P4", "mergeCookies of 10 000 items", "%.1f ms" % p["merge_ms"], "< 50 ms",
                     verdict(p["merge_ms"] < 50)))
    if "P5" in r:
        p = r["P5"]
        rows.append(("P5", "webRequest 64 MiB vs bare 1 KiB read loop, same request flags (best of 5)",
                     "%.2fx (%.0f / %.0f ms)" % (p["ratio_same_flags"], p["web_ms"], p["bare_same_flags_ms"]),
                     "<= 1.1x", verdict(p["ratio_same_flags"] <= 1.1)))
        rows.append(("P5'", "the same vs a loop without INTERNET_FLAG_NEED_FILE; 64 KiB reads",
                     "%.2fx (%.0f ms); %.0f ms" % (p["ratio_plain"], p["bare_ms"], p["bare_64k_ms"]), "-", "info"))
    if "P6" in r:
        p = r["P6"]
        rows.append(("P6", "start until window shown and port 19730 accepts, vs hello-world",
                     "%.0f ms vs %.0f ms (%.2fx)" % (p["dialserver_ready_median_ms"], p["hello_ready_median_ms"],
                                                      p["dialserver_ready_median_ms"] / p["hello_ready_median_ms"]),
                     "-", "info"))
        rows.append(("P6", "memory after start: private / RSS (hello-world)",
                     "%.1f / %.1f MiB (%.1f / %.1f MiB)" % (p["dialserver_private_kib"] / 1024, p["dialserver_rss_kib"] / 1024,
                                                        p["hello_private_kib"] / 1024, p["hello_rss_kib"] / 1024),
                     "-", "info"))
        rows.append(("P6", "dialserver.exe size", "%d bytes (%.2f MB)" % (p["exe_bytes"], p["exe_bytes"] / 1e6),
                     "<= 1.5 MB", verdict(p["exe_bytes"] <= 1.5e6)))
    lines = ["| id | what | figure | target | verdict |", "|---|---|---|---|---|"]
    lines += ["| %s |" % " | ".join(row) for row in rows]
    return "\n".join(lines)


def main():
    global args
    parser = argparse.ArgumentParser()
    parser.add_argument("--dialserver", required=True)
    parser.add_argument("--winbench", required=True)
    parser.add_argument("--hello", required=True)
    parser.add_argument("--text-bench", required=True)
    parser.add_argument("--nodelog", required=True)
    parser.add_argument("--cycles", type=int, default=100)
    parser.add_argument("--start-reps", type=int, default=5)
    parser.add_argument("--only", default="P1,P2,P3,P4,P5,P6")
    parser.add_argument("--json")
    args = parser.parse_args()
    only = set(args.only.split(","))

    results = {}
    try:
        if only & {"P4"}:
            log("P4: text helpers (native)")
            bench_text(results)
        if only & {"P1", "P2", "P3"}:
            log("P1-P3: %d service cycles under Wine, then a 10 s dial" % args.cycles)
            bench_service(results)
        if only & {"P2"}:
            log("P2: the poll loop's parts")
            measure_poll(results)
        if only & {"P5"}:
            log("P5: 64 MiB through webRequest and bare loops")
            bench_webread(results)
        if only & {"P6"}:
            log("P6: start-up and footprint")
            bench_start(results)
    finally:
        for proc in list(started):
            stop(proc)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    print(table(results))


if __name__ == "__main__":
    main()
