#!/usr/bin/env python3
"""Probes the host's bounds over real sockets, as an anonymous client would.

  probe.py [--host PATH] [--module PATH] PROBE [settings...]

PROBE is one of:
  static-post SIZE_MB [chunked]   one POST of SIZE_MB to a static file
  upload SIZE_MB                  one upload slice of SIZE_MB
  drip N SECONDS                  N requests fed one byte a second; open ones after SECONDS
  tls-half N SECONDS              N TLS connections silent after part of a ClientHello

Extra arguments are INI lines of [TESSARO] ("MaxRequestTime=5"). Prints the host's
RSS (MiB) and descriptors before, at the peak and after, and what the probe saw.
"""
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402

ROOT = probe_host.ROOT
free_port = probe_host.free_port


class Host(probe_host.LoneHost):
    """The host on a web root of one file and an upload folder."""

    def __init__(self, host, module, settings, tls):
        super().__init__(host, module, settings, tls, "limits-probe-")
        # Settings and pools warm with one request first.
        self.request(b"GET /file.txt HTTP/1.1\r\nHost: x\r\n\r\n", tls)

    def plant(self):
        os.makedirs(os.path.join(self.web, "upload"), exist_ok=True)
        with open(os.path.join(self.web, "file.txt"), "w") as f:
            f.write("hello\n")

    def request(self, data, tls=False):
        s = socket.create_connection(("127.0.0.1", self.port))
        if tls:
            s = probe_host.tls_client(s)
        s.sendall(data)
        s.settimeout(10)
        try:
            s.recv(4096)
        except OSError:
            pass
        s.close()

    def stats(self):
        f = self.figures()
        return f["rss"], f["fds"], f["threads"]


def answer_status(s, wait=60):
    s.settimeout(wait)
    return probe_host.read_until(s, b"\r\n").split(b"\r\n", 1)[0].decode(errors="replace")


def send_body(s, size, chunked):
    block = b"x" * (1 << 20)
    try:
        for _ in range(size):
            s.sendall((b"100000\r\n" + block + b"\r\n") if chunked else block)
        if chunked:
            s.sendall(b"0\r\n\r\n")
        return True
    except OSError:
        return False


def static_post(h, size_mb, chunked):
    s = socket.create_connection(("127.0.0.1", h.port))
    head = b"POST /file.txt HTTP/1.1\r\nHost: x\r\n"
    head += b"Transfer-Encoding: chunked\r\n\r\n" if chunked else b"Content-Length: %d\r\n\r\n" % (size_mb << 20)
    s.sendall(head)
    t0 = time.time()
    whole = send_body(s, size_mb, chunked)
    status = answer_status(s)
    s.close()
    return f"answer: {status!r}; body sent whole: {whole}; {time.time() - t0:.1f} s"


def upload(h, size_mb):
    s = socket.create_connection(("127.0.0.1", h.port))
    n = size_mb << 20
    s.sendall(b"POST /file.txt HTTP/1.1\r\nHost: x\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: big.bin\r\n"
              b"file-size: %d\r\nslices: 1\r\nContent-Length: %d\r\n\r\n" % (n, n))
    whole = send_body(s, size_mb, False)
    status = answer_status(s)
    s.settimeout(10)
    try:
        body = s.recv(4096)
    except OSError:
        body = b""
    s.close()
    size = os.path.getsize(os.path.join(h.dir, "web", "upload", "big.bin"))
    return f"answer: {status!r}; sent whole: {whole}; file holds {size} bytes; {body[-80:]!r}"


def still_open(socks):
    n = 0
    for s in socks:
        s.setblocking(False)
        try:
            b = s.recv(65536)
            if b and b.startswith(b"HTTP/1.1 408"):
                continue  # answered: the close follows
            if b:
                n += 1
        except BlockingIOError:
            n += 1
        except OSError:
            pass
    return n


def drip(h, n, seconds):
    socks = [socket.create_connection(("127.0.0.1", h.port)) for _ in range(n)]
    text = b"GET /file.txt HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 1000
    t0 = time.time()
    i = 0
    while time.time() - t0 < seconds:
        for s in socks:
            try:
                s.send(text[i:i + 1])
            except OSError:
                pass
        i += 1
        time.sleep(1)
    held = h.stats()[1]
    left = still_open(socks)
    for s in socks:
        s.close()
    return f"{left} of {n} still open after {seconds} s (host descriptors then: {held})"


def tls_half(h, n, seconds):
    # A TLS record header and the start of a ClientHello, then silence.
    partial = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]) + b"\x11" * 20
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", h.port))
        s.sendall(partial)
        socks.append(s)
    time.sleep(seconds)
    held = h.stats()[1]
    left = still_open(socks)
    for s in socks:
        s.close()
    return f"{left} of {n} still open after {seconds} s (host descriptors then: {held})"


def main():
    host, module, args = probe_host.host_arguments(sys.argv[1:])
    probe = args[0]
    settings = [a for a in args[1:] if "=" in a]
    values = [a for a in args[1:] if "=" not in a]
    h = Host(host, module, settings, probe == "tls-half")
    try:
        before = h.stats()
        peak = probe_host.Peak(h.proc.pid)
        peak.start()
        if probe == "static-post":
            seen = static_post(h, int(values[0]), len(values) > 1 and values[1] == "chunked")
        elif probe == "upload":
            seen = upload(h, int(values[0]))
        elif probe == "drip":
            seen = drip(h, int(values[0]), int(values[1]))
        elif probe == "tls-half":
            seen = tls_half(h, int(values[0]), int(values[1]))
        else:
            raise SystemExit(__doc__)
        time.sleep(1)
        peak.running = False
        after = h.stats()
        print(f"{probe} {' '.join(args[1:])}: {seen}")
        print(f"  RSS MiB before {before[0]:.1f}, peak {peak.rss:.1f}, after {after[0]:.1f}; "
              f"descriptors {before[1]} -> {after[1]}; threads {before[2]} -> {after[2]}")
    finally:
        h.stop()


if __name__ == "__main__":
    main()
