#!/usr/bin/env python3
"""What one browser's faulty messages make a host write to its log and console,
measured over real sockets against the host and the application-server
stand-in of a build.

Each probe makes --sends JSON-mode sends (one connection each) whose client
text is --size characters long, and counts the bytes the host added to
"tessaro.log" and to its standard output, and the seconds the sends took:

  fields  sends without a program whose "comp" and "type" are long texts
          instead of numbers (the required-field check of the message);
  iconv   with the stand-in's program running: a browser method call whose
          text parameter does not fit the program's code page (ISO-8859-1);
  font    with the program running: the font-width method call (33700) with
          a font text that is not JSON.

  bench/logs/probe.py [--sends N] [--size N] [--probes fields,iconv,font] [--show BYTES] [--clients N]
                      BUILD_DIR [BUILD_DIR ...]

With --clients the sends name that many clients in turn (X-Forwarded-For), each
on its own connection: what distinct clients can make the host write.

The host executable is copied into a fresh folder per run, so its log is
written there and not into the build. The figures are observed, never
asserted: the exit status is 0 unless a host could not be started.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scaleout"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import cpu_seconds, stop_all, wait_line  # noqa: E402
from browser import Http, SHOW  # noqa: E402

SRVMETHODCALL, REMOTE_STARTED = 0x842A, 0x823E
CACHE_FONT_PIX_SIZES = 33700
ACCEPTED = 92


class Host:
    def __init__(self, build):
        build = os.path.abspath(build)
        self.dir = tempfile.mkdtemp(prefix="tessaro-logs-")
        self.procs = []
        app = subprocess.Popen([os.path.join(build, "appserver", "tessaro-appserver"), "--port", "0",
                                "--idle-limit", "3600"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(app)
        app_port = wait_line(app, r"listening on 127\.0\.0\.1:(\d+)")
        threading.Thread(target=self._drain, args=(app, None), daemon=True).start()
        ini = os.path.join(self.dir, "host.ini")
        with open(ini, "w") as f:
            # Short polls: the wait for the program's first dialog stays short.
            f.write(f"[TESSARO]\nPort=-1\nroot_dir={self.dir}/tessaro/\nDisableWebSocket=1\nobfuscate_protocol=0\n"
                    "polling_timeout=5\n")
        exe = os.path.join(self.dir, "tessaro-host")
        shutil.copy(os.path.join(build, "host", "tessaro-host"), exe)
        module = os.path.join(build, "tessaro", "lib", "tessaro.so")
        host = subprocess.Popen([exe, "--config", ini, "--appserver-port", app_port, "--module", module],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.dir)
        self.procs.append(host)
        self.pid = host.pid
        self.port = int(wait_line(host, r"serving on port (\d+)"))
        self.console = 0
        self.console_lock = threading.Lock()
        threading.Thread(target=self._drain, args=(host, self), daemon=True).start()
        self.log = os.path.join(self.dir, "tessaro.log")
        Http(self.port).request("GET", "/settings.json")
        time.sleep(0.5)

    @staticmethod
    def _drain(proc, counter):
        stream = proc.stdout.buffer if hasattr(proc.stdout, "buffer") else proc.stdout
        while True:
            chunk = stream.read1(1 << 16) if hasattr(stream, "read1") else stream.read(1 << 16)
            if not chunk:
                break
            if counter is not None:
                with counter.console_lock:
                    counter.console += len(chunk)

    def written(self):
        """(bytes in tessaro.log, bytes on the console so far)."""
        with self.console_lock:
            console = self.console
        return (os.path.getsize(self.log) if os.path.exists(self.log) else 0), console

    def stop(self):
        stop_all(self.procs)
        shutil.rmtree(self.dir, ignore_errors=True)


class Forwarded(Http):
    """Requests that name the client in "X-Forwarded-For", one name each when
    given several: as many clients as names."""

    def __init__(self, port, names):
        super().__init__(port)
        self.names, self.next = names, 0

    def cookie_header(self):
        if not self.names:
            return ""
        name = self.names[self.next % len(self.names)]
        self.next += 1
        return f"X-Forwarded-For: {name}\r\n"


class Browser:
    def __init__(self, host, clients=1):
        self.http = Forwarded(host.port, [f"10.0.{i // 250}.{i % 250 + 1}" for i in range(clients)] if clients > 1
                              else [])
        doc = self.post("/start", {"action": "start", "sessions": []})
        self.session = doc.get("session", "")
        self.thread = "T1"
        self.promises = 0

    def post(self, path, doc, timeout=60):
        status, body = self.http.request("POST", path, json.dumps(doc).encode(), timeout)
        try:
            return json.loads(body)
        except ValueError:
            return {"status": {"code": status}}

    def execute(self, event, message, promise=None):
        doc = {"action": "execute", "event": event, "session": self.session, "thread": self.thread,
               "message": message}
        if promise:
            doc["promise"] = promise
        return self.post("/request", doc).get("status", {}).get("code")

    def send(self, message):
        self.promises += 1
        return self.execute("send", message, f"p{self.promises}")

    def start_program(self):
        self.execute("connect", {"charset": "ISO-8859-1", "program": "demo", "environment": "",
                                 "communication": "", "serverAddress": "", "serverPort": 0, "username": "",
                                 "hostname": "", "agentPort": 0, "site": "", "endpointAddress": "",
                                 "endpointBroker": False, "screenHeight": 768, "screenWidth": 1024,
                                 "viewportHeight": 700, "viewportWidth": 1000, "scrollbarSize": 0})
        self.send({"comp": 1, "type": REMOTE_STARTED, "rtype": 1, "prog": "demo", "env": "", "sResW": 1024,
                   "sResH": 768})
        # The program's first dialog shows: it runs.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                doc = self.post("/response", {"action": "polling", "session": self.session}, timeout=20)
            except OSError:
                continue
            for m in doc.get("message") or []:
                if isinstance(m, dict) and m.get("type") == SHOW:
                    return True
        return False


def method_call(method, *texts):
    return {"comp": 1, "type": SRVMETHODCALL, "methodID": method,
            "params": [{"type": "C", "value": t} for t in texts]}


def messages(kind, size):
    if kind == "fields":
        return {"comp": "c" * size, "type": "t" * size}
    if kind == "iconv":
        # Three UTF-8 bytes each, none of them in ISO-8859-1.
        return method_call(CACHE_FONT_PIX_SIZES, "\u20ac" * (size // 3))
    return method_call(CACHE_FONT_PIX_SIZES, "px", "{" + "x" * (size - 1))


def run(build, kind, sends, size, show=0, clients=1):
    host = Host(build)
    try:
        b = Browser(host, clients)
        if kind != "fields" and not b.start_program():
            return {"error": "the program did not start"}
        message = messages(kind, size)
        log0, out0 = host.written()
        cpu0 = cpu_seconds(host.pid)
        codes = {}
        t0 = time.monotonic()
        for _ in range(sends):
            code = b.send(message)
            codes[code] = codes.get(code, 0) + 1
        elapsed = time.monotonic() - t0
        # The last lines reach the log before the answer; the console's pipe may lag.
        time.sleep(0.5)
        log1, out1 = host.written()
        shown = b""
        if show and os.path.exists(host.log):
            with open(host.log, "rb") as f:
                f.seek(log0)
                shown = f.read(show)
        return {"shown": shown, "log": log1 - log0, "console": out1 - out0, "seconds": elapsed,
                "cpu": cpu_seconds(host.pid) - cpu0, "codes": codes}
    finally:
        host.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sends", type=int, default=300)
    p.add_argument("--size", type=int, default=70000)
    p.add_argument("--probes", default="fields,iconv,font")
    p.add_argument("--show", type=int, default=0, help="print this many bytes of what the log gained")
    p.add_argument("--clients", type=int, default=1, help="sends spread over this many forwarded client addresses")
    p.add_argument("builds", nargs="+")
    a = p.parse_args()
    for kind in a.probes.split(","):
        for build in a.builds:
            r = run(build, kind, a.sends, a.size, a.show, a.clients)
            if "error" in r:
                print(f"{kind:6} {build}: {r['error']}", flush=True)
                continue
            print(f"{kind:6} {build}: {a.sends} sends of {a.size} chars from {a.clients} client(s): tessaro.log +{r['log'] / 1e6:.2f} MB "
                  f"({r['log']} B), console +{r['console'] / 1e6:.2f} MB ({r['console']} B), "
                  f"{r['seconds']:.2f} s, host CPU {r['cpu']:.2f} s, answers {r['codes']}", flush=True)
            if r["shown"]:
                print(r["shown"].decode("utf-8", "replace"), flush=True)


if __name__ == "__main__":
    main()
