#!/usr/bin/env python3
"""What an anonymous browser can make a gateway host hold, measured over real
sockets against the host and the application-server stand-in of a build.

For each probe the host's RSS, threads and open descriptors (from /proc) are
printed at its baseline, under its load, and after the load ended and the
host's sweep closed the sessions (short "session_timeout" and
"garbage_timeout"; the wait for the counts to settle is bounded).

  (3) one WebSocket sends --connects program connects as fast as it can: the
      threads and stand-in sockets the host holds, and the connects refused;
  (6) --polls JSON polls of one session, each on its own connection and each
      replacing the one before: how many are still unanswered (held) after
      10 s; then how long a lone poll waits for its 94 with polling_timeout 30 and 5;
  (7) a start naming a live session id followed by NUL and text: attached or
      not (binary and JSON form); a connect whose serverPort is the stand-in's
      port + 65536: reached the stand-in or refused;
  (8) a start with 65 session ids, a command of an unknown action, and an
      unmasked frame: what the client gets within 5 s;
  (9) a browser that reads its WebSocket but never acknowledges, and one in
      JSON mode that never polls, while the stand-in's program "bulky"
      answers each click with 16 KB (a click every --click-gap ms for
      --click-seconds): the host's RSS while the browser stays connected, the
      error reports it read, and the host's log line of the bound. The
      stand-in of --standin (a build that has "bulky") serves every build.

  bench/bounds/probe.py BUILD_DIR [BUILD_DIR ...]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted: the exit
status is 0 unless a host could not be started.
"""
import json
import os
import re
import selectors
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scaleout"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import builds_parser, probe_builds, run_then_stop, stop_all, wait_line  # noqa: E402
from browser import (CLICK, METHOD_CALL, REMOTE_STARTED, SHOW, Browser, Failure, Http, In, Out,  # noqa: E402
                     WebSocket, read_head, skip_fields)

# The sweep runs every second over sessions idle for 3: a closed browser's
# session (and its programs) ends within seconds.
WS_SETTINGS = {"session_timeout": 3, "garbage_timeout": 1}
# JSON polls: a session with a waiting poll must outlive the 10 s watch, and
# polling_timeout must stay below session_timeout (it is lowered to it). A
# poll's 94 is timed above and below the 20 s of the acknowledgement check.
JSON_SETTINGS = {"DisableWebSocket": 1, "polling_timeout": 30, "session_timeout": 40, "garbage_timeout": 1}
JSON_SHORT = {"DisableWebSocket": 1, "polling_timeout": 5, "session_timeout": 15, "garbage_timeout": 1}
SETTLE_LIMIT = 90.0  # seconds the counts may take to come back after a load
# Probe 9: sessions busy with clicks are never idle; acknowledgements stay on.
QUEUE_WS = {"session_timeout": 60, "garbage_timeout": 1}
QUEUE_JSON = {"DisableWebSocket": 1, "polling_timeout": 30, "session_timeout": 60, "garbage_timeout": 1}


# ---- the host process, seen from /proc ---------------------------------------------

def socket_ports(pid):
    """{inode: (local port, remote port)} of the TCP sockets in pid's namespace."""
    ports = {}
    for name in ("tcp", "tcp6"):
        try:
            with open(f"/proc/{pid}/net/{name}") as f:
                next(f)
                for line in f:
                    p = line.split()
                    ports[p[9]] = (int(p[1].rsplit(":", 1)[1], 16), int(p[2].rsplit(":", 1)[1], 16))
        except OSError:
            pass
    return ports


def fd_targets(pid):
    out = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except OSError:
            pass
    return out


# System calls a thread may wait in (x86-64 numbers): threads inherit the
# name of the thread that made them, so the call tells them apart better.
WAITS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 45: "recvfrom", 202: "futex", 230: "clock_nanosleep",
         232: "epoll_wait", 271: "ppoll", 281: "epoll_pwait"}


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                call = f.read().split()[0]
            wait = WAITS.get(int(call), f"syscall {call}") if call.lstrip("-").isdigit() else call
            names.append(f"{name} in {wait}")
        except (OSError, IndexError):
            pass
    return names


