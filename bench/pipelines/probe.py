#!/usr/bin/env python3
"""What clients that send and never read cost a gateway host: the answers and
pongs the host has not written yet, measured over real sockets against the
host of a build (no application server behind it), with default settings.

  (A) one plain connection pipelines --heads HEADs of /resources/protocol.js
      and reads nothing;
  (B) one TLS connection sends --tls-gets GETs of that file in one write and
      reads nothing; then --tls-conns such connections at once;
  (C) one TLS connection GETs a 1000 KiB file --big-gets times and reads
      nothing (its answers are kept whole by the host's file cache);
  (D) --stalled TLS connections (and as many plain ones) each GET a 4 MiB
      file and read nothing: RSS while they hang on;
  (E) one WebSocket, plain and on TLS, sends --pings 125-byte pings and reads
      nothing;
  (F) --kept-conns TLS connections at once (small receive buffers, as in D)
      each pipeline --kept-gets GETs of a 200 KiB file (kept by the host's
      file cache) and read nothing for 10 s; then as many that send one GET
      each. The default 40 GETs are more than a loopback socket's send
      buffer takes (4 MiB at most), so that the host holds the rest.

Each run reports the host's peak RSS (sampled every 50 ms) over its RSS
before (F: per connection too); then the client reads what was sent to it
(A, B, E, F) to show whether it all came, in order, and the host's RSS 30 s
after the clients left (not for F).

  bench/pipelines/probe.py BUILD_DIR [BUILD_DIR ...] [--heads N] [--tls-gets N] [--tls-conns N]
                           [--big-gets N] [--stalled N] [--pings N] [--kept-conns N] [--kept-gets N]
                           [--probes LETTERS]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import os
import socket
import ssl
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

MiB, Results = probe_host.MiB, probe_host.Results
FILE = "/resources/protocol.js"


class Host(probe_host.LoneHost):
    """The host of a build with a 1000 KiB file and a 4 MiB one in its web root."""

    def __init__(self, build, tls=False):
        super().__init__(os.path.join(build, "host", "tessaro-host"), tls=tls, prefix="pipelines-probe-")

    def plant(self):
        for name, size in (("big.bin", 1000 << 10), ("huge.bin", 4 * MiB), ("kept.bin", 200 << 10)):
            with open(os.path.join(self.web, name), "wb") as f:
                f.write(os.urandom(size))



def request(path, method="GET"):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()


class Watch:
    """The host's peak RSS from now on, and its CPU seconds."""

    def __init__(self, host):
        self.host = host
        self.base = host.quiet(60)
        self.peak = probe_host.Peak(host.proc.pid)
        self.peak.start()

    def settle(self, seconds):
        """Lets the host work for seconds or until it used no CPU for a second."""
        probe_host.quiet(self.host.proc.pid, seconds)

    def report(self, res, probe, label):
        self.peak.stop()
        now = self.host.figures()
        res.add(probe, f"{label}: RSS before (MiB)", f"{self.base['rss']:.0f}")
        res.add(probe, f"{label}: peak RSS (MiB)", f"{self.peak.rss:.0f}")
        res.add(probe, f"{label}: CPU (s)", f"{now['cpu'] - self.base['cpu']:.1f}")

    def after(self, res, probe, label, seconds=30):
        """The host's RSS once the clients of a run have been gone for seconds."""
        time.sleep(seconds)
        res.add(probe, f"{label}: RSS {seconds} s after (MiB)", f"{self.host.figures()['rss']:.0f}")


def send_all_background(sock, data):
    """Sends data on a thread of its own (the host may stop reading it); the thread."""
    t = threading.Thread(target=probe_host.send_quietly, args=(sock, data), daemon=True)
    t.start()
    return t


def count_answers(sock, expected, head_only, timeout=120):
    """Reads answers until expected came or the stream ended: (count, all 200 and whole)."""
    sock.settimeout(timeout)
    buf, at = b"", 0  # answers are taken by offset: slicing each off would copy the rest every time
    count, ordered = 0, True

    def more():
        nonlocal buf, at
        chunk = sock.recv(1 << 20)
        if not chunk:
            return False
        buf = buf[at:] + chunk
        at = 0
        return True

    try:
        while count < expected:
            end = buf.find(b"\r\n\r\n", at)
            while end < 0:
                if not more():
                    return count, False
                end = buf.find(b"\r\n\r\n", at)
            head = buf[at:end]
            at = end + 4
            if not head.startswith(b"HTTP/1.1 200"):
                ordered = False
            length = 0
            for line in head.split(b"\r\n"):
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if head_only:
                length = 0
            while len(buf) - at < length:
                if not more():
                    return count, False
            at += length
            count += 1
    except (OSError, ssl.SSLError):
        return count, False
    return count, ordered


def pipelined(host, res, probe, data, count, head_only, label):
    """One connection sends count requests (data) and reads nothing while the
    host works; then it reads the answers."""
    w = Watch(host)
    s = host.connect()
    t = send_all_background(s, data)
    w.settle(20)
    w.report(res, probe, label)
    n, ok = count_answers(s, count, head_only)
    t.join(60)
    res.add(probe, "answers read afterwards", f"{n} of {count}{'' if ok else ' (not all whole)'}")
    s.close()
    w.after(res, probe, label)


def probe_a(build, res, heads):
    with Host(build) as host:
        pipelined(host, res, "A", request(FILE, "HEAD") * heads, heads, True, f"{heads} pipelined HEADs, plain")


def probe_b(build, res, gets, conns):
    with Host(build, tls=True) as host:
        pipelined(host, res, "B", request(FILE) * gets, gets, False, f"{gets} GETs in one write, TLS")
        w = Watch(host)
        socks = [host.connect() for _ in range(conns)]
        threads = [send_all_background(c, request(FILE) * gets) for c in socks]
        w.settle(30)
        w.report(res, "B", f"{conns} such connections")
        for c in socks:
            c.close()
        for t in threads:
            t.join(10)
        w.after(res, "B", f"{conns} such connections")


