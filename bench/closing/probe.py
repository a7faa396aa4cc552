#!/usr/bin/env python3
"""Whether the answers before one that ends a connection reach a client that
sent more after it, measured over real sockets against the host of a build
(no application server behind it), plain and on TLS.

  (A) --rounds rounds of each closing request: one write on one connection
      holds a GET of a 900 KiB file (kept by the host's file cache), then a
      request the host answers and closes on (a missing file: 404; no Host
      field: 400; "Connection: close"), then --after GETs; the client reads
      at once. A round counts when the file arrived whole, then the closing
      answer, then an orderly end (on TLS the host's close_notify) and no
      answer after it (the figures also give how each stream ended: "end"
      is an orderly one, on TLS with the host's close_notify).
  (B) --stream-rounds rounds of the same with a --stream-mib MiB file (sent
      from the disk as the connection takes it) first and a GET of a small file with
      "Connection: close" after it: the rounds where answers came after the
      closing one.

  bench/closing/probe.py BUILD_DIR [BUILD_DIR ...] [--rounds N] [--after N]
                         [--stream-rounds N] [--stream-mib N]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import os
import socket
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

MiB, Results = probe_host.MiB, probe_host.Results


class Host(probe_host.LoneHost):
    """The host of a build with a 900 KiB file and a large one in its web root."""

    stream_mib = 64

    def __init__(self, build, tls=False):
        super().__init__(os.path.join(build, "host", "tessaro-host"), tls=tls, prefix="closing-probe-")

    def plant(self):
        with open(os.path.join(self.web, "kept.bin"), "wb") as f:
            f.write(os.urandom(900 << 10))
        with open(os.path.join(self.web, "streamed.bin"), "wb") as f:
            chunk = os.urandom(MiB)
            for _ in range(self.stream_mib):
                f.write(chunk)


def get(path, extra=""):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{extra}\r\n".encode()


CLOSERS = (
    ("404", get("/missing.bin"), 404),
    ("400", b"GET /kept.bin HTTP/1.1\r\n\r\n", 400),
    ("Connection: close", get("/kept.bin", "Connection: close\r\n"), 200),
    # The module's own pages: written by its context, not by the HTTP layer.
    ("start page, Connection: close", get("/", "Connection: close\r\n"), 200),
    ("index.html, Connection: close", get("/index.html", "Connection: close\r\n"), 200),
    ("start page, HTTP/1.0", b"GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 200),
)


def read_to_end(sock, timeout=30):
    """Everything until the stream ends: (bytes, how it ended)."""
    sock.settimeout(timeout)
    parts = []
    try:
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return b"".join(parts), "end"
            parts.append(chunk)
    except OSError as e:
        return b"".join(parts), probe_host.ending_of(e, sock)


def answers(data):
    """(status, body length) of each whole answer, and the bytes left over."""
    out, at = [], 0
    while True:
        end = data.find(b"\r\n\r\n", at)
        if end < 0:
            return out, len(data) - at
        head = data[at:end]
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        if len(data) - (end + 4) < length:
            return out, len(data) - at
        out.append((int(head[9:12]), length))
        at = end + 4 + length


def round_trip(host, first, closer, after):
    """One round: (answers, bytes left over, how the stream ended)."""
    s = socket.create_connection(("127.0.0.1", host.port), timeout=60)
    if host.tls:
        # An end without the host's close_notify is told from one with it.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, suppress_ragged_eofs=False)
    data = get(first) + closer + get("/resources/protocol.js") * after
    if host.tls:
        # An SSL socket is not read and written from two threads at once:
        # the whole write goes first (the sockets' buffers take it).
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 * MiB)
        send_end = probe_host.send_ending(s, data)
        sender = None
    else:
        sender = probe_host.Sender(s, data)
    got, ending = read_to_end(s)
    if sender:
        sender.join(10)
        send_end = sender.ending
    s.close()
    found, left = answers(got)
    # A reset whose error a send took leaves the reads an end: a reset, not
    # an orderly end, unless every answer came first.
    return found, left, probe_host.stream_end(ending, send_end, len(found) >= 2 and left == 0)


def probe_a(host, res, label, rounds, after):
    for name, closer, status in CLOSERS:
        whole = 0
        endings = {}
        for _ in range(rounds):
            found, left, ending = round_trip(host, "/kept.bin", closer, after)
            endings[ending] = endings.get(ending, 0) + 1
            if (len(found) == 2 and found[0] == (200, 900 << 10) and found[1][0] == status and left == 0
                    and ending == "end"):
                whole += 1
        res.add("A", f"{label}, {name}: rounds whole", f"{whole} of {rounds}")
        res.add("A", f"{label}, {name}: endings", ", ".join(f"{k} {v}" for k, v in sorted(endings.items())))


def probe_b(host, res, label, rounds, after, mib):
    kept_open = 0
    for _ in range(rounds):
        closer = get("/resources/protocol.js", "Connection: close\r\n")
        found, left, ending = round_trip(host, "/streamed.bin", closer, after)
        if len(found) > 2:
            kept_open += 1
    res.add("B", f"{label}, {mib} MiB first: rounds answered after the close", f"{kept_open} of {rounds}")


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results()
    Host.stream_mib = args.stream_mib
    for tls in (False, True):
        label = "TLS" if tls else "plain"
        host = Host(build, tls=tls)
        probe_host.run_then_stop(host, res, label, lambda: (
            probe_a(host, res, label, args.rounds, args.after),
            probe_b(host, res, label, args.stream_rounds, args.after, args.stream_mib)), (OSError,))
    return res


def main():
    a = probe_host.builds_parser(__doc__)
    a.add_argument("--rounds", type=int, default=15)
    a.add_argument("--after", type=int, default=2000)
    a.add_argument("--stream-rounds", type=int, default=8)
    a.add_argument("--stream-mib", type=int, default=64)
    return probe_host.probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    main()