class Sample:
    def __init__(self, pid, app_port):
        with open(f"/proc/{pid}/status") as f:
            self.rss_kb = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
        self.threads = len(os.listdir(f"/proc/{pid}/task"))
        self.targets = fd_targets(pid)
        self.fds = len(self.targets)
        ports = socket_ports(pid)
        self.app_sockets = sum(1 for t in self.targets if t.startswith("socket:[")
                               and ports.get(t[8:-1], (0, 0))[1] == app_port)

    def __str__(self):
        return (f"RSS {self.rss_kb / 1024:7.1f} MB  threads {self.threads:5d}  fds {self.fds:5d}  "
                f"stand-in sockets {self.app_sockets:5d}")


def describe(pid, app_port, host_port, targets):
    """The descriptors of a list, by kind: sockets by their ports, files by path."""
    ports = socket_ports(pid)
    kinds = {}
    for t in targets:
        if t.startswith("socket:["):
            local, remote = ports.get(t[8:-1], (None, None))
            if local is None:
                kind = "socket (not TCP)"
            elif remote == app_port:
                kind = "socket to the stand-in"
            elif local == host_port and remote != 0:
                kind = "socket from a browser"
            elif remote == 0:
                kind = f"listening socket :{local}"
            else:
                kind = f"socket :{local} -> :{remote}"
        else:
            kind = re.sub(r"\d+", "N", t) if t.startswith(("anon_inode", "pipe:")) else t
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{n} x {k}" for k, n in sorted(kinds.items(), key=lambda x: -x[1]))


def counted(items):
    out = {}
    for i in items:
        out[i] = out.get(i, 0) + 1
    return out


def difference(before, after):
    """What after holds more of than before, as {item: count}."""
    a, b = counted(after), counted(before)
    return {k: n - b.get(k, 0) for k, n in a.items() if n > b.get(k, 0)}