def probe_c(build, res, gets):
    with Host(build, tls=True) as host:
        for closed_after, label in ((None, f"{gets} GETs of a 1000 KiB file, TLS"), (1, "the same, closed after 1 s")):
            w = Watch(host)
            s = host.connect()
            t = send_all_background(s, request("/big.bin") * gets)
            if closed_after:
                time.sleep(closed_after)
                s.close()
            w.settle(20)
            w.report(res, "C", label)
            s.close()
            t.join(10)
            w.after(res, "C", label)


def probe_d(build, res, stalled):
    for tls in (False, True):
        with Host(build, tls=tls) as host:
            w = Watch(host)
            socks = []
            for _ in range(stalled):
                c = socket.create_connection(("127.0.0.1", host.port), timeout=60)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c = probe_host.tls_client(c) if tls else c
                c.sendall(request("/huge.bin"))
                socks.append(c)
            w.settle(20)
            w.report(res, "D", f"{stalled} stalled readers of a 4 MiB file, {'TLS' if tls else 'plain'}")
            for c in socks:
                c.close()
            w.after(res, "D", f"{stalled} stalled readers, {'TLS' if tls else 'plain'}")


def read_frames(sock, timeout=30):
    """(pongs read, payload of the last one) until the stream stays quiet for a while."""
    sock.settimeout(timeout)
    buf, pongs, last = b"", 0, b""
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
            at = 0  # frames are taken by offset: slicing each off would copy the rest every time
            while len(buf) - at >= 2:
                n = buf[at + 1] & 0x7F
                head = 2
                if n == 126:
                    if len(buf) - at < 4:
                        break
                    n, head = struct.unpack(">H", buf[at + 2:at + 4])[0], 4
                if len(buf) - at < head + n:
                    break
                if buf[at] & 0x0F == 0xA:
                    pongs += 1
                    last = buf[at + head:at + head + n]
                at += head + n
            buf = buf[at:]
            sock.settimeout(3)
    except (OSError, ssl.SSLError):
        pass
    return pongs, last


def probe_e(build, res, pings):
    for tls in (False, True):
        label = "TLS" if tls else "plain"
        with Host(build, tls=tls) as host:
            s = host.connect()
            s.sendall(probe_host.upgrade_request(origin=("https" if tls else "http") + "://127.0.0.1"))
            got = probe_host.read_until(s)
            if b" 101 " not in got.split(b"\r\n")[0] + b" ":
                res.add("E", f"{label}: upgrade", got.split(b"\r\n")[0].decode(errors="replace"))
                continue
            w = Watch(host)
            frames = b"".join(probe_host.client_frame((b"%09d" % i) * 12 + b"x" * 17, 0x9, b"\0\0\0\0")
                              for i in range(pings))
            t = send_all_background(s, frames)
            w.settle(60)
            w.report(res, "E", f"{pings} pings, {label}")
            n, last = read_frames(s)
            t.join(30)
            res.add("E", f"{label}: pongs read afterwards", f"{n}, the last for ping {last[:9].decode() or '-'}")
            s.close()
            w.after(res, "E", f"{pings} pings, {label}")


def probe_f(build, res, conns, gets):
    with Host(build, tls=True) as host:
        first = host.connect()
        first.sendall(request("/kept.bin"))
        count_answers(first, 1, False)  # the file is kept from now on
        first.close()
        for each in (gets, 1):
            label = f"{conns} TLS connections, {each} GET{'s' if each > 1 else ''} of a 200 KiB kept file each"
            w = Watch(host)
            socks = []
            for _ in range(conns):
                c = socket.create_connection(("127.0.0.1", host.port), timeout=60)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                c = probe_host.tls_client(c)
                c.sendall(request("/kept.bin") * each)
                socks.append(c)
            time.sleep(10)
            w.report(res, "F", label)
            res.add("F", f"{label}: per connection (KiB)", f"{(w.peak.rss - w.base['rss']) * 1024 / conns:.0f}")
            # Read at once, with room to: a 4 KiB window would take minutes.
            got = []
            for c in socks:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            readers = [threading.Thread(target=lambda c=c: got.append(count_answers(c, each, False) == (each, True)))
                       for c in socks]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            whole = sum(got)
            res.add("F", f"{label}: connections that read all answers whole", f"{whole} of {conns}")
            for c in socks:
                c.close()


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results()
    probes = {"A": lambda: probe_a(build, res, args.heads),
              "B": lambda: probe_b(build, res, args.tls_gets, args.tls_conns),
              "C": lambda: probe_c(build, res, args.big_gets),
              "D": lambda: probe_d(build, res, args.stalled),
              "E": lambda: probe_e(build, res, args.pings),
              "F": lambda: probe_f(build, res, args.kept_conns, args.kept_gets)}
    for letter in args.probes.upper():
        probes[letter]()
    return res


def main():
    a = probe_host.builds_parser(__doc__)
    a.add_argument("--heads", type=int, default=400000)
    a.add_argument("--tls-gets", type=int, default=20000)
    a.add_argument("--tls-conns", type=int, default=4)
    a.add_argument("--big-gets", type=int, default=300)
    a.add_argument("--stalled", type=int, default=1000)
    a.add_argument("--pings", type=int, default=1000000)
    a.add_argument("--kept-conns", type=int, default=200)
    a.add_argument("--kept-gets", type=int, default=40)
    a.add_argument("--probes", default="ABCDEF", help="the probes to run, by letter")
    return probe_host.probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    main()
