#!/usr/bin/env python3
"""Prints dialpool's /hosts as a table, once every host has answered or
given up once (at most 60 s): scripts/run shows the demo's pool with it.

    scripts/hosts_table.py API_PORT
"""
import json, sys, time, unicodedata, urllib.request
url = "http://127.0.0.1:%s/hosts" % sys.argv[1]
deadline = time.monotonic() + 60
hosts = None
while time.monotonic() < deadline:
    try:
        hosts = json.load(urllib.request.urlopen(url, timeout=2))
        if all(h["redials"] + h["failures"] > 0 and h["state"] != "redialling" for h in hosts["hosts"]):
            break
    except OSError:
        pass
    time.sleep(0.5)
if not hosts:
    sys.exit("dialpool's API did not answer")
rows = [("name", "state", "proxy", "region", "dial ms", "redials", "failures")]
for h in hosts["hosts"]:
    rows.append((h["name"], h["state"], h["proxy"] or "-", h["region"] or "-", str(h["elapsed_ms"]),
                 str(h["redials"]), str(h["failures"])))
def shown(text):  # terminal columns: CJK characters take two
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)
width = [max(shown(r[i]) for r in rows) for i in range(len(rows[0]))]
print("live %d of %d:" % (hosts["live"], hosts["fleet"]))
for r in rows:
    print("  " + "  ".join(c + " " * (w - shown(c)) for c, w in zip(r, width)).rstrip())