class Host:
    def __init__(self, build, settings, label, standin=None):
        self.build, self.label = os.path.abspath(build), label
        build = self.build
        self.dir = tempfile.mkdtemp(prefix="tessaro-bounds-")
        self.procs = []
        app = subprocess.Popen([os.path.join(standin or build, "appserver", "tessaro-appserver"), "--port", "0",
                                "--idle-limit", "3600"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
        self.procs.append(app)
        self.app_port = int(wait_line(app, r"listening on 127\.0\.0\.1:(\d+)"))
        ini = os.path.join(self.dir, "host.ini")
        with open(ini, "w") as f:
            f.write(f"[TESSARO]\nPort=-1\nroot_dir={self.dir}/tessaro/\n")
            for k, v in settings.items():
                f.write(f"{k}={v}\n")
        exe = os.path.join(build, "host", "tessaro-host")
        command = [exe, "--config", ini, "--appserver-port", str(self.app_port)]
        # Earlier hosts took the folder to run in as an argument; later ones
        # run in the folder of their web root.
        with open(exe, "rb") as f:
            if b"--workdir" in f.read():
                command += ["--workdir", self.dir]
        host = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.dir)
        self.procs.append(host)
        self.pid = host.pid
        self.port = int(wait_line(host, r"serving on port (\d+)"))
        # Both pipes are drained so that neither process blocks on its output.
        self.lines = {"stand-in": [], "host": []}
        for name, p in (("stand-in", app), ("host", host)):
            threading.Thread(target=self._drain, args=(p, self.lines[name]), daemon=True).start()
        # The front-end is unpacked and the worker pool up before any baseline.
        Http(self.port).request("GET", "/settings.json")
        time.sleep(0.5)

    @staticmethod
    def _drain(proc, keep):
        for line in proc.stdout:
            if len(keep) < 10000:
                keep.append(line.rstrip())

    def sample(self):
        return Sample(self.pid, self.app_port)

    def settle(self, base, least=0.0):
        """Waits (bounded) until threads and descriptors are back at the
        baseline, or stay the same for 5 s once least seconds have passed."""
        start = time.monotonic()
        last, same_since = None, time.monotonic()
        while True:
            s = self.sample()
            waited = time.monotonic() - start
            if s.threads <= base.threads and s.fds <= base.fds:
                return s, waited
            key = (s.threads, s.fds)
            if key != last:
                last, same_since = key, time.monotonic()
            if waited >= least and time.monotonic() - same_since >= 5:
                return s, waited
            if waited >= SETTLE_LIMIT:
                return s, waited
            time.sleep(0.25)

    def log_tail(self, pattern):
        return [line for line in self.lines["host"] if re.search(pattern, line)]

    def stop(self):
        stop_all(self.procs)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---- the browser's WebSocket, with what a hostile one does --------------------------

class Socket(WebSocket):
    def __init__(self, port):
        super().__init__(Http(port))
        self.lock = threading.Lock()

    def send(self, payload, opcode=0x2):
        with self.lock:
            super().send(payload, opcode)

    def send_unmasked(self, payload, opcode=0x2):
        n = len(payload)
        head = bytes([0x80 | opcode]) + (bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n))
        with self.lock:
            self.sock.sendall(head + payload)

    def next(self, timeout):
        """(opcode, payload) of the next frame; None when none came within
        timeout; ("eof", b"") when the server closed without a close frame."""
        deadline = time.monotonic() + timeout
        while len(self.buf) < 2 or len(self.buf) < self._size():
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            except OSError:
                return "eof", b""
            if not chunk:
                return "eof", b""
            self.buf += chunk
        return self._take()

    def answer(self, timeout=5.0):
        """What the client gets: 'status N "text"', 'close N', 'closed' or 'nothing'."""
        deadline = time.monotonic() + timeout
        while True:
            f = self.next(max(0.0, deadline - time.monotonic()))
            if f is None:
                return f"nothing within {timeout:.0f} s"
            op, payload = f
            if op == "eof":
                return "connection closed without a close frame"
            if op == 0x8:
                code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                return f"close {code} {payload[2:].decode('utf-8', 'replace')!r}"
            if op == 0x2:
                r = In(payload)
                status, text = r.i16(), r.text()
                return f"status {status} {text!r}"

    def start(self, sessions=()):
        o = Out().u8(1).u32(len(sessions))
        for s in sessions:
            o.text(s)
        self.send(bytes(o.b))
        f = self.next(10)
        if f is None or f[0] != 0x2:
            raise Failure(f"start not answered: {f}")
        r = In(f[1])
        status, text = r.i16(), r.text()
        m = re.search(r"'([0-9a-f]+)'", text)
        return status, (m.group(1) if m else "")

    def attach(self, session):
        self.send(bytes(Out().u8(4).text(session).b))

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def connect_frame(session, thread, port=0):
    o = Out().u8(2).u8(1).text(session).text(thread).text("ISO-8859-1").text("demo")
    o.text("").text("").text("").u32(port).text("").text("").u32(0).text("").text("").u8(0)
    for v in (768, 1024, 700, 1000, 0):
        o.u32(v)
    return bytes(o.b)


def response_calls(payload):
    """(thread, id, [(code, first text)]) of a response frame of kind 1; None otherwise."""
    r = In(payload)
    try:
        r.i16(), r.text()
        if r.u8() != 1:
            return None
        thread, ident = r.text(), r.text()
        calls = []
        for _ in range(r.u32()):
            code, _comp = r.u16(), r.u16()
            if code == METHOD_CALL:
                r.u32()
                first = ""
                for i in range(r.u32()):
                    t = r.u8()
                    if t in b"CID":
                        v = r.text()
                        first = first or (v if i == 0 else "")
                    elif t == ord("L"):
                        r.take(1)
                    elif t == ord("N"):
                        r.take(8)
                calls.append((code, first))
            else:
                calls.append((code, ""))
                if not skip_fields(r, code):
                    break
        return thread, ident, calls
    except Failure:
        return None


def release(ws, session, thread, ident):
    ws.send(bytes(Out().u8(2).u8(6).text(session).text(thread).text(ident).b))


