#!/usr/bin/env python3
"""What WebSockets that end on a refused frame leave the host holding, over
real sockets against the host of each build, plain and on TLS.

  For each road (a start command on /ws, 1 KiB binary on /passthrough to a
  server that holds its connections) and each refused frame (a reserved
  operation, the first reserved bit), --count WebSockets from 127.0.0.1 are
  opened, then each sends in one write the message and then the refused
  frame and reads until the host's close frame (or --wait seconds), then
  all close. --settle seconds after
  the last one closed: the host's descriptors above what it held before
  (a host that closes what it ends holds none), and how many close frames
  came with the code 1002. Each road and frame on a host of its own.

  bench/closing/refused.py BUILD_DIR [BUILD_DIR ...] [--rounds N] [--count N]
                           [--settle S] [--wait S]

With two build folders the runs go in ABBA order (--rounds of each build);
each figure is given as median [min-max] of the rounds. The figures are
observed, never asserted.
"""
import os
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

ROADS = {
    "/ws start": ("/ws", probe_host.client_frame(b"\x01\x00\x00\x00\x00")),
    "/passthrough 1 KiB": ("/passthrough", probe_host.client_frame(bytes(range(256)) * 4)),
}
KINDS = {
    "reserved opcode": b"\x83\x80\x00\x00\x00\x00",
    "RSV1": b"\xc2\x80\x00\x00\x00\x00",
}


def close_code(sock, wait, got=b""):
    """The code of the host's close frame, after any other frames (got: the
    bytes of them already read); else how the stream ended first ("end",
    "reset", "time-out": probe_host.ending_of)."""
    sock.settimeout(wait)
    try:
        while True:
            while len(got) >= 2:
                n, at = got[1] & 0x7F, 2
                if n == 126:
                    at = 4
                elif n == 127:
                    at = 10
                if len(got) < at:
                    break
                if at > 2:
                    n = int.from_bytes(got[2:at], "big")
                if len(got) < at + n:
                    break
                if got[0] & 0x0F == 0x8:
                    return struct.unpack(">H", got[at:at + 2])[0] if n >= 2 else 1005
                got = got[at + n:]
            chunk = sock.recv(65536)
            if not chunk:
                return "end"
            got += chunk
    except OSError as e:
        return probe_host.ending_of(e)


def one_kind(host, path, message, frame, count, wait):
    """count WebSockets, all opened first, then each ending on frame behind
    message, then all closed: the close frames with 1002, and how the others
    ended ({close code or ending: count})."""
    origin = ("https://" if host.tls else "http://") + "127.0.0.1"
    request = probe_host.upgrade_request(origin=origin).replace(b"/ws", path.encode(), 1)
    opened = []  # (socket, what came after the answer to the upgrade)
    try:
        for _ in range(count):
            s = host.connect(timeout=wait)
            opened.append((s, b""))
            s.sendall(request)
            head = probe_host.read_until(s)
            if not head.startswith(b"HTTP/1.1 101"):
                raise RuntimeError(f"no upgrade: {head[:80]!r}")
            opened[-1] = (s, head.split(b"\r\n\r\n", 1)[1])
        others = {}
        for s, early in opened:
            sent = probe_host.send_ending(s, message + frame)  # one write
            code = close_code(s, wait, early)
            code = probe_host.stream_end(code, sent) if isinstance(code, str) else code
            others[code] = others.get(code, 0) + 1
        return others.pop(1002, 0), others
    finally:
        for s, _ in opened:
            s.close()


def started(exe, tls, app_port):
    """A host of exe on a free port; started again (five tries) when the
    port was taken meanwhile and it ended at its start."""
    for _ in range(5):
        host = probe_host.LoneHost(exe, settings=["IdleTimeout=10"], tls=tls, prefix="refused-probe-",
                                   app_port=app_port)
        if host.proc.poll() is None:
            return host
        host.stop()
    raise RuntimeError(f"{exe} ended at its start ({host.proc.returncode})")


def run(build, args, tls):
    """The figures of each road and frame, each on a host of its own."""
    exe = os.path.join(build, "host", "tessaro-host")
    out = {}
    for road, (path, message) in ROADS.items():
        for kind, frame in KINDS.items():
            holder = probe_host.HoldingServer()
            holder.start()
            with started(exe, tls, holder.port) as host:
                before = host.quiet(10)["fds"]
                coded, others = one_kind(host, path, message, frame, args.count, args.wait)
                if others:
                    print(f"  {road}, {kind}: without 1002: "
                          + ", ".join(f"{k} {v}" for k, v in sorted(others.items(), key=str)), flush=True)
                time.sleep(args.settle)
                if host.proc.poll() is not None:
                    raise RuntimeError(f"the host of {build} ended ({host.proc.returncode})")
                out[(road, kind, "descriptors held")] = host.figures()["fds"] - before
                out[(road, kind, "close 1002")] = coded
            holder.close()
    return out


def main():
    a = probe_host.builds_parser(__doc__)
    a.add_argument("--rounds", type=int, default=2)
    a.add_argument("--count", type=int, default=100)
    a.add_argument("--settle", type=float, default=3.0)
    a.add_argument("--wait", type=float, default=5.0)
    args = a.parse_args()
    order = []
    for r in range(args.rounds):
        order += args.builds if r % 2 == 0 else list(reversed(args.builds))
    seen = {b: [] for b in args.builds}
    for build in order:
        for tls in (False, True):
            print(f"--- {build} {'TLS' if tls else 'plain'}", flush=True)
            figures = run(build, args, tls)
            for (road, kind, what), v in figures.items():
                print(f"  {road}, {kind}: {what} {v}", flush=True)
            seen[build].append({(tls,) + k: v for k, v in figures.items()})
    print(f"\n=== summary ({args.count} WebSockets a row, {args.settle:g} s after they closed)")
    print("| scheme | road | frame | measure | " + " | ".join(args.builds) + " |")
    print("|" + "---|" * (4 + len(args.builds)))
    keys = []
    for r in seen[args.builds[0]]:
        keys += [k for k in r if k not in keys]
    for key in keys:
        cells = []
        for b in args.builds:
            vals = [r[key] for r in seen[b] if key in r]
            cells.append(f"{statistics.median(vals):g} [{min(vals)}-{max(vals)}]")
        tls, road, kind, what = key
        print(f"| {'TLS' if tls else 'plain'} | {road} | {kind} | {what} | " + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
