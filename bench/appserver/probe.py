#!/usr/bin/env python3
"""What a browser and an application server can make a gateway host do,
measured over real sockets against the host of a build.

  (a) a browser's connect names another server (a listener of this probe on
      127.0.0.1): whether the host opened a connection to it and sent it the
      login packet, what the browser was told, and the log lines; then a
      sweep of --ports closed ports: how many the host tried;
  (b) the stand-in's program "flood" (a server that never ends its answer),
      with a browser that reads and acknowledges: the host's RSS at 5, 20 and
      40 s, frames the browser got, what it was told;
  (c) the same with the browser gone at once: RSS at 10 s;
  after (b) and (c) the server is stopped too and the host's counts are
  followed until they settle (bounded).

  bench/appserver/probe.py [--standin PATH] BUILD_DIR [BUILD_DIR ...]

The stand-in comes from --standin (default: this tree's release build), so
that an older host meets the same server. Figures are observed, never
asserted: the exit status is 0 unless a host could not be started.
"""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import builds_parser, load_probe, probe_builds  # noqa: E402

# The host, its samples and the browser's WebSocket of the bounds probe.
bounds = load_probe("bounds")
Host, Out, Results, Socket = bounds.Host, bounds.Out, bounds.Results, bounds.Socket
after_load, baseline, read_responses = bounds.after_load, bounds.baseline, bounds.read_responses

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# Sessions outlive the probe's waits (the browser sends nothing meanwhile).
SETTINGS = {"session_timeout": 120, "garbage_timeout": 1}


def connect_frame(session, thread, program="demo", address="", port=0):
    o = Out().u8(2).u8(1).text(session).text(thread).text("ISO-8859-1").text(program)
    o.text("env").text("tcp").text(address).u32(port).text("").text("").u32(0).text("").text("").u8(0)
    for v in (768, 1024, 700, 1000, 17):
        o.u32(v)
    return bytes(o.b)


def start_frame(session, thread, program, promise="p1"):
    """The program's start message (MS_REMOTESTARTED) as the front-end sends it."""
    fields = Out().u32(1).u32(0).text(program).u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0)
    o = Out().u8(2).u8(2).text(session).text(thread).text(promise).u16(1).u16(0x823E)
    return bytes(o.b) + bytes(fields.b)


def mixed_build(build, standin):
    """A folder whose host/ is the build's and whose appserver/ holds the given stand-in."""
    d = tempfile.mkdtemp(prefix="tessaro-appserver-probe-")
    os.symlink(os.path.join(os.path.abspath(build), "host"), os.path.join(d, "host"))
    os.makedirs(os.path.join(d, "appserver"))
    os.symlink(os.path.abspath(standin), os.path.join(d, "appserver", "tessaro-appserver"))
    return d


class Browser:
    """A WebSocket with a session that reads every frame, acknowledges each
    response and keeps the error texts it was shown."""

    def __init__(self, host):
        self.ws = Socket(host.port)
        _, self.session = self.ws.start()
        self.ws.attach(self.session)
        self.frames, self.texts, self.shown, self.done = 0, [], {}, threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        read_responses(self.ws, self.session, self.done, self._keep, self._count)

    def _count(self):
        self.frames += 1

    def _keep(self, thread, calls):
        for _code, text in calls:
            if text:
                self.texts.append(text)
                self.shown[thread] = text

    def close(self):
        self.done.set()
        self.ws.close()