def read_responses(ws, session, done, on_calls, on_frame=None):
    """Reads the session's frames until done or the end: each response is
    acknowledged and its (thread, calls) handed to on_calls; on_frame() is
    called for every binary frame."""
    while not done.is_set():
        f = ws.next(0.2)
        if f is None:
            continue
        if f[0] == "eof":
            return
        if f[0] != 0x2:
            continue
        if on_frame:
            on_frame()
        got = response_calls(f[1])
        if got is None:
            continue
        thread, ident, calls = got
        release(ws, session, thread, ident)
        on_calls(thread, calls)


# ---- the probes -------------------------------------------------------------------

class Results:
    def __init__(self):
        self.rows = []  # (probe, what, value)

    def add(self, probe, what, value):
        self.rows.append((probe, what, value))
        print(f"  {what}: {value}", flush=True)


def report_state(host, res, probe, base, load, label_load="under load"):
    res.add(probe, "baseline", str(base))
    res.add(probe, label_load, str(load))


def after_load(host, res, probe, base, least):
    after, waited = host.settle(base, least)
    res.add(probe, "after the load", f"{after}  (waited {waited:.0f} s)")
    back = after.threads <= base.threads and after.fds <= base.fds
    rss = (after.rss_kb - base.rss_kb) / 1024
    res.add(probe, "back at baseline", f"threads {after.threads - base.threads:+d}, fds {after.fds - base.fds:+d}, "
            f"RSS {rss:+.1f} MB ({100 * rss * 1024 / base.rss_kb:+.0f}%)" + ("" if back else "  NOT BACK"))
    if not back:
        more_threads = difference(base_threads.get(probe, []), thread_names(host.pid))
        res.add(probe, "threads more than at baseline",
                ", ".join(f"{n} x {k}" for k, n in sorted(more_threads.items(), key=lambda x: -x[1])) or "-")
        extra = []
        for k, n in difference(base.targets, after.targets).items():
            extra += [k] * n
        res.add(probe, "descriptors more than at baseline", describe(host.pid, host.app_port, host.port, extra) or "-")
    return after


base_threads = {}


def baseline(host, probe):
    base_threads[probe] = thread_names(host.pid)
    return host.sample()


def probe_programs(host, res, connects):
    probe = "3 programs"
    print(f"(3) one WebSocket, {connects} program connects", flush=True)
    base = baseline(host, probe)
    ws = Socket(host.port)
    _, session = ws.start()
    ws.attach(session)
    refused, errors, texts = [0], [0], {}
    peak = {"threads": 0, "app": 0}
    done = threading.Event()

    def count(_thread, calls):
        for code, text in calls:
            if code != METHOD_CALL:
                continue
            if "Too many programs" in text:
                refused[0] += 1
            else:
                errors[0] += 1
                texts[text[:80]] = texts.get(text[:80], 0) + 1

    def read():
        read_responses(ws, session, done, count)

    def watch():
        while not done.is_set():
            try:
                s = host.sample()
            except (OSError, StopIteration):
                return
            peak["threads"] = max(peak["threads"], s.threads)
            peak["app"] = max(peak["app"], s.app_sockets)
            time.sleep(0.1)

    workers = [threading.Thread(target=read, daemon=True), threading.Thread(target=watch, daemon=True)]
    for w in workers:
        w.start()
    began = time.monotonic()
    for i in range(connects):
        ws.send(connect_frame(session, f"T{i}"))
    sent = time.monotonic() - began
    # The load holds once the host stops taking on threads and sockets.
    last, since, deadline = None, time.monotonic(), time.monotonic() + 60
    while time.monotonic() < deadline:
        s = host.sample()
        key = (s.threads, s.app_sockets, refused[0])
        if key != last:
            last, since = key, time.monotonic()
        elif time.monotonic() - since >= 3:
            break
        time.sleep(0.25)
    load = host.sample()
    report_state(host, res, probe, base, load)
    res.add(probe, "peak threads / stand-in sockets", f"{peak['threads']} / {peak['app']}")
    res.add(probe, "connects sent in", f"{sent:.2f} s")
    res.add(probe, "connects refused (too many programs)", str(refused[0]))
    res.add(probe, "other error reports", f"{errors[0]}" + (f" {texts}" if texts else ""))
    done.set()
    for w in workers:
        w.join()
    ws.close()
    after_load(host, res, probe, base, WS_SETTINGS["session_timeout"] + 3)


