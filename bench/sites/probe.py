#!/usr/bin/env python3
"""What one anonymous client can take from a gateway host with its starts,
measured over real sockets against the host and the application-server
stand-in of a build (the host as bench/bounds/probe.py runs it).

  (A) JSON link: starts on /start/start, /request/start, /response/start and
      /index.html/start, then another browser's POST /start, /request,
      /response: the statuses each gets;
  (B) 40 program starts (/tessaro/pN/start), each with a made-up
      X-Forwarded-For: how many of the sites answer their ping;
  (C) one WebSocket sends --ws-starts start commands as fast as it can: the
      statuses, the host's RSS at the end of the load and once the sweep ran;
  (D) --json-starts JSON starts from one address (pipelined on a few kept
      connections), with the default bounds and with the session bounds
      lifted (MaxSessions=0, MaxSessionsPerClient=0; an older build has none
      anyway): the statuses, RSS at the end of the load and once swept, and
      the slowest of another client's starts (one every 50 ms) while the
      sweep runs.

  bench/sites/probe.py BUILD_DIR [BUILD_DIR ...] [--ws-starts N] [--json-starts N]

The figures are observed, never asserted.
"""
import argparse
import json
import os
import re
import socket
import struct
import sys
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, ".."))
from probe_host import load_probe, read_until, upgrade_request  # noqa: E402

bounds = load_probe("bounds")
Host, Http = bounds.Host, bounds.Http

# The sweep runs every second over sessions idle for 3.
SWEPT = {"session_timeout": 3, "garbage_timeout": 1}
JSON_LINK = {"DisableWebSocket": 1, "obfuscate_protocol": 0}
START = b'{"action":"start","sessions":[]}'


def post(port, path, body=START, fields=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{fields}Content-Type: text/plain\r\n"
                   f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split()[1]) if head else 0
        m = re.search(rb'"code":\s*(\d+)', rest)
        return f"{status}" + (f"/{int(m.group(1))}" if m else "")
    finally:
        s.close()


def get_status(port, path):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        head = s.recv(65536)
        return int(head.split()[1]) if head else 0
    finally:
        s.close()


def probe_paths(build):
    host = Host(build, JSON_LINK, "paths")
    try:
        taken = {p: post(host.port, p) for p in ("/start/start", "/request/start", "/response/start",
                                                   "/index.html/start")}
        polling = b'{"action":"polling","session":"feedfacefeedfacefeedfacefeedface"}'
        after = {"/start": post(host.port, "/start")}
        for p in ("/request", "/response"):
            after[p] = post(host.port, p, polling)
        return {"takers (HTTP/JSON code)": taken, "then another browser": after}
    finally:
        host.stop()


def probe_forwarded(build):
    host = Host(build, {}, "forwarded")
    try:
        for i in range(40):
            post(host.port, f"/tessaro/p{i}/start", fields=f"X-Forwarded-For: 198.51.100.{i + 1}\r\n")
        return sum(1 for i in range(40) if get_status(host.port, f"/tessaro/p{i}/ping") == 200)
    finally:
        host.stop()


class Codes:
    """Counts the status codes of the server's frames or answers."""

    def __init__(self):
        self.counts = {}
        self.lock = threading.Lock()

    def add(self, code, n=1):
        with self.lock:
            self.counts[code] = self.counts.get(code, 0) + n

    def total(self):
        with self.lock:
            return sum(self.counts.values())

    def __str__(self):
        return ", ".join(f"{n} x {c}" for c, n in sorted(self.counts.items()))


