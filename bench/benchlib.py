"""What the dialpool benchmarks share: the result table, /proc figures, and
finding a built binary."""

import os
import sys


def log(text):
    print(text, file=sys.stderr, flush=True)


def status_kb(pid, field):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM), 0 when absent."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def find_binary(build, name, *candidates):
    """The first executable of CANDIDATES (paths under BUILD), or exit saying how to build it."""
    for rel in candidates:
        path = os.path.join(build, rel)
        if os.access(path, os.X_OK):
            return os.path.abspath(path)
    sys.exit("%s: no %s under %s (build it: cmake --build %s --target %s)" % (
        os.path.basename(sys.argv[0]), name, build, build, name))


def table(title, rows):
    """Rows of (what, figure, target, verdict), in aligned columns on stdout."""
    head = ("what", "figure", "target", "verdict")
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(4)]
    lines = ["", "== " + title]
    for row in [head] + rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    print("\n".join(lines), flush=True)
