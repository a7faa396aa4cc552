#!/usr/bin/env python3
"""What small sends of one client cost a host, over real sockets, against the
host (and, for the fonts, the application-server stand-in) of each build.

  gzip    POSTs to /request whose body is a gzip member of --inflated bytes
          (a JSON command padded with blanks; a few KB on the wire), each on
          its own connection, --requests of them from --clients clients at
          once: the status, the host's CPU per request and the cores it kept
          busy; the same for a plain body of the same size on the wire;
  fields  GETs of / whose head holds --fields distinct field names (about
          6 bytes a line), and POSTs of a static file with a urlencoded form
          of --form-bytes (distinct names): the status and the host's CPU per
          request;
  fonts   one JSON-mode browser runs the stand-in's program and sends the
          front-end's font-width call (33700) with 200 new font names of 256
          widths each, as fast as answered, for --seconds: the host's RSS
          growth; then the browser goes away, the sweep ends the session and
          its program, and the RSS is read again; then a second browser does
          the same.

  bench/costs/probe.py [--probes gzip,fields,fonts] [options] BUILD_DIR [BUILD_DIR ...]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import gzip
import json
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scaleout"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402
from browser import Browser, Failure, Http  # noqa: E402

CACHE_FONT_PIX_SIZES = 33700
SRVMETHODCALL = 0x842A


class Results:
    def __init__(self):
        self.rows = []

    def add(self, probe, what, value):
        self.rows.append((probe, what, value))
        print(f"  {probe:7} {what}: {value}", flush=True)


def exchange(port, data, timeout=30):
    """The status of the answer to data on a new connection (0: none)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        got = probe_host.read_until(s)
        line = got.split(b"\r\n", 1)[0].split()
        return int(line[1]) if len(line) > 1 and line[1].isdigit() else 0
    finally:
        s.close()


def lone_host(build, prefix):
    return probe_host.LoneHost(os.path.join(build, "host", "tessaro-host"),
                               os.path.join(build, "tessaro", "lib", "tessaro.so"), prefix=prefix)


