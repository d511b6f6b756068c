#!/usr/bin/env python3
"""history_aged_make.py FOLDER [STATIONS] [COMMITS]: an aged configuration
history made quickly through git fast-import: STATIONS stations first seen in
one commit, then COMMITS - 1 commits an hour apart, each changing one station
(outside Kestrel or written, in turn) other than the first two, which stay
unchanged since first seen (the worst case for finding a last change)."""
import subprocess
import sys
import time

folder = sys.argv[1]
stations = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
commits = int(sys.argv[3]) if len(sys.argv) > 3 else 10000


def name(n):
    return "02-00-00-04-%02X-%02X" % (n >> 8, n & 255)


def state(n, channel):
    return ('{\n  "access": {\n    "list": [],\n    "mode": "exclude"\n  },\n'
            '  "channel": %d,\n  "essid": "h%d",\n  "firmware_version": "1.07",\n'
            '  "model": "WL-11",\n  "type": "infrastructure"\n}\n' % (channel, n))


def data(text):
    raw = text.encode()
    return b"data %d\n" % len(raw) + raw + b"\n"


start = int(time.time()) - commits * 3600
out = []
message = "%d stations first seen (read by kestrelctl metrics)\n\n" % stations
message += "\nKestrel-Change: first-seen\nKestrel-Command: metrics\nKestrel-User: kestrel-metrics\n"
out.append(b"commit refs/heads/main\n")
out.append(b"committer Kestrel <kestrel@bench> %d +0000\n" % start)
out.append(data(message))
for n in range(1, stations + 1):
    out.append(b"M 100644 inline %s.json\n" % name(n).encode())
    out.append(data(state(n, 1 + n % 13)))
channels = {}
for c in range(1, commits):
    n = 3 + (c * 7919) % (stations - 2)
    channel = 1 + (channels.get(n, n % 13) + 1) % 13
    channels[n] = channel
    kind, command = ("outside", "metrics") if c % 2 else ("written", "set")
    message = "%s %s\n\n%s: channel\n\nKestrel-Change: %s\nKestrel-Command: %s\nKestrel-User: bench\nKestrel-Station: %s\n" % (
        name(n), kind, name(n), kind, command, name(n))
    out.append(b"commit refs/heads/main\n")
    out.append(b"committer Kestrel <kestrel@bench> %d +0000\n" % (start + c * 3600))
    out.append(data(message))
    out.append(b"M 100644 inline %s.json\n" % name(n).encode())
    out.append(data(state(n, channel)))
subprocess.run(["git", "init", "-q", "-b", "main", folder], check=True)
subprocess.run(["git", "-C", folder, "fast-import", "--quiet"], input=b"".join(out), check=True)
subprocess.run(["git", "-C", folder, "reset", "-q", "--hard"], check=True)