def probe_foreign_server(host, res, ports):
    probe = "a another server"
    print("(a) connects naming another server", flush=True)
    base = baseline(host, probe)
    victim = socket.socket()
    victim.bind(("127.0.0.1", 0))
    victim.listen(16)
    victim.settimeout(0.2)
    seen = {"connections": 0, "logins": 0}
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                c, _ = victim.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            seen["connections"] += 1
            c.settimeout(1.0)
            got = b""
            try:
                while len(got) < 14:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    got += chunk
            except OSError:
                pass
            if got.startswith(b"--KORBELMUNT--"):
                seen["logins"] += 1
            c.close()

    threading.Thread(target=accept, daemon=True).start()
    b = Browser(host)
    b.ws.send(connect_frame(b.session, "T1", address="127.0.0.1", port=victim.getsockname()[1]))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and "T1" not in b.shown:
        time.sleep(0.1)
    res.add(probe, "connections the listener took", seen["connections"])
    res.add(probe, "login packets it read", seen["logins"])
    res.add(probe, "text the browser was shown", repr(b.shown.get("T1", "none")[:60]))
    # A port sweep: closed ports, and two open ones (the host's own and the
    # stand-in's). A port whose answer is not the failed connection's was
    # found open.
    stop.set()
    victim.close()
    swept = []
    for _ in range(ports):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        swept.append(s.getsockname()[1])
        s.close()
    swept += [host.port, host.app_port]
    for i, p in enumerate(swept):
        b.ws.send(connect_frame(b.session, f"S{i}", address="127.0.0.1", port=p))
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and sum(1 for i in range(len(swept)) if f"S{i}" in b.shown) < len(swept):
        time.sleep(0.1)
    failed = sum(1 for i in range(len(swept)) if b.shown.get(f"S{i}", "").startswith("ERR0002"))
    res.add(probe, f"sweep of {ports} closed + 2 open ports: answered ERR0002", failed)
    res.add(probe, "ports told apart (another answer or none)", len(swept) - failed)
    res.add(probe, "log lines naming the refusal", len(host.log_tail("AllowedServers")))
    for i in range(len(swept)):
        b.ws.send(bytes(Out().u8(2).u8(4).text(b.session).text(f"S{i}").b))
    time.sleep(2)
    b.close()
    after_load(host, res, probe, base, 3)


def flood(host, res, probe, read, marks, cap_mb):
    # A first program touches the host's code and pools: the baseline comes
    # after one (it lives on, with its session, until the server goes).
    warm = Browser(host)
    warm.ws.send(connect_frame(warm.session, "W"))
    warm.ws.send(start_frame(warm.session, "W", "demo"))
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and warm.frames < 2:
        time.sleep(0.1)
    warm.close()
    time.sleep(1)
    base = baseline(host, probe)
    res.add(probe, "baseline", str(base))
    b = Browser(host)
    b.ws.send(connect_frame(b.session, "T1", program="flood"))
    b.ws.send(start_frame(b.session, "T1", "flood"))
    began = time.monotonic()
    if not read:
        b.close()
    peak, over = base.rss_kb, None
    for mark in marks:
        while over is None and time.monotonic() - began < mark:
            peak = max(peak, host.sample().rss_kb)
            if peak > cap_mb * 1024:
                over = time.monotonic() - began
                # The machine is shared: the server goes before the host takes more.
                host.procs[0].terminate()
            time.sleep(0.1)
        if over is not None:
            res.add(probe, f"at {mark} s", f"stopped: RSS passed {cap_mb} MB at {over:.1f} s")
            continue
        res.add(probe, f"at {mark} s", str(host.sample()))
    res.add(probe, "peak RSS", f"{peak / 1024:.0f} MB")
    if read:
        res.add(probe, "frames the browser got", b.frames)
        res.add(probe, "browser was shown", repr(b.texts[-1][:70]) if b.texts else "nothing")
        b.close()
    res.add(probe, "log lines of the bound", len(host.log_tail("MaxPendingAnswerMB")))
    # The server goes too: whatever the program held must go back.
    host.procs[0].terminate()
    host.procs[0].wait()
    time.sleep(5)
    after_load(host, res, probe, base, 10)


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results()
    mixed = mixed_build(build, args.standin)
    try:
        # Every port of the sweep gets a program of its own.
        cases = [
            ("a", None, dict(SETTINGS, MaxProgramsPerSession=0, MaxProgramsPerClient=0), lambda h: probe_foreign_server(h, res, args.ports)),
            ("b", "(b) flood, the browser reads", SETTINGS,
             lambda h: flood(h, res, "b flood, browser reads", True, (5, 20, 40), args.rss_cap)),
            ("c", "(c) flood, the browser gone at once", SETTINGS,
             lambda h: flood(h, res, "c flood, browser gone", False, (10,), args.rss_cap)),
        ]
        for key, title, settings, probe in cases:
            if key not in args.probes:
                continue
            if title:
                print(title, flush=True)
            host = Host(mixed, settings, build)
            try:
                probe(host)
            finally:
                host.stop()
    finally:
        shutil.rmtree(mixed, ignore_errors=True)
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--standin", default=os.path.join(ROOT, "build", "release", "appserver", "tessaro-appserver"))
    a.add_argument("--ports", type=int, default=200)
    a.add_argument("--probes", default="abc")
    a.add_argument("--rss-cap", type=int, default=3000, metavar="MB",
                   help="the server is stopped once the host's RSS passes this (the machine is shared)")
    return probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    sys.exit(main())