def cost(pid, requests, clients, send):
    """(statuses seen, host CPU ms per request, cores kept busy) of requests sends spread over clients threads."""
    statuses, lock = {}, threading.Lock()
    share = [requests // clients + (1 if i < requests % clients else 0) for i in range(clients)]

    def client(n):
        for _ in range(n):
            try:
                st = send()
            except OSError:
                st = "error"
            with lock:
                statuses[st] = statuses.get(st, 0) + 1

    cpu0, t0 = probe_host.cpu_seconds(pid), time.monotonic()
    threads = [threading.Thread(target=client, args=(n,)) for n in share]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu, wall = probe_host.cpu_seconds(pid) - cpu0, time.monotonic() - t0
    return statuses, 1000 * cpu / requests, cpu / wall


def gzip_probe(build, a, res):
    host = lone_host(build, "costs-gzip-")
    doc = b'{"action":"polling","session":"x"' + b" " * max(0, a.inflated - 35) + b"}"
    packed = gzip.compress(doc, 9)
    plain = b'{"action":"polling","session":"x"' + b" " * max(0, len(packed) - 35) + b"}"
    res.add("gzip", "body on the wire, inflated", f"{len(packed)} B, {len(doc)} B")

    def post(body, extra):
        return (f"POST /request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain;charset=UTF-8\r\n{extra}"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode() + body

    def probe():
        for name, data in (("gzip", post(packed, "Content-Encoding: gzip\r\n")), ("plain", post(plain, ""))):
            statuses, ms, cores = cost(host.proc.pid, a.requests, a.clients, lambda: exchange(host.port, data))
            res.add("gzip", f"{name}: statuses", statuses)
            res.add("gzip", f"{name}: host CPU per request (ms)", f"{ms:.3f}")
            res.add("gzip", f"{name}: cores busy ({a.clients} clients)", f"{cores:.2f}")

    probe_host.run_then_stop(host, res, "gzip", probe, (OSError, Failure))


def fields_probe(build, a, res):
    host = lone_host(build, "costs-fields-")
    digits = "0123456789abcdefghijklmnopqrstuvwxyz"
    names = "".join(f"{digits[i // 1296 % 36]}{digits[i // 36 % 36]}{digits[i % 36]}:\r\n" for i in range(a.fields))
    many = f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n{names}Connection: close\r\n\r\n".encode()
    few = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
    res.add("fields", "head bytes", len(many))

    form, i = [], 0
    while sum(len(x) + 1 for x in form) < a.form_bytes - 16:
        form.append(f"n{i}=")
        i += 1
    form = "&".join(form).encode()
    posted = (f"POST /settings.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded"
              f"\r\nContent-Length: {len(form)}\r\nConnection: close\r\n\r\n").encode() + form

    def probe():
        for name, data, n in ((f"{a.fields} names", many, a.requests), ("2 names", few, a.requests),
                              (f"form of {i} names, {len(form)} B", posted, a.form_requests)):
            statuses, ms, _ = cost(host.proc.pid, n, 1, lambda: exchange(host.port, data, 300))
            res.add("fields", f"{name}: statuses", statuses)
            res.add("fields", f"{name}: host CPU per request (ms)", f"{ms:.3f}")

    probe_host.run_then_stop(host, res, "fields", probe, (OSError, Failure))


class GatewayHost:
    """The host of a build with the stand-in of the same build behind it; JSON
    mode, sessions swept 5 s after their last request."""

    def __init__(self, build):
        build = os.path.abspath(build)
        self.dir = probe_host.tempfile.mkdtemp(prefix="costs-fonts-")
        self.procs = []
        app = subprocess.Popen([os.path.join(build, "appserver", "tessaro-appserver"), "--port", "0",
                                "--idle-limit", "3600"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(app)
        app_port = probe_host.wait_line(app, r"listening on 127\.0\.0\.1:(\d+)")
        threading.Thread(target=self.drain, args=(app,), daemon=True).start()
        self.port = probe_host.free_port()
        ini = os.path.join(self.dir, "host.ini")
        with open(ini, "w") as f:
            f.write(f"[TESSARO]\nPort={self.port}\nroot_dir={self.dir}/web/\nDisableWebSocket=1\n"
                    "polling_timeout=3\nsession_timeout=5\ngarbage_timeout=1\n")
        host = subprocess.Popen([os.path.join(build, "host", "tessaro-host"), "--config", ini, "--appserver-port",
                                 app_port, "--module", os.path.join(build, "tessaro", "lib", "tessaro.so")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(host)
        self.pid = host.pid
        threading.Thread(target=self.drain, args=(host,), daemon=True).start()
        probe_host.wait_accepting(self.port)

    @staticmethod
    def drain(proc):
        stream = proc.stdout.buffer if hasattr(proc.stdout, "buffer") else proc.stdout
        while stream.read(1 << 16):
            pass

    def stop(self):
        probe_host.stop_all(self.procs)
        probe_host.shutil.rmtree(self.dir, ignore_errors=True)


def font_call(first, count):
    texts = [json.dumps({"aSizes": [(first + i + k) % 200 + 1 for k in range(256)], "cFontName": f"Font {first + i}",
                         "nSize": 11, "lBold": False}) for i in range(count)]
    return {"comp": 1, "type": SRVMETHODCALL, "methodID": CACHE_FONT_PIX_SIZES,
            "params": [{"type": "C", "value": t} for t in ["px"] + texts]}


def fonts_probe(build, a, res):
    host = GatewayHost(build)

    def one_browser(n):
        b = Browser(f"fonts{n}", host.port, "json")
        status, settings = b.http.request("GET", "/settings.json")
        b.obfuscate = json.loads(settings).get("obfuscateJSON", True) if status == 200 else True
        b.open()
        b.start_program()
        threads = probe_host.figures(host.pid)["threads"]
        rss0 = probe_host.figures(host.pid)["rss"]
        sent, deadline = 0, time.monotonic() + a.seconds
        while time.monotonic() < deadline:
            # No promise: the call has no answer, nothing waits for a poll.
            b.execute("send", font_call(n * 10_000_000 + sent * 200, 200))
            sent += 1
        grown = probe_host.figures(host.pid)["rss"]
        res.add("fonts", f"browser {n}: calls of 200 names in {a.seconds} s", sent)
        res.add("fonts", f"browser {n}: RSS growth while it sends (MB)", f"{grown - rss0:.1f}")
        # Gone: the sweep ends the session (5 s idle) and its program; its
        # thread goes, though a worker may come for the heap's release.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and probe_host.figures(host.pid)["threads"] >= threads:
            time.sleep(0.5)
        time.sleep(5)
        after = probe_host.figures(host.pid)
        res.add("fonts", f"browser {n}: host threads while it ran, 5 s after the sweep", f"{threads}, {after['threads']}")
        res.add("fonts", f"browser {n}: RSS kept after the sweep, over its start (MB)", f"{after['rss'] - rss0:.1f}")
        return after["rss"]

    def probe():
        base = probe_host.figures(host.pid)["rss"]
        res.add("fonts", "host RSS at the start (MB)", f"{base:.1f}")
        one_browser(1)
        last = one_browser(2)
        res.add("fonts", "RSS after both, over the start (MB)", f"{last - base:.1f}")

    probe_host.run_then_stop(host, res, "fonts", probe, (OSError, Failure, ValueError, KeyError))


def main():
    p = probe_host.builds_parser(__doc__)
    p.add_argument("--probes", default="gzip,fields,fonts")
    p.add_argument("--requests", type=int, default=200)
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--inflated", type=int, default=4 << 20, help="bytes of the inflated gzip body")
    p.add_argument("--fields", type=int, default=13000)
    p.add_argument("--form-bytes", type=int, default=1 << 20, help="size of the urlencoded form of the fields probe")
    p.add_argument("--form-requests", type=int, default=3)
    p.add_argument("--seconds", type=float, default=60)
    a = p.parse_args()
    probes = {"gzip": gzip_probe, "fields": fields_probe, "fonts": fonts_probe}
    results = []
    for build in a.builds:
        print(f"=== {build}", flush=True)
        res = Results()
        for name in a.probes.split(","):
            probes[name](build, a, res)
        results.append(res)
    probe_host.print_summary(a.builds, results)


if __name__ == "__main__":
    main()
