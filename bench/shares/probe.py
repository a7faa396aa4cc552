#!/usr/bin/env python3
"""Whether a handful of clients can lock other browsers out of a gateway host,
or make it hold answers far beyond the bounds, over real sockets against the
host and the application-server stand-in of each build given.

  (1) lock-out: ten source addresses (127.0.0.2 to .11, each a socket bound
      to it) fill the host with JSON starts and nothing after them, as fast
      as they can (default MaxSessions and MaxSessionsPerClient); then a
      browser from a fresh address starts (its status), and one of the ten
      tries a start every second until one is taken again (seconds, capped
      at --wait). Run in the WebSocket mode and in the JSON mode.
  (2) handed answers: one JSON session clicks the stand-in's program "bulky"
      (answers of --bulky-mb MiB) and after each click polls on a fresh
      connection that it never reads (its receive buffer 4 KiB), --clicks
      times: the host's peak RSS, what it holds once those connections are
      closed, and the host's log lines of the bound.
  (3) one client's WebSocket sessions: --pages sessions of one address each
      click "bulky" (1 MiB answers) --page-clicks times and acknowledge
      nothing: the host's peak RSS and its log lines of the bounds.

  bench/shares/probe.py [--standin BUILD] BUILD_DIR [BUILD_DIR ...]

The stand-in of --standin (a build whose tessaro-appserver takes
--bulky-bytes; the first build by default) serves every build. The figures
are observed, never asserted.
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scaleout"))
from probe_host import builds_parser, load_probe, print_summary, status_of, stop_all, wait_line  # noqa: E402
from browser import CLICK, REMOTE_STARTED, SHOW, Browser, Failure  # noqa: E402

bounds = load_probe("bounds")


class Host:
    """The host of a build with the stand-in (extra arguments) behind it."""

    def __init__(self, build, standin, settings, standin_args=()):
        self.dir = tempfile.mkdtemp(prefix="tessaro-shares-")
        app = subprocess.Popen([os.path.join(standin, "appserver", "tessaro-appserver"), "--port", "0",
                                "--idle-limit", "3600", *standin_args],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs = [app]
        app_port = int(wait_line(app, r"listening on 127\.0\.0\.1:(\d+)"))
        ini = os.path.join(self.dir, "host.ini")
        with open(ini, "w") as f:
            f.write(f"[TESSARO]\nPort=-1\nroot_dir={self.dir}/tessaro/\n")
            for k, v in settings.items():
                f.write(f"{k}={v}\n")
        host = subprocess.Popen([os.path.join(build, "host", "tessaro-host"), "--config", ini, "--appserver-port",
                                 str(app_port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                cwd=self.dir)
        self.procs.append(host)
        self.pid = host.pid
        self.port = int(wait_line(host, r"serving on port (\d+)"))
        self.lines = []
        for p in self.procs:
            threading.Thread(target=self._drain, args=(p,), daemon=True).start()

    def _drain(self, proc):
        for line in proc.stdout:
            if len(self.lines) < 20000:
                self.lines.append(line.rstrip())

    def rss_mb(self):
        return int(status_of(self.pid)["VmRSS"][0]) / 1024

    def logged(self, pattern):
        return sum(1 for line in self.lines if re.search(pattern, line))

    def stop(self):
        stop_all(self.procs)
        shutil.rmtree(self.dir, ignore_errors=True)


class Peak(threading.Thread):
    def __init__(self, host):
        super().__init__(daemon=True)
        self.host, self.mb, self.done = host, 0.0, threading.Event()
        self.start()

    def run(self):
        while not self.done.is_set():
            try:
                self.mb = max(self.mb, self.host.rss_mb())
            except (OSError, KeyError):
                return
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.join()
        return self.mb


def start_from(port, source, conn=None):
    """(status code, connection) of a JSON start from the source address, on
    conn (kept alive) or a new connection."""
    body = json.dumps({"action": "start", "sessions": []}).encode()
    for _ in range(2):
        if conn is None:
            conn = socket.socket()
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            conn.bind((source, 0))
            conn.settimeout(30)
            conn.connect(("127.0.0.1", port))
        try:
            conn.sendall(bounds.post_head("/start", body))
            data = b""
            while (code := bounds.json_answer(data)) is None:
                chunk = conn.recv(65536)
                if not chunk:
                    raise OSError("closed")
                data += chunk
            return code, conn
        except OSError:
            conn.close()
            conn = None
    return -1, None


def probe_lockout(build, standin, res, mode, wait):
    probe = f"1 lock-out ({mode})"
    settings = {"DisableWebSocket": 1} if mode == "JSON" else {}
    host = Host(build, standin, settings)
    try:
        print(f"(1) ten addresses fill the host, {mode} mode", flush=True)
        counts = {}

        def fill(i):
            source, conn, started = f"127.0.0.{2 + i}", None, 0
            while True:
                code, conn = start_from(host.port, source, conn)
                if code != 91:
                    break
                started += 1
            counts[source] = (started, code)
            if conn:
                conn.close()

        began = time.monotonic()
        workers = [threading.Thread(target=fill, args=(i,)) for i in range(10)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        filled = time.monotonic() - began
        res.add(probe, "sessions the ten started", str(sum(n for n, _ in counts.values())))
        res.add(probe, "seconds to fill", f"{filled:.1f}")
        res.add(probe, "their refusal", ", ".join(sorted({str(c) for _, c in counts.values()})))
        t = time.monotonic()
        code, conn = start_from(host.port, "127.0.0.50")
        res.add(probe, "a fresh address's start", f"{code} in {(time.monotonic() - t) * 1000:.0f} ms")
        if conn:
            conn.close()
        t = time.monotonic()
        while True:
            code, conn = start_from(host.port, "127.0.0.2")
            if conn:
                conn.close()
            waited = time.monotonic() - t
            if code == 91 or waited > wait:
                break
            time.sleep(1)
        res.add(probe, "one of the ten starts again after", f"{waited:.0f} s" if code == 91 else f"> {wait} s")
        res.add(probe, "host RSS", f"{host.rss_mb():.0f} MB")
    finally:
        host.stop()


def probe_handed(build, standin, res, clicks, mb):
    probe = "2 handed answers"
    host = Host(build, standin, {"DisableWebSocket": 1, "polling_timeout": 120, "session_timeout": 300},
                ["--bulky-bytes", str(mb << 20)])
    try:
        print(f"(2) a JSON session: {clicks} clicks of {mb} MiB answers, each polled on a connection never read",
              flush=True)
        base = host.rss_mb()
        b = Browser("h", host.port, "json")
        bounds.open_bulky_json(b)
        peak = Peak(host)
        poll = bounds.post_head("/response", json.dumps({"action": "polling", "session": b.session}).encode())
        held, refused = [], 0
        for _ in range(clicks):
            try:
                b.execute("send", {"comp": 3, "type": CLICK}, b.promise())
            except (Failure, OSError, KeyError, ValueError):
                refused += 1
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", host.port))
            s.sendall(poll)
            held.append(s)
            time.sleep(0.3)
        time.sleep(3)
        res.add(probe, "baseline RSS", f"{base:.0f} MB")
        res.add(probe, "peak RSS", f"{peak.stop():.0f} MB")
        res.add(probe, "clicks refused", str(refused))
        res.add(probe, "host log lines of the bound", str(host.logged(r"MaxQueuedBytesPerSession")))
        for s in held:
            s.close()
        time.sleep(5)
        res.add(probe, "RSS 5 s after the polls' connections closed", f"{host.rss_mb():.0f} MB")
    finally:
        host.stop()


def probe_pages(build, standin, res, pages, clicks):
    probe = "3 one client's sessions"
    host = Host(build, standin, {"session_timeout": 300}, ["--bulky-bytes", str(1 << 20)])
    try:
        print(f"(3) {pages} WebSocket sessions of one address, {clicks} clicks of 1 MiB each, none acknowledged",
              flush=True)
        base = host.rss_mb()
        browsers = []
        for i in range(pages):
            b = Browser(f"p{i}", host.port, "ws")
            b.ws_open([])
            b.ws.send(bounds.connect_frame(b.session, b.thread))
            b.ws_send(1, REMOTE_STARTED, bounds.bulky_fields())
            b.ws_until(lambda kind, promise, codes: any(code == SHOW for _, code in codes))
            browsers.append(b)
        peak = Peak(host)
        for b in browsers:
            for _ in range(clicks):
                b.ws_send(3, CLICK)
                time.sleep(0.02)
        time.sleep(5)
        res.add(probe, "baseline RSS", f"{base:.0f} MB")
        res.add(probe, "peak RSS", f"{peak.stop():.0f} MB")
        res.add(probe, "RSS 5 s after the last click", f"{host.rss_mb():.0f} MB")
        res.add(probe, "log lines MaxQueuedBytesPerSession / PerClient",
                f"{host.logged(r'MaxQueuedBytesPerSession')} / {host.logged(r'MaxQueuedBytesPerClient')}")
        for b in browsers:
            b.ws.close()
    finally:
        host.stop()


def main():
    a = builds_parser(__doc__)
    a.add_argument("--standin", help="the build whose stand-in serves every build (default: the first)")
    a.add_argument("--wait", type=int, default=300, help="seconds (1) waits for a start to be taken again")
    a.add_argument("--clicks", type=int, default=60)
    a.add_argument("--bulky-mb", type=int, default=8)
    a.add_argument("--pages", type=int, default=12)
    a.add_argument("--page-clicks", type=int, default=30)
    a.add_argument("--only", default="123", help="the probes to run, e.g. 13")
    args = a.parse_args()
    standin = os.path.abspath(args.standin or args.builds[0])
    results = []
    for build in args.builds:
        build = os.path.abspath(build)
        print(f"=== {build}", flush=True)
        res = bounds.Results()
        if "1" in args.only:
            for mode in ("WebSocket", "JSON"):
                probe_lockout(build, standin, res, mode, args.wait)
        if "2" in args.only:
            probe_handed(build, standin, res, args.clicks, args.bulky_mb)
        if "3" in args.only:
            probe_pages(build, standin, res, args.pages, args.page_clicks)
        results.append(res)
    print_summary(args.builds, results)


if __name__ == "__main__":
    main()
