#!/usr/bin/env python3
"""Probes the host against an application server that accepts and never answers.

  probe.py [--host PATH] [--module PATH] [--soft-limit N] PROBE [settings...]

PROBE is one of:
  wait N            N browsers, one every 0.5 s, each a session whose program sends
                    its start while it logs in; then another client's GET / and
                    WebSocket start are timed, then SIGTERM to the host's exit
  stop N            N browsers start programs that wait for their login, then
                    SIGTERM to the host's exit
  programs N        one address starts programs (32 per session) until N, a
                    refusal or a failure; what it took and what the host then holds

--soft-limit starts the host with that descriptor soft limit (the hard one
unchanged). Extra arguments are INI lines of [TESSARO] ("MaxPrograms=100").
"""
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402


# ---- the browser's WebSocket, binary link ---------------------------------------------

def text(s):
    b = s.encode()
    return struct.pack("<I", len(b)) + b


def frame(payload):
    return probe_host.client_frame(payload, 0x2, os.urandom(4))


def read_frame(s):
    def exact(n):
        got = b""
        while len(got) < n:
            chunk = s.recv(n - len(got))
            if not chunk:
                raise OSError("closed")
            got += chunk
        return got
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return exact(n)


def open_session(port, timeout=300):
    """A WebSocket with a session of its own: (socket, session id); the id is
    None when the start was refused."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(probe_host.upgrade_request())
    head = probe_host.read_until(s)
    if b" 101 " not in head.split(b"\r\n", 1)[0]:
        return s, None
    s.sendall(frame(bytes([1]) + struct.pack("<i", 0)))
    payload = read_frame(s)
    if struct.unpack("<h", payload[:2])[0] != 91:
        return s, None
    t = payload[6:].decode(errors="replace")
    session = t.split("'")[1] if "'" in t else None
    if session:
        s.sendall(frame(bytes([4]) + text(session)))
    return s, session


def connect_frame(session, thread):
    return (bytes([2, 1]) + text(session) + text(thread) + text("ISO-8859-1") + text("demo") + text("env") +
            text("tcp") + text("") + struct.pack("<I", 0) + text("user") + text("host") + struct.pack("<I", 0) +
            text("") + text("") + bytes([0]) + struct.pack("<IIIII", 768, 1024, 700, 1000, 17))


def start_frame(session, thread):
    return (bytes([2, 2]) + text(session) + text(thread) + text("p-start") + struct.pack("<HHII", 1, 0x823E, 1, 0) +
            text("demo") + struct.pack("<I", 0) + bytes([0]) + text("") + text("") + struct.pack("<IH", 0, 0) +
            struct.pack("<III", 800, 600, 0))


# ---- the host -------------------------------------------------------------------------

class Host:
    def __init__(self, exe, module, app_port, settings, soft_limit):
        self.dir = tempfile.mkdtemp(prefix="hung-probe-")
        self.port = probe_host.free_port()
        ini = os.path.join(self.dir, "tessaro.ini")
        with open(ini, "w") as f:
            f.write("\n".join(["[TESSARO]", f"Port={self.port}", f"root_dir={self.dir}/tessaro/", "MessageAck=0"] +
                              list(settings)) + "\n")
        args = [os.path.abspath(exe), "--config", ini, "--appserver-port", str(app_port)]
        args += ["--module", os.path.abspath(module)] if module else []

        def limit():
            if soft_limit:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (soft_limit, hard))
        self.out = open(os.path.join(self.dir, "host.out"), "w")
        self.proc = subprocess.Popen(args, cwd=self.dir, stdout=self.out, stderr=subprocess.STDOUT,
                                     preexec_fn=limit)
        probe_host.wait_accepting(self.port)
        time.sleep(0.5)

    def figures(self):
        return probe_host.figures(self.proc.pid)

    def soft_limit(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return 0

    def stop(self):
        probe_host.stop_all([self.proc], 10)


def timed(fn):
    t0 = time.monotonic()
    ok = fn()
    return time.monotonic() - t0, ok


def get_root(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=300)
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    head = probe_host.read_until(s)
    s.close()
    return head.startswith(b"HTTP/1.1 ")


def ws_start(port):
    s, session = open_session(port)
    s.close()
    return session is not None


def start_programs(h, n, pace):
    browsers = []
    for i in range(n):
        s, session = open_session(h.port)
        s.sendall(frame(connect_frame(session, "t1")))
        s.sendall(frame(start_frame(session, "t1")))
        browsers.append(s)
        time.sleep(pace)
    return browsers


def probe_wait(h, n):
    browsers = start_programs(h, n, 0.5)
    out = []
    for what, fn in (("GET /", get_root), ("WebSocket start", ws_start)):
        seconds, ok = timed(lambda: fn(h.port))
        out.append(f"{what}: {seconds:.3f} s ({'answered' if ok else 'no answer'})")
    f = h.figures()
    out.append(f"host then: {f['threads']} threads, {f['fds']} descriptors")
    return out + sigterm(h, browsers)


def probe_stop(h, n):
    browsers = start_programs(h, n, 0.05)
    time.sleep(2)
    f = h.figures()
    return [f"host then: {f['threads']} threads, {f['fds']} descriptors"] + sigterm(h, browsers)


def sigterm(h, browsers):
    out = []
    t0 = time.monotonic()
    h.proc.terminate()
    try:
        h.proc.wait(timeout=300)
        out.append(f"SIGTERM to exit: {time.monotonic() - t0:.2f} s")
    except subprocess.TimeoutExpired:
        out.append("SIGTERM to exit: more than 300 s (killed)")
        h.proc.kill()
    for s in browsers:
        s.close()
    return out


def probe_programs(h, n):
    t0 = time.monotonic()
    started = refused = 0
    browsers = []
    last = ""
    while started + refused < n:
        try:
            s, session = open_session(h.port, timeout=30)
        except OSError as e:
            last = f"session: {e}"
            break
        browsers.append(s)
        if session is None:
            last = "session refused"
            break
        for k in range(32):
            if started + refused >= n:
                break
            s.sendall(frame(connect_frame(session, f"t{k}")))
            started += 1
        time.sleep(0.05)
    seconds = time.monotonic() - t0
    time.sleep(3)
    f = h.figures()
    out = [f"asked for {started} programs in {seconds:.1f} s ({last or 'no failure'})",
           f"host then: {f['threads']} threads, {f['fds']} descriptors (soft limit {h.soft_limit()})"]
    # Another client, meanwhile.
    seconds, ok = timed(lambda: get_root(h.port))
    out.append(f"another client's GET /: {seconds:.3f} s ({'answered' if ok else 'no answer'})")
    for s in browsers:
        s.close()
    return out


def main(argv):
    soft = 0
    if "--soft-limit" in argv:
        at = argv.index("--soft-limit")
        soft, argv = int(argv[at + 1]), argv[:at] + argv[at + 2:]
    exe, module, args = probe_host.host_arguments(argv)
    if len(args) < 2:
        print(__doc__)
        return 2
    probe, n, settings = args[0], int(args[1]), args[2:]
    server = probe_host.HoldingServer()
    server.start()
    h = Host(exe, module, server.port, settings, soft)
    try:
        probes = {"wait": probe_wait, "stop": probe_stop, "programs": probe_programs}
        lines = probes[probe](h, n)
        lines.append(f"silent server: {len(server.held)} connections accepted")
    finally:
        h.stop()
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