def post_head(path, body):
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain;charset=UTF-8\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def json_answer(data):
    """The status code of one whole HTTP answer with a JSON body, else None."""
    if b"\r\n\r\n" not in data:
        return None
    head, body = data.split(b"\r\n\r\n", 1)
    m = re.search(rb"content-length:\s*(\d+)", head, re.I)
    if m is None or len(body) < int(m.group(1)):
        return None
    try:
        return json.loads(body[:int(m.group(1))])["status"]["code"]
    except (ValueError, KeyError, TypeError):
        return -1


def start_json_session(host):
    status, body = Http(host.port).request("POST", "/start", json.dumps({"action": "start"}).encode())
    doc = json.loads(body)
    return doc.get("session") or ""


def probe_polls(host, res, polls, gap):
    probe = "6 polls"
    print(f"(6) {polls} JSON polls of one session, each replacing the one before, {gap * 1000:.0f} ms apart",
          flush=True)
    base = baseline(host, probe)
    session = start_json_session(host)
    body = json.dumps({"action": "polling", "session": session}).encode()
    sel = selectors.DefaultSelector()
    began = time.monotonic()
    answered = {}  # code: count
    first_answers = []
    pending = {}

    def collect(wait):
        for key, _ in sel.select(wait):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            pending[s] += chunk
            code = json_answer(pending[s]) if chunk else "closed"
            if code is not None:
                answered[code] = answered.get(code, 0) + 1
                first_answers.append(time.monotonic() - began)
                sel.unregister(s)
                s.close()
                del pending[s]

    for _ in range(polls):
        s = socket.create_connection(("127.0.0.1", host.port))
        s.sendall(post_head("/response", body))
        s.setblocking(False)
        pending[s] = b""
        sel.register(s, selectors.EVENT_READ)
        collect(gap)
    sent = time.monotonic() - began
    while time.monotonic() - began < 10:
        collect(0.1)
    load = host.sample()
    report_state(host, res, probe, base, load, "at 10 s")
    res.add(probe, "polls sent in", f"{sent:.2f} s")
    res.add(probe, "answered within 10 s (by status)",
            ", ".join(f"{k}: {n}" for k, n in sorted(answered.items(), key=str)) or "none")
    res.add(probe, "still unanswered (held) at 10 s", str(len(pending)))
    late = sorted(t for t in first_answers if t > sent + 1)
    res.add(probe, "answers later than 1 s after the last poll", ", ".join(f"{t:.1f} s" for t in late[:5]) or "none")
    for s in list(pending):
        sel.unregister(s)
        s.close()
    pending.clear()
    after_load(host, res, probe, base, JSON_SETTINGS["session_timeout"] + 3)



def lone_polls(host, res, polling_timeout):
    """When the 94 of a poll that nothing answers comes."""
    session = start_json_session(host)
    times = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", host.port), timeout=polling_timeout + 60)
        t0 = time.monotonic()
        s.sendall(post_head("/response", json.dumps({"action": "polling", "session": session}).encode()))
        data, code = b"", None
        try:
            while code is None:
                chunk = s.recv(65536)
                if not chunk:
                    code = "closed"
                    break
                data += chunk
                code = json_answer(data)
        except socket.timeout:
            code = "none"
        times.append(f"{code} after {time.monotonic() - t0:.1f} s")
        s.close()
    res.add("6 polls", f"lone poll answered, polling_timeout={polling_timeout}", "; ".join(times))


