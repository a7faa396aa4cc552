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
  (4) program places: --addresses source addresses (127.0.0.2 on), two
      WebSocket sessions each, start the stand-in's program "demo" (each
      login accepted) until the host refuses them, at the host's own
      descriptor limit, and --few-addresses at 1,024 descriptors (default
      MaxPrograms and MaxProgramsPerClient); then a browser from a fresh address starts
      one program: whether it runs and how long it took. Also the host's
      threads and RSS while full, and its log lines of the refusals.
  (5) one IPv6 /64: four of its addresses, named by a trusted proxy's
      X-Forwarded-For, two WebSocket sessions each, start "demo" until
      refused (default MaxProgramsPerClient): the programs they started.

  bench/shares/probe.py [--standin BUILD] BUILD_DIR [BUILD_DIR ...]

The stand-in of --standin (a build whose tessaro-appserver takes
--bulky-bytes; the first build by default) serves every build. The figures
are observed, never asserted.
"""
import json
import os
import re
import resource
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
from browser import CLICK, METHOD_CALL, REMOTE_STARTED, SHOW, Browser, Failure, Http, Out, decode_frame  # noqa: E402

bounds = load_probe("bounds")


class Host:
    """The host of a build with the stand-in (extra arguments) behind it."""

    def __init__(self, build, standin, settings, standin_args=(), descriptors=None):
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
        limit = (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))) if descriptors else None
        host = subprocess.Popen([os.path.join(build, "host", "tessaro-host"), "--config", ini, "--appserver-port",
                                 str(app_port)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                cwd=self.dir, preexec_fn=limit)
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


class HttpFrom(Http):
    """Http whose connections come from a source address of their own, and
    whose requests name forwarded (the trusted proxy's X-Forwarded-For) when given."""

    def __init__(self, port, source, forwarded=None):
        super().__init__(port)
        self.source, self.forwarded = source, forwarded

    def cookie_header(self):
        forwarded = f"X-Forwarded-For: {self.forwarded}\r\n" if self.forwarded else ""
        return super().cookie_header() + forwarded

    def connect(self):
        s = socket.socket()
        s.bind((self.source, 0))
        s.settimeout(60)
        s.connect(("127.0.0.1", self.port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s


def browser_from(port, source, name, forwarded=None):
    b = Browser(name, port, "ws")
    b.http = HttpFrom(port, source, forwarded)
    b.ws_open([])
    return b


DEMO_START = bytes(Out().u32(1).u32(0).text("demo").u32(0).u8(0).text("").text("").u32(0).u16(0)
                   .u32(800).u32(600).u32(0).b)


def run_demo(b, thread):
    """Connects and starts "demo" on the thread: True once its dialog shows,
    False when the browser is shown an error report instead."""
    b.thread = thread
    connect = Out().u8(2).u8(1).text(b.session).text(thread).text("ISO-8859-1").text("demo")
    connect.text("").text("").text("").u32(0).text("").text("").u32(0).text("").text("").u8(0)
    for v in (768, 1024, 700, 1000, 0):
        connect.u32(v)
    b.ws.send(bytes(connect.b))
    b.ws_send(1, REMOTE_STARTED, DEMO_START)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        payload = b.ws.frame()
        status, text, kind, got, ident, promise, codes = decode_frame(payload)
        if kind not in (1, 2):
            continue
        b.ws.send(bytes(Out().u8(2).u8(6).text(b.session).text(got).text(ident).b))
        if got != thread:
            continue
        if any(code == METHOD_CALL for _, code in codes):
            return False
        if any(code == SHOW for _, code in codes):
            return True
    raise Failure("no answer in time")


def probe_programs(build, standin, res, addresses, descriptors):
    probe = f"4 program places ({descriptors or 'own'} descriptors)"
    host = Host(build, standin, {"session_timeout": 600, "polling_timeout": 600}, descriptors=descriptors)
    try:
        print(f"(4) {addresses} addresses start programs until refused, "
              f"{descriptors or 'the host own'} descriptors", flush=True)
        started, refused_after, browsers, lock = {}, [], [], threading.Lock()

        def fill(source, half):
            n = 0
            try:
                b = browser_from(host.port, source, f"{source}-{half}")
                with lock:
                    browsers.append(b)
                while n < 32 and run_demo(b, f"t{n}"):
                    n += 1
            except (Failure, OSError) as e:
                with lock:
                    refused_after.append(f"{source}: {e}")
            with lock:
                started[(source, half)] = n

        began = time.monotonic()
        workers = [threading.Thread(target=fill, args=(f"127.0.0.{2 + i}", h)) for i in range(addresses) for h in (0, 1)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        filled = time.monotonic() - began
        per_address = {}
        for (source, _), n in started.items():
            per_address[source] = per_address.get(source, 0) + n
        res.add(probe, "programs the addresses started", str(sum(per_address.values())))
        res.add(probe, "seconds to fill", f"{filled:.1f}")
        res.add(probe, "addresses refused before 64", str(sum(1 for n in per_address.values() if n < 64)))
        st = status_of(host.pid)
        res.add(probe, "host threads / RSS while full", f"{st['Threads'][0]} / {int(st['VmRSS'][0]) / 1024:.0f} MB")
        if refused_after:
            res.add(probe, "browsers that failed", str(len(refused_after)))
        t = time.monotonic()
        try:
            fresh = browser_from(host.port, "127.0.0.250", "fresh")
            ran = run_demo(fresh, "t0")
            res.add(probe, "a fresh address's program", f"{'runs' if ran else 'refused'} "
                    f"after {(time.monotonic() - t) * 1000:.0f} ms")
            fresh.ws.close()
        except (Failure, OSError) as e:
            res.add(probe, "a fresh address's program", f"failed: {e}")
        res.add(probe, "log lines Program not started (host / client)",
                f"{host.logged(r'Program not started.*MaxPrograms[)]')} / "
                f"{host.logged(r'Program not started.*MaxProgramsPerClient')}")
        for b in browsers:
            b.ws.close()
    finally:
        host.stop()


def probe_slash64(build, standin, res, count):
    probe = "5 one IPv6 /64"
    host = Host(build, standin, {"session_timeout": 600, "TrustedProxies": "127.0.0.1"})
    try:
        print(f"(5) {count} addresses of one IPv6 /64 (behind a trusted proxy) start programs until refused",
              flush=True)
        started, browsers, lock = [], [], threading.Lock()

        def fill(address, half):
            n = 0
            try:
                b = browser_from(host.port, "127.0.0.1", f"{address}-{half}", address)
                with lock:
                    browsers.append(b)
                while n < 32 and run_demo(b, f"t{n}"):
                    n += 1
            except (Failure, OSError):
                pass
            with lock:
                started.append(n)

        workers = [threading.Thread(target=fill, args=(f"2001:db8:5:5::{i + 1:x}", h)) for i in range(count)
                   for h in (0, 1)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        res.add(probe, f"programs {count} addresses of the /64 started", str(sum(started)))
        res.add(probe, "log lines Program not started (client)",
                str(host.logged(r"Program not started.*MaxProgramsPerClient")))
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
    a.add_argument("--addresses", type=int, default=80, help="source addresses of (4)")
    a.add_argument("--few-addresses", type=int, default=5, help="source addresses of (4) at 1,024 descriptors")
    a.add_argument("--only", default="123", help="the probes to run, e.g. 13 (4 and 5 on request)")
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
        if "4" in args.only:
            probe_programs(build, standin, res, args.addresses, None)
            probe_programs(build, standin, res, args.few_addresses, 1024)
        if "5" in args.only:
            probe_slash64(build, standin, res, 4)
        results.append(res)
    print_summary(args.builds, results)


if __name__ == "__main__":
    main()
