#!/usr/bin/env python3
"""Probes the host's WebSocket frame reading over real sockets, right after the upgrade.

  probe.py [--host PATH] [--module PATH] PROBE [values...] [settings...]

PROBE is one of:
  wrap MIB                        fragments of 1000 bytes, each followed by one announcing 2^64 - 1000
                                  and 4 KiB; MIB MiB in all
  fragments MIB KB                one message of MIB MiB as fragments of KB KiB (CPU of the host)
  oneframe MIB                    the same bytes in one frame
  hold N MIB SECONDS [PINGS]      N connections each send MIB MiB of an unfinished message, then ping
                                  (PINGS 1, the default) or stay silent (0) for SECONDS
  headers N MIB                   N connections each send only the head of a MIB MiB frame
  renegotiate                     a TLS 1.2 client asks to renegotiate (the host on TLS)

A value "tls" puts the host on TLS 1.2 (hold). Extra arguments are INI lines of [TESSARO] ("MaxBodySize=1048576"). Prints the host's CPU seconds,
RSS and address space (MiB), descriptors and threads before, at the peak and after, and what the probe saw.
"""
import os
import socket
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402
from probe_host import Peak, figures, send_quietly  # noqa: E402

UPGRADE = probe_host.upgrade_request("localhost", "http://localhost")


def head(first, length):
    if length < 126:
        h = bytes([first, 0x80 | length])
    elif length < 65536:
        h = bytes([first, 0x80 | 126]) + struct.pack(">H", length)
    else:
        h = bytes([first, 0x80 | 127]) + struct.pack(">Q", length)
    return h + b"\0\0\0\0"  # a zero mask: the payload goes as it is


def frame(first, payload):
    return head(first, len(payload)) + payload


def opened(port, tls=False):
    """A WebSocket to the host, upgraded, plain or on TLS."""
    s = socket.create_connection(("127.0.0.1", port))
    if tls:
        s = probe_host.tls_client(s)
    s.sendall(UPGRADE)
    got = probe_host.read_until(s)
    assert b" 101 " in got.split(b"\r\n", 1)[0], got[:80]
    return s


def close_code(s, wait=30):
    """The code of the host's close frame, 'closed' for the end without one, 'none' for nothing."""
    s.settimeout(wait)
    got = b""
    try:
        while True:
            b = s.recv(65536)
            if not b:
                break
            got += b
            i = 0
            while len(got) - i >= 2:
                n = got[i + 1] & 0x7F
                at = i + 2 + (2 if n == 126 else 8 if n == 127 else 0)
                if n == 126 and len(got) >= i + 4:
                    n = struct.unpack(">H", got[i + 2:i + 4])[0]
                elif n == 127 and len(got) >= i + 10:
                    n = struct.unpack(">Q", got[i + 2:i + 10])[0]
                if len(got) < at + n:
                    break
                if got[i] & 0x0F == 0x8:
                    return struct.unpack(">H", got[at:at + 2])[0] if n >= 2 else 0
                i = at + n
            got = got[i:]
    except OSError:
        return "none"
    return "closed"


def wrap(h, mib):
    # A fragment of 1000 bytes, then one announcing 2^64 - 1000 (a sum that
    # wraps comes back to 0) whose head the 4 KiB of the same read follow;
    # paced, one such pair per read.
    s = opened(h.port)
    sent = send_quietly(s, frame(0x02, b"a" * 1000))
    pair = frame(0x00, b"b" * 1000) + head(0x00, (1 << 64) - 1000) + b"x" * 4096
    n = 0
    while sent and n < mib * 200:
        sent = send_quietly(s, pair)
        n += sent
        time.sleep(0.015)
    return f"KiB sent after the first fragment: {n * 5}; answer: {close_code(s)}"