def probe_identifiers(host, res):
    probe = "7 identifiers"
    print("(7) a session id with NUL and text; a server port above 65535", flush=True)
    base = baseline(host, probe)
    ws = Socket(host.port)
    _, session = ws.start()
    ws.attach(session)
    other = Socket(host.port)
    status, named = other.start([session + "\0garbage"])
    verdict = ("attached to the session" if status == 81 and named == session
               else f"not attached (new session {named})" if status == 91 else "refused")
    res.add(probe, "binary start with 'id\\0garbage'", f"status {status}: {verdict}")
    other.close()

    held = host.sample().app_sockets
    port = host.app_port + 65536
    ws.send(connect_frame(session, "P1", port))
    fields = Out().u32(1).u32(0).text("demo").u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0)
    ws.send(bytes(Out().u8(2).u8(2).text(session).text("P1").text("p1").u16(1).u16(REMOTE_STARTED).b) + bytes(fields.b))
    outcome, deadline = f"nothing within 10 s", time.monotonic() + 10
    while time.monotonic() < deadline and outcome.startswith("nothing"):
        f = ws.next(max(0.0, deadline - time.monotonic()))
        if f is None or f[0] == "eof":
            break
        got = response_calls(f[1]) if f[0] == 0x2 else None
        if got is None:
            continue
        release(ws, session, got[0], got[1])
        for code, text in got[2]:
            if code == METHOD_CALL:
                outcome = f"refused: {text!r}"
            elif code == SHOW:
                outcome = "reached the stand-in (its dialog shown)"
    now = host.sample().app_sockets
    res.add(probe, "connect to serverPort = stand-in port + 65536",
            f"{port}: {outcome}; stand-in sockets {held} -> {now}")
    load = host.sample()
    ws.close()
    report_state(host, res, probe, base, load, "with the program")
    after_load(host, res, probe, base, WS_SETTINGS["session_timeout"] + 3)


def probe_identifiers_json(host, res):
    probe = "7 identifiers"
    session = start_json_session(host)
    doc = {"action": "start", "sessions": [session + "\0garbage"]}
    status, body = Http(host.port).request("POST", "/start", json.dumps(doc).encode())
    try:
        answer = json.loads(body)
        code, named = answer["status"]["code"], answer.get("session", "")
    except (ValueError, KeyError, TypeError):
        code, named = None, ""
    verdict = ("attached to the session" if code == 81 and named == session
               else "not attached (new session)" if code == 91 else "refused")
    res.add(probe, "JSON start with 'id\\u0000garbage'", f"HTTP {status}, status {code}: {verdict}")


def probe_malformed(host, res):
    probe = "8 malformed"
    print("(8) 65 session ids, an unknown action, an unmasked frame", flush=True)
    base = baseline(host, probe)
    ws = Socket(host.port)
    o = Out().u8(1).u32(65)
    for i in range(65):
        o.text(f"{i:032x}")
    ws.send(bytes(o.b))
    res.add(probe, "binary start with 65 session ids", ws.answer())
    ws.close()
    ws = Socket(host.port)
    ws.send(bytes(Out().u8(7).u32(0).b))
    res.add(probe, "binary command of an unknown action (7)", ws.answer())
    ws.close()
    ws = Socket(host.port)
    ws.send_unmasked(bytes(Out().u8(1).u32(0).b))
    res.add(probe, "unmasked frame (a start)", ws.answer())
    ws.close()
    after_load(host, res, probe, base, WS_SETTINGS["session_timeout"] + 3)


def bulky_fields():
    return bytes(Out().u32(1).u32(0).text("bulky").u32(0).u8(0).text("").text("").u32(0).u16(0)
                 .u32(800).u32(600).u32(0).b)


class Watch:
    """The host's highest RSS, sampled every 0.2 s while it runs."""

    def __init__(self, host):
        self.host, self.peak_kb, self.done = host, 0, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                self.peak_kb = max(self.peak_kb, self.host.sample().rss_kb)
            except (OSError, StopIteration):
                return
            time.sleep(0.2)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak_kb / 1024


def clicks(send, seconds, gap):
    """Sends clicks every gap seconds for seconds; (sent, refused)."""
    sent = refused = 0
    began = time.monotonic()
    while time.monotonic() - began < seconds:
        try:
            send()
            sent += 1
        except (Failure, OSError, KeyError, ValueError):
            refused += 1
        time.sleep(gap)
    return sent, refused


