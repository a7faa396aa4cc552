#!/usr/bin/env python3
"""What large static files cost a gateway host, measured over real sockets
against the host of a build (no application server behind it).

  (A) --gets GETs of a --big-mib file, each connection closed as soon as its
      request is sent: the host's peak RSS, its RSS and CPU seconds once it
      is quiet again;
  (B) --idle clients each GET the same file and read nothing for 5 s, then
      close: RSS while they hang on and once they closed;
  (C) one GET of a --huge-mib file, plain and on TLS 1.2: the time to the
      first byte of the answer and to its last, the host's peak RSS, whether
      the body arrived whole;
  (D) a HEAD of the --huge-mib file: the time it took and the bytes the host
      read meanwhile (/proc/PID/io rchar);
  (E) a GET of the --big-mib file with "Accept-Encoding: gzip, deflate": the
      host's CPU seconds for it and the encoding it came in.

  bench/files/probe.py BUILD_DIR [BUILD_DIR ...] [--gets N] [--idle N] [--big-mib N] [--huge-mib N]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

MiB, Results = probe_host.MiB, probe_host.Results


class Host(probe_host.LoneHost):
    """The host of a build with a big and a huge file of random-looking bytes."""

    def __init__(self, build, big, huge, tls=False):
        self.big, self.huge = big, huge
        super().__init__(os.path.join(build, "host", "tessaro-host"), tls=tls, prefix="files-probe-")

    def plant(self):
        block = os.urandom(MiB)
        for name, size in (("big.bin", self.big), ("huge.bin", self.huge)):
            with open(os.path.join(self.web, name), "wb") as f:
                for _ in range(size // MiB):
                    f.write(block)

    def rchar(self):
        with open(f"/proc/{self.proc.pid}/io") as f:
            for line in f:
                if line.startswith("rchar:"):
                    return int(line.split()[1])
        return 0


def request(path, method="GET", fields=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{fields}\r\n".encode()


def read_answer(s):
    """(head, body bytes, seconds to the first byte, seconds to the last) of one answer."""
    start = time.monotonic()
    got = b""
    first = None
    while b"\r\n\r\n" not in got:
        chunk = s.recv(65536)
        if not chunk:
            return got, 0, first, time.monotonic() - start
        if first is None:
            first = time.monotonic() - start
        got += chunk
    head, _, rest = got.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    n = len(rest)
    while n < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        n += len(chunk)
    return head.decode(errors="replace"), n, first, time.monotonic() - start


def probe_a(host, res, gets):
    base = host.quiet()
    peak = probe_host.Peak(host.proc.pid)
    peak.start()
    for _ in range(gets):
        s = host.connect()
        s.sendall(request("/big.bin"))
        s.close()
    after = host.quiet()
    peak.stop()
    res.add("A", "RSS before (MiB)", f"{base['rss']:.0f}")
    res.add("A", "peak RSS (MiB)", f"{peak.rss:.0f}")
    res.add("A", "RSS once quiet (MiB)", f"{after['rss']:.0f}")
    res.add("A", "CPU for the GETs (s)", f"{after['cpu'] - base['cpu']:.2f}")


def probe_b(host, res, idle):
    base = host.quiet()
    socks = []
    for _ in range(idle):
        s = host.connect()
        s.sendall(request("/big.bin"))
        socks.append(s)
    time.sleep(5)
    held = host.figures()
    for s in socks:
        s.close()
    after = host.quiet()
    res.add("B", "RSS before (MiB)", f"{base['rss']:.0f}")
    res.add("B", f"RSS with {idle} readers idle (MiB)", f"{held['rss']:.0f}")
    res.add("B", "RSS once they closed (MiB)", f"{after['rss']:.0f}")


def probe_c(host, res, label):
    host.quiet()
    peak = probe_host.Peak(host.proc.pid)
    peak.start()
    s = host.connect()
    s.sendall(request("/huge.bin"))
    head, n, first, last = read_answer(s)
    s.close()
    peak.stop()
    whole = n == host.huge and " 200 " in head.split("\r\n")[0] + " "
    res.add("C", f"{label} first byte (ms)", f"{first * 1000:.0f}" if first is not None else "none")
    res.add("C", f"{label} last byte (s)", f"{last:.2f}")
    res.add("C", f"{label} peak RSS (MiB)", f"{peak.rss:.0f}")
    res.add("C", f"{label} body whole", "yes" if whole else f"no ({n} bytes)")


def probe_d(host, res):
    host.quiet()
    before = host.rchar()
    s = host.connect()
    start = time.monotonic()
    s.sendall(request("/huge.bin", "HEAD"))
    got = probe_host.read_until(s)
    took = time.monotonic() - start
    s.close()
    res.add("D", "HEAD answered in (ms)", f"{took * 1000:.0f}")
    res.add("D", "bytes read by the host (MiB)", f"{(host.rchar() - before) / MiB:.1f}")
    res.add("D", "status line", got.split(b"\r\n")[0].decode(errors="replace"))


def probe_e(host, res):
    base = host.quiet()
    s = host.connect()
    s.sendall(request("/big.bin", fields="Accept-Encoding: gzip, deflate\r\n"))
    head, n, _, _ = read_answer(s)
    s.close()
    after = host.quiet()
    encoding = "identity"
    for line in head.split("\r\n"):
        if line.lower().startswith("content-encoding:"):
            encoding = line.split(":", 1)[1].strip()
    res.add("E", "CPU for one gzip-accepting GET (s)", f"{after['cpu'] - base['cpu']:.2f}")
    res.add("E", "encoding, body bytes", f"{encoding}, {n}")


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results()
    for tls in (False, True):
        host = Host(build, args.big_mib * MiB, args.huge_mib * MiB, tls)
        try:
            if tls:
                probe_c(host, res, "TLS")
            else:
                probe_a(host, res, args.gets)
                probe_b(host, res, args.idle)
                probe_c(host, res, "plain")
                probe_d(host, res)
                probe_e(host, res)
        finally:
            host.stop()
    return res


def main():
    a = probe_host.builds_parser(__doc__)
    a.add_argument("--gets", type=int, default=16)
    a.add_argument("--idle", type=int, default=8)
    a.add_argument("--big-mib", type=int, default=64)
    a.add_argument("--huge-mib", type=int, default=128)
    return probe_host.probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    main()