def ws_flood(port, starts, codes):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    s.sendall(upgrade_request())
    buf = read_until(s).split(b"\r\n\r\n", 1)[1]
    # A start without known sessions, masked with a zero key.
    frame = bytes([0x82, 0x85, 0, 0, 0, 0, 1, 0, 0, 0, 0])
    done = threading.Event()

    def reader():
        data, at = bytearray(buf), 0
        s.settimeout(30)
        while codes.total() < starts:
            while True:
                if len(data) - at < 2:
                    break
                n, head = data[at + 1] & 0x7F, 2
                if n == 126:
                    if len(data) - at < 4:
                        break
                    n, head = struct.unpack(">H", data[at + 2:at + 4])[0], 4
                if len(data) - at < head + n:
                    break
                if data[at] & 0x0F == 0x2 and n >= 2:
                    codes.add(struct.unpack("<h", data[at + head:at + head + 2])[0])
                at += head + n
            if at > 1 << 20:
                del data[:at]
                at = 0
            try:
                chunk = s.recv(1 << 20)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
        done.set()

    t = threading.Thread(target=reader, daemon=True)
    t.start()
    batch = frame * 1000
    for _ in range(starts // 1000):
        s.sendall(batch)
    done.wait(120)
    s.close()


def json_flood(port, starts, codes, connections=4, depth=100):
    request = (f"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
               f"Content-Length: {len(START)}\r\n\r\n").encode() + START

    def one(n):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        data = b""
        left = n
        while left > 0:
            k = min(depth, left)
            s.sendall(request * k)
            got = 0
            while got < k:
                m = re.match(rb"HTTP/1\.1 (\d+)[^\r]*\r\n(.*?)\r\n\r\n", data, re.S)
                if m:
                    length = int(re.search(rb"(?i)content-length:\s*(\d+)", m.group(2)).group(1))
                    end = m.end() + length
                    if len(data) >= end:
                        code = re.search(rb'"code":\s*(\d+)', data[m.end():end])
                        codes.add(int(code.group(1)) if code else int(m.group(1)))
                        data = data[end:]
                        got += 1
                        continue
                chunk = s.recv(1 << 20)
                if not chunk:
                    return
                data += chunk
            left -= k
        s.close()

    threads = [threading.Thread(target=one, args=(starts // connections,)) for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def after_sweep(host, watch_seconds=25):
    """RSS after the load: sampled each second; the lowest and the last. Meanwhile
    another client starts every 50 ms: its slowest answer in ms."""
    slowest = [0.0]
    stop = threading.Event()

    def clicks():
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                post(host.port, "/start")
            except OSError:
                pass
            slowest[0] = max(slowest[0], (time.monotonic() - t0) * 1000)
            time.sleep(0.05)

    t = threading.Thread(target=clicks, daemon=True)
    t.start()
    samples = []
    for _ in range(watch_seconds):
        time.sleep(1)
        samples.append(host.sample().rss_kb / 1024)
    stop.set()
    t.join()
    return min(samples), samples[-1], slowest[0]


def probe_load(build, kind, n, settings):
    host = Host(build, settings, kind)
    try:
        base = host.sample()
        codes = Codes()
        t0 = time.monotonic()
        (ws_flood if kind == "ws" else json_flood)(host.port, n, codes)
        took = time.monotonic() - t0
        peak = host.sample()
        low, last, slowest = after_sweep(host)
        return (f"{codes} in {took:.1f} s; RSS {base.rss_kb / 1024:.0f} -> {peak.rss_kb / 1024:.0f} MB at the end "
                f"of the load, lowest {low:.0f} / last {last:.0f} MB in the 25 s after; another client's slowest "
                f"start {slowest:.0f} ms; threads {peak.threads}, fds {peak.fds}")
    finally:
        host.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("builds", nargs="+")
    ap.add_argument("--ws-starts", type=int, default=500000)
    ap.add_argument("--json-starts", type=int, default=200000)
    ap.add_argument("--only", default="ABCD")
    args = ap.parse_args()
    for build in args.builds:
        print(f"=== {build}", flush=True)
        if "A" in args.only:
            print("(A)", json.dumps(probe_paths(build)), flush=True)
        if "B" in args.only:
            print(f"(B) sites registered of 40 with made-up X-Forwarded-For: {probe_forwarded(build)}", flush=True)
        if "C" in args.only:
            print(f"(C) {args.ws_starts} starts on one WebSocket: "
                  f"{probe_load(build, 'ws', args.ws_starts, SWEPT)}", flush=True)
        if "D" in args.only:
            print(f"(D) {args.json_starts} JSON starts, default bounds: "
                  f"{probe_load(build, 'json', args.json_starts, {**JSON_LINK, **SWEPT})}", flush=True)
            lifted = {**JSON_LINK, **SWEPT, "MaxSessions": 0, "MaxSessionsPerClient": 0}
            print(f"(D) {args.json_starts} JSON starts, bounds lifted: "
                  f"{probe_load(build, 'json', args.json_starts, lifted)}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