def held_while_connected(host, res, probe, base, watch, sent, refused, seconds):
    at_end = host.sample()
    res.add(probe, f"at {seconds:.0f} s (still connected)", str(at_end))
    res.add(probe, "peak RSS", f"{watch.stop():.1f} MB")
    res.add(probe, "clicks sent / refused", f"{sent} / {refused}")
    time.sleep(5)
    res.add(probe, "5 s later (still connected)", str(host.sample()))
    res.add(probe, "host log lines of the bound", str(len(host.log_tail(r"MaxQueuedBytesPerSession"))))


def queue_browser(host, probe, who, mode, seconds, gap):
    """Says what probe 9 runs and takes its baseline: (baseline, the browser of mode)."""
    print(f"(9) {who}, a 16 KB answer per click every {gap * 1000:.0f} ms for {seconds:.0f} s", flush=True)
    return baseline(host, probe), Browser("q", host.port, mode)


def probe_unacknowledged(host, res, seconds, gap):
    probe = "9 unacknowledged"
    base, b = queue_browser(host, probe, "a WebSocket that never acknowledges", "ws", seconds, gap)
    b.ws = Socket(host.port)
    _, b.session = b.ws.start()
    b.ws.attach(b.session)
    b.ws.send(connect_frame(b.session, b.thread))
    b.ws_send(1, REMOTE_STARTED, bulky_fields())
    b.ws_until(lambda kind, promise, codes: any(code == SHOW for _, code in codes))
    report_state(host, res, probe, base, host.sample(), "with the program")
    # From here on nothing is acknowledged; what comes is read and dropped.
    got = {"bytes": 0, "reports": 0, "texts": set()}
    done = threading.Event()

    def read():
        while not done.is_set():
            f = b.ws.next(0.5)
            if f is None:
                continue
            if f[0] == "eof":
                return
            got["bytes"] += len(f[1])
            calls = response_calls(f[1]) if f[0] == 0x2 else None
            for code, text in (calls[2] if calls else []):
                if code == METHOD_CALL:
                    got["reports"] += 1
                    got["texts"].add(text[:90])

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    watch = Watch(host)
    sent, refused = clicks(lambda: b.ws_send(3, CLICK), seconds, gap)
    held_while_connected(host, res, probe, base, watch, sent, refused, seconds)
    done.set()
    reader.join()
    res.add(probe, "bytes read by the browser", f"{got['bytes'] / 1048576:.1f} MB")
    res.add(probe, "error reports read", f"{got['reports']} {sorted(got['texts'])}")
    b.ws.close()
    after_load(host, res, probe, base, 5)


def open_bulky_json(b):
    """Starts b's JSON session and its program "bulky", up to the dialog shown."""
    _, settings = b.http.request("GET", "/settings.json")
    b.obfuscate = json.loads(settings).get("obfuscateJSON", True)
    b.json_open([])
    b.execute("connect", {"charset": "ISO-8859-1", "program": "bulky", "environment": "", "communication": "",
                          "serverAddress": "", "serverPort": 0, "username": "", "hostname": "", "agentPort": 0,
                          "site": "", "endpointAddress": "", "endpointBroker": False, "screenHeight": 768,
                          "screenWidth": 1024, "viewportHeight": 700, "viewportWidth": 1000, "scrollbarSize": 0})
    b.execute("send", {"comp": 1, "type": REMOTE_STARTED, "rtype": 1, "prog": "bulky", "env": "",
                       "sResW": 1024, "sResH": 768}, b.promise())
    b.json_until(lambda kind, promise, codes: any(code == SHOW for _, code in codes))


def probe_unpolled(host, res, seconds, gap):
    probe = "9 never polled"
    base, b = queue_browser(host, probe, "a JSON browser that never polls", "json", seconds, gap)
    open_bulky_json(b)
    report_state(host, res, probe, base, host.sample(), "with the program")
    watch = Watch(host)
    sent, refused = clicks(lambda: b.execute("send", {"comp": 3, "type": CLICK}, b.promise()), seconds, gap)
    held_while_connected(host, res, probe, base, watch, sent, refused, seconds)
    after_load(host, res, probe, base, 5)