def message(h, mib, kb, one):
    s = opened(h.port)
    total = mib << 20
    data = b""
    if one:
        data = frame(0x82, b"m" * total)
    else:
        size = kb << 10
        parts = [b"m" * min(size, total - at) for at in range(0, total, size)]
        data = b"".join(frame((0x80 if i == len(parts) - 1 else 0) | (0x02 if i == 0 else 0x00), p)
                        for i, p in enumerate(parts))
    before = figures(h.proc.pid)["cpu"]
    send_quietly(s, data)
    # The echo or close that follows says the message was taken.
    s.settimeout(300)
    got = b""
    try:
        got = s.recv(16)
    except OSError:
        pass
    cpu = figures(h.proc.pid)["cpu"] - before
    s.close()
    return f"host CPU for the message: {cpu:.2f} s; first answer bytes {got[:4].hex()}"


def hold(h, n, mib, seconds, pings=1):
    socks = []
    for _ in range(n):
        s = opened(h.port, h.tls)
        send_quietly(s, frame(0x02, b"h" * (mib << 20)))  # a whole fragment, the message unfinished
        socks.append(s)
    t0 = time.time()
    while time.time() - t0 < seconds:
        for s in socks:
            if pings:
                send_quietly(s, frame(0x89, b"p"))
        time.sleep(1)
    held = figures(h.proc.pid)["rss"]
    codes = []
    for s in socks:
        codes.append(str(close_code(s, 2)))
        s.close()
    return f"RSS while held {held:.0f} MiB; answers after {seconds} s: {' '.join(codes)}"


def headers(h, n, mib):
    socks = []
    for _ in range(n):
        s = opened(h.port)
        send_quietly(s, head(0x02, mib << 20))
        socks.append(s)
    time.sleep(1)
    f = figures(h.proc.pid)
    for s in socks:
        s.close()
    return f"with {n} heads waiting: address space {f['vm']:.0f} MiB, RSS {f['rss']:.0f} MiB"


def renegotiate(h):
    # A TLS 1.2 client that asks to renegotiate once connected ('R' on s_client's input).
    p = subprocess.Popen(["openssl", "s_client", "-connect", f"127.0.0.1:{h.port}", "-tls1_2", "-quiet",
                          "-no_ign_eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    time.sleep(1.5)
    t0 = time.time()
    p.stdin.write(b"R\n")
    p.stdin.flush()
    try:
        out, _ = p.communicate(timeout=20)
        ended = f"client ended after {time.time() - t0:.1f} s"
    except Exception:
        p.kill()
        out, _ = p.communicate()
        ended = "client still waiting after 20 s"
    tail = [l for l in out.decode(errors="replace").splitlines() if l.strip()][-2:]
    return f"{ended}; last client lines: {tail}"


def values_text(args):
    return [a for a in args[1:] if "=" not in a]


def main():
    host, module, args = probe_host.host_arguments(sys.argv[1:])
    probe = args[0]
    settings = [a for a in args[1:] if "=" in a]
    values = [int(a) for a in args[1:] if "=" not in a and a != "tls"]
    tls = probe == "renegotiate" or "tls" in values_text(args)
    h = probe_host.LoneHost(host, module, settings, tls, "frames-probe-")
    try:
        before = figures(h.proc.pid)
        peak = Peak(h.proc.pid)
        peak.start()
        if probe == "wrap":
            seen = wrap(h, values[0])
        elif probe in ("fragments", "oneframe"):
            seen = message(h, values[0], values[1] if len(values) > 1 else 0, probe == "oneframe")
        elif probe == "hold":
            seen = hold(h, *values)
        elif probe == "headers":
            seen = headers(h, *values)
        elif probe == "renegotiate":
            seen = renegotiate(h)
        else:
            raise SystemExit(__doc__)
        time.sleep(1)
        peak.running = False
        after = figures(h.proc.pid)
        print(f"{probe} {' '.join(args[1:])}: {seen}")
        print(f"  CPU s {before['cpu']:.2f} -> {after['cpu']:.2f}; RSS MiB before {before['rss']:.0f}, "
              f"peak {peak.rss:.0f}, after {after['rss']:.0f}; address space peak {peak.vm:.0f} MiB; "
              f"descriptors {before['fds']} -> {after['fds']}; threads {before['threads']} -> {after['threads']}")
    finally:
        h.stop()


if __name__ == "__main__":
    main()
