#!/usr/bin/env python3
"""What one client address can make a host hold with connections it leaves
idle and with pass-through relays, measured over loopback sockets against the
host of each build given (say, before and after a change); the figures are
observed, never asserted.

  (1) --idle TLS connections (TLS 1.2, the handshake done) opened one after
      another and left idle: the host's RSS and descriptors while they are
      open, how many the host kept (a handshake that failed: closed by it);
  (2) --relays "/passthrough" WebSockets, each sending one small binary
      message, to a TCP sink in the application server's place: the host's
      peak RSS, threads and descriptors, and the relays that reached the sink;
  (3) --refused "/passthrough" WebSockets whose first message announces more
      than the 4 MiB message bound: the host's descriptors and eventfds once
      they were refused and after the sweep (session_timeout 30,
      garbage_timeout 10), and whether the address gets a relay again.

  bench/relay/probe.py BUILD_DIR [BUILD_DIR ...] [--idle N] [--relays N] [--refused N]
"""
import os
import resource
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import (HoldingServer, LoneHost, Peak, Results, builds_parser,  # noqa: E402
                        client_frame, probe_builds, tls_client)

UPGRADE = (b"GET /passthrough HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\n"
           b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")


def announced(length):
    return bytes([0x82, 0xFF]) + struct.pack(">Q", length) + b"\0\0\0\0"


class Host(LoneHost):
    """The host of a build with a server in the application server's place
    that keeps every connection it accepts."""

    def __init__(self, build, settings=(), tls=False):
        self.sink = HoldingServer()
        self.sink.start()
        super().__init__(os.path.join(build, "host", "tessaro-host"), settings=settings, tls=tls, prefix="relay-probe-",
                         app_port=self.sink.port)
        time.sleep(0.5)

    def eventfds(self):
        n = 0
        for fd in os.listdir(f"/proc/{self.proc.pid}/fd"):
            try:
                n += os.readlink(f"/proc/{self.proc.pid}/fd/{fd}") == "anon_inode:[eventfd]"
            except OSError:
                pass
        return n

    def stop(self):
        super().stop()
        self.sink.close()


def relay(port, first):
    """A /passthrough WebSocket after its upgrade, first sent; None when refused."""
    s = socket.create_connection(("127.0.0.1", port), 10)
    s.sendall(UPGRADE)
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            s.close()
            return None
        got += chunk
    s.sendall(first)
    return s


def settle(host, key, seconds):
    """The figure key of the host once it stopped falling (bounded wait)."""
    last, since, until = None, time.monotonic(), time.monotonic() + seconds
    while time.monotonic() < until:
        v = host.figures()[key]
        if v != last:
            last, since = v, time.monotonic()
        elif time.monotonic() - since > 3:
            break
        time.sleep(0.5)
    return last


def after_gone(host, base, res, name, seconds=30):
    """The host's RSS over its start once the clients have been gone for seconds."""
    time.sleep(seconds)
    res.add(name, f"RSS growth {seconds} s after they left, MiB", round(host.figures()["rss"] - base["rss"], 1))


def idle_tls(build, n, res):
    with Host(build, tls=True) as host:
        base = host.figures()
        held, refused = [], 0
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", host.port), 10)
            try:
                held.append(tls_client(s))
            except (OSError, ValueError):
                refused += 1
                s.close()
        time.sleep(2)
        f = host.figures()
        name = f"(1) {n} idle TLS connections"
        res.add(name, "kept by the host", len(held))
        res.add(name, "closed at once", refused)
        res.add(name, "RSS growth MiB", round(f["rss"] - base["rss"], 1))
        res.add(name, "descriptors", f["fds"])
        for s in held:
            s.close()
        after_gone(host, base, res, name)


def relays(build, n, res):
    with Host(build) as host:
        base = host.figures()
        peak = Peak(host.proc.pid)
        peak.start()
        socks = []
        for i in range(n):
            s = relay(host.port, client_frame(b"x" * 200, mask=b"\0\0\0\0"))
            if s is not None:
                socks.append(s)
        time.sleep(3)
        f = host.figures()
        peak.stop()
        name = f"(2) {n} relays of one address"
        res.add(name, "reached the server", host.sink.accepted)
        res.add(name, "peak RSS growth MiB", round(peak.rss - base["rss"], 1))
        res.add(name, "threads", f["threads"])
        res.add(name, "descriptors", f["fds"])
        for s in socks:
            s.close()
        after_gone(host, base, res, name)


def refused(build, n, res):
    with Host(build, settings=["session_timeout=30", "garbage_timeout=10"]) as host:
        base = host.figures()
        base_ev = host.eventfds()
        for _ in range(n):
            s = relay(host.port, announced((4 << 20) + 1))
            if s is None:
                continue
            s.settimeout(10)
            try:
                while s.recv(4096):
                    pass
            except OSError:
                pass
            s.close()
        name = f"(3) {n} refused relays"
        res.add(name, "descriptors at the start", base["fds"])
        res.add(name, "eventfds at the start", base_ev)
        res.add(name, "descriptors once refused", host.figures()["fds"])
        res.add(name, "eventfds once refused", host.eventfds())
        time.sleep(45)
        res.add(name, "descriptors 45 s later", settle(host, "fds", 30))
        res.add(name, "eventfds 45 s later", host.eventfds())
        s = relay(host.port, client_frame(b"again", mask=b"\0\0\0\0"))
        ok = False
        if s is not None:
            time.sleep(1)
            ok = host.sink.accepted > 0
            s.close()
        res.add(name, "a relay again", "yes" if ok else "no")


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results("  {probe}: {what} = {value}")
    idle_tls(build, args.idle, res)
    relays(build, args.relays, res)
    refused(build, args.refused, res)
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--idle", type=int, default=3000)
    a.add_argument("--relays", type=int, default=2100)
    a.add_argument("--refused", type=int, default=2000)
    args = a.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return probe_builds(args, run)


if __name__ == "__main__":
    sys.exit(main())