def later(host, res, args, name):
    """The engine's threads grown under a load retire only a minute after
    it, one per connection that comes then: the state after that."""
    if not args.later:
        return
    time.sleep(args.later)
    for _ in range(40):
        Http(host.port).request("GET", "/settings.json")
    time.sleep(1)
    res.add("later", f"{name} host {args.later:.0f} s after its last probe and 40 requests", str(host.sample()))


def run(build, args):
    res = Results()
    print(f"=== {build}", flush=True)
    host = Host(build, WS_SETTINGS, "ws")
    try:
        print(f"  host pid {host.pid} port {host.port}, stand-in port {host.app_port}, "
              f"{' '.join(f'{k}={v}' for k, v in WS_SETTINGS.items())}", flush=True)
        if "3" in args.probes:
            probe_programs(host, res, args.connects)
        if "7" in args.probes:
            probe_identifiers(host, res)
        if "8" in args.probes:
            probe_malformed(host, res)
        res.add("host log", "program bound warnings",
                str(len(host.log_tail(r"MaxProgramsPerSession|Too many programs"))))
        later(host, res, args, "WebSocket")
    finally:
        host.stop()
    if "6" in args.probes or "7" in args.probes:
        host = Host(build, JSON_SETTINGS, "json")
        try:
            print(f"  JSON host pid {host.pid} port {host.port}, "
                  f"{' '.join(f'{k}={v}' for k, v in JSON_SETTINGS.items())}", flush=True)
            if "7" in args.probes:
                probe_identifiers_json(host, res)
            if "6" in args.probes:
                probe_polls(host, res, args.polls, args.poll_gap / 1000)
                lone_polls(host, res, JSON_SETTINGS["polling_timeout"])
            later(host, res, args, "JSON")
        finally:
            host.stop()
    if "6" in args.probes:
        host = Host(build, JSON_SHORT, "json")
        try:
            lone_polls(host, res, JSON_SHORT["polling_timeout"])
        finally:
            host.stop()
    if "9" in args.probes:
        for settings, probe in ((QUEUE_WS, probe_unacknowledged), (QUEUE_JSON, probe_unpolled)):
            host = Host(build, dict(settings, **args.setting), "queue", args.standin)
            print(f"  host pid {host.pid} port {host.port}, "
                  f"{' '.join(f'{k}={v}' for k, v in dict(settings, **args.setting).items())}", flush=True)
            run_then_stop(host, res, probe.__name__,
                          lambda: probe(host, res, args.click_seconds, args.click_gap / 1000), (Failure, OSError))
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--connects", type=int, default=2000)
    a.add_argument("--polls", type=int, default=500)
    a.add_argument("--poll-gap", type=float, default=0, metavar="MS",
                   help="time between two polls of probe 6 (0: back to back)")
    a.add_argument("--probes", default="3678", help="which probes, e.g. 36 (9 is only run when named)")
    a.add_argument("--click-seconds", type=float, default=40, help="how long probe 9 clicks")
    a.add_argument("--click-gap", type=float, default=5, metavar="MS", help="time between two clicks of probe 9")
    a.add_argument("--standin", metavar="BUILD_DIR", help="the build whose stand-in probe 9 runs (has \"bulky\")")
    a.add_argument("--set", dest="setting", action="append", default=[], metavar="KEY=VALUE",
                   help="a further setting of probe 9's hosts")
    a.add_argument("--later", type=float, default=0, metavar="SECONDS",
                   help="also sample each host that long after its last probe, after 40 more requests "
                        "(the engine retires threads a minute after a load, idle workers after 120 s)")
    args = a.parse_args()
    args.setting = dict(kv.split("=", 1) for kv in args.setting)
    return probe_builds(args, run)


if __name__ == "__main__":
    sys.exit(main())
