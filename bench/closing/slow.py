#!/usr/bin/env python3
"""What honest slow readers of WebSockets that the idle rule ends get, measured
over real sockets against the host of each build given, the builds of a case
at the same time (each its own host and port; --serial: one after another).

  A case: the road (--road ws: "/ws" of a host without an application
  server; relay: "/passthrough" to a stand-in server), plain or on TLS 1.2
  (--tls), the readers' pace (--pace KiB a second; 0: reads nothing), their
  receive buffer (--rcvbuf bytes, set before connect; the kernel doubles
  it), the bytes queued for each (--queued) and the host's IdleTimeout
  (--idle-timeout seconds); --readers browsers (2) at once on each build.
  On the ws road each reader opens /ws (an upgrade with the Origin of its
  scheme), sends round(queued / 127) pings of 125 bytes in one go (500 for
  63,500 bytes, 2,000 for 254,000), then nothing more (no pong answers the
  host's pings either), and reads pace / 2 KiB every 0.5 s from its first
  ping on; got: the pongs it read of those it sent. On the relay road each
  opens /passthrough and sends one small message; the server reads its first
  byte, writes the queued bytes to the relay, then holds the connection,
  silent, so that the idle rule ends the relay while its browser still
  reads slowly; got: the bytes of the binary frames read of those queued.
  For each reader: got of all, the close frame's code (none: no close
  frame; frames after it are counted), how its stream ended and the
  seconds from its last write (its pings, its message) to that end:
  "orderly" (read up to the host's FIN; on TLS its close_notify, then its
  FIN), "FIN without close_notify" (TLS), "reset" (its kernel saw the host's
  reset, looked at in tcp_info every 0.1 s: what its buffer then holds is
  read at once and counted; a reader that reads nothing leaves it), an end
  then a reset, or "open" at the case's limit: queued / pace + IdleTimeout
  + 60 s (reading nothing: IdleTimeout + 60 s; --margin sets the 60 s). Whole: every byte and the
  host's FIN, no reset (on TLS with or without its close_notify).
  A reader that reads nothing also gives "left in kernel": at its end (or
  at the limit), before it closes, the sockets on the host's port toward
  its address and port that no descriptor of the host holds (TIME-WAIT
  aside), with the bytes queued in them.
  The window's steps: every 0.1 s each reader's kernel counts the bytes it
  received in order (tcpi_bytes_received: on the loopback what the host's
  socket saw acknowledged, its "taken"); a step is a rise of that count.
  Given per reader: the median step [least-most] and the median time
  between steps, from a second after its first ping (before: the buffers'
  first fill) to its end.
  The defaults are the sweep's middle: ws, plain, 4 KiB a second, 32 KiB,
  254,000 bytes (2,000 pongs), IdleTimeout 6.

  bench/closing/slow.py BUILD_DIR [BUILD_DIR ...] [--road ws|relay] [--tls]
                        [--pace KiB/s] [--rcvbuf B] [--queued B]
                        [--idle-timeout S] [--readers N] [--serial]
                        [--label TEXT] [--summary] [--reads]

One line per build; --summary adds a markdown row of the case (a column per
build; a reader that got less than all is bold) and one of the steps;
--reads prints each reader's steps in full. bench/closing/slow_sweep.sh runs
the sweep of cases. The figures are observed, never asserted.
"""
import argparse
import os
import socket
import ssl
import statistics
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import probe_host  # noqa: E402
import flood  # noqa: E402

PING = probe_host.client_frame(b"p" * 125, 0x9)
TICK = 0.5  # the readers read every so many seconds
LOOK = 0.1  # and look at their kernel's counts every so many
TCP_CLOSE, TCP_CLOSE_WAIT = 7, 8


class WritingServer(probe_host.HoldingServer):
    """The application server of the relay road: on each connection it reads
    the browser's first byte, writes `queued` bytes, then reads (drops) what
    comes and writes nothing more until the relay ends the connection."""

    def __init__(self, queued):
        super().__init__()
        self.queued = queued

    def took(self, c):
        threading.Thread(target=self.write, args=(c,), daemon=True).start()

    def write(self, c):
        try:
            if c.recv(1):
                c.sendall(os.urandom(self.queued))
                while c.recv(65536):
                    pass
        except OSError:
            pass


class Host(probe_host.LoneHost):
    """The host of a build with its IdleTimeout, plain or on TLS; with a
    WritingServer behind it for the relay road."""

    def __init__(self, build, idle, tls, queued=0):
        self.server = None
        if queued:
            self.server = WritingServer(queued)
            self.server.start()
        # Started again (three tries) when it ended at its start: its free
        # port may have been taken meanwhile by the cases beside it.
        for _ in range(3):
            super().__init__(os.path.join(build, "host", "tessaro-host"), settings=[f"IdleTimeout={idle}"],
                             tls=tls, prefix="slow-probe-", app_port=self.server.port if self.server else None)
            if self.proc.poll() is None and probe_host.wait_accepting(self.port):
                break
            probe_host.LoneHost.stop(self)
        else:
            raise RuntimeError(f"the host of {build} ended at its start ({self.proc.returncode})")

    def stop(self):
        super().stop()
        if self.server:
            self.server.close()


def tcp_info(s):
    """(state, bytes received in order) of a socket, from its kernel."""
    b = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 232)
    return b[0], struct.unpack_from("Q", b, 128)[0] if len(b) >= 136 else 0


def kernel_left(host, peer):
    """The sockets on the host's port toward peer (address, port) that no
    descriptor of the host holds, TIME-WAIT aside: (count, bytes queued, states)."""
    inodes = flood.socket_inodes(host.proc.pid)
    local = f"0100007F:{host.port:04X}"
    remote = flood.hex_of(peer[0]) + f"{peer[1]:04X}"
    n, queued, states = 0, 0, []
    with open(f"/proc/{host.proc.pid}/net/tcp") as f:
        next(f)
        for line in f:
            w = line.split()
            if w[1] == local and w[2] == remote and w[3] != "06" and w[9] not in inodes:
                n += 1
                queued += int(w[4].split(":")[0], 16)
                states.append(w[3])
    return n, queued, states


class Frames:
    """What the host sent a reader after the upgrade's answer: pongs, binary
    bytes and its pings, its close frame's code and the frames after it."""

    def __init__(self):
        self.inbox = bytearray()
        self.pongs = self.binary = self.pings = self.after_close = 0
        self.close = None

    def feed(self, data):
        self.inbox += data
        at = 0
        while len(self.inbox) - at >= 2:
            op, n, head = self.inbox[at] & 0x0F, self.inbox[at + 1] & 0x7F, 2
            if n >= 126:
                head = 4 if n == 126 else 10
                if len(self.inbox) - at < head:
                    break
                n = int.from_bytes(self.inbox[at + 2:at + head], "big")
            if len(self.inbox) - at < head + n:
                break
            if self.close is not None:
                self.after_close += 1
            elif op == 0x8:
                self.close = int.from_bytes(self.inbox[at + head:at + head + 2], "big") if n >= 2 else 1005
            elif op == 0xA:
                self.pongs += 1
            elif op == 0x9:
                self.pings += 1
            elif op in (0x1, 0x2, 0x0):
                self.binary += n
            at += head + n
        del self.inbox[:at]


NOT_NOW = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def reader(host, case, out, limit_at):
    """One reader of case on host (see the top); its figures in out."""
    tls, pace, relay = case.tls, case.pace, case.road == "relay"
    pings = int(round(case.queued / 127)) if not relay else 0
    out.update(sent=pings, queued=case.queued, got=0, close=None, after_close=0, end="connect", seconds=None,
               steps=[], left=None, sending=0.0)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, case.rcvbuf)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", host.port))
        peer = s.getsockname()
        if tls:
            s = flood.tls_context().wrap_socket(s, suppress_ragged_eofs=False)
        origin = ("https://" if tls else "http://") + "127.0.0.1"
        upgrade = probe_host.upgrade_request(origin=origin)
        if relay:
            upgrade = upgrade.replace(b"GET /ws ", b"GET /passthrough ", 1)
        s.sendall(upgrade)
        got = probe_host.read_until(s)
    except OSError as e:
        out["end"] = f"connect: {e}"
        return
    head, _, rest = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        out["end"] = "upgrade: " + head.split(b"\r\n", 1)[0].decode(errors="replace")
        s.close()
        return
    frames = Frames()
    frames.feed(rest)
    pending = memoryview(PING * pings if not relay else probe_host.client_frame(b"x"))
    s.setblocking(False)
    began = time.monotonic()
    quiet_at = None  # when its last byte went: the idle time starts there
    last_count = 0
    tick, budget = began, int(pace * 1024 * TICK)
    end, end_at = None, None

    def drain(most):
        """Reads at most `most` bytes now; how the stream ended, or None."""
        n = 0
        while n < most:
            try:
                chunk = s.recv(min(65536, most - n))
            except NOT_NOW:
                return None
            except ssl.SSLEOFError:
                return "EOF without close_notify"
            except ssl.SSLError as e:
                return "TLS " + (e.reason or e.__class__.__name__)
            except ConnectionResetError:
                return "reset"
            except OSError as e:
                return os.strerror(e.errno) if e.errno else str(e)
            if not chunk:
                return "eof"
            n += len(chunk)
            frames.feed(chunk)
        return None

    while end is None:
        now = time.monotonic()
        while len(pending):
            try:
                pending = pending[s.send(pending[:16384]):]
            except NOT_NOW:
                break
            except OSError:
                pending = pending[:0]
            if not len(pending):
                quiet_at = time.monotonic()
        try:
            state, count = tcp_info(s)
        except OSError:
            state, count = TCP_CLOSE, last_count
        if count != last_count:
            out["steps"].append((now - began, count - last_count))
            last_count = count
        if state == TCP_CLOSE:
            # A reset: what the reader's buffer holds is read now (one that
            # reads nothing leaves it).
            end, end_at = "reset", now
            if pace:
                drain(1 << 30)
            break
        if state == TCP_CLOSE_WAIT and not pace:
            end, end_at = "the host's end, unread", now
            break
        if pace and now >= tick:
            end = drain(budget)
            end_at = now
            tick += TICK
        if now >= limit_at:
            end, end_at = "open", now
            break
        time.sleep(max(0.0, min(LOOK, tick - time.monotonic()) if pace else LOOK))
    if end == "EOF without close_notify":
        # Told by the state seen before the read: the reader's TLS answers
        # such an end with an alert, which the host's closed socket resets.
        end = "FIN without close_notify" if state == TCP_CLOSE_WAIT else end
    elif end == "eof":
        # The stream's end (on TLS the close_notify): the connection's own
        # end decides, the host's FIN or a reset after it.
        until = time.monotonic() + 2
        state = tcp_info(s)[0]
        while state != TCP_CLOSE and time.monotonic() < until:
            time.sleep(0.05)
            state = tcp_info(s)[0]
        if state == TCP_CLOSE:
            end = ("close_notify" if tls else "end") + ", then reset"
        elif state == TCP_CLOSE_WAIT:
            end = "orderly"
        else:
            end = ("close_notify" if tls else "end") + ", no FIN"
    if pace == 0:
        out["left"] = kernel_left(host, peer)
    s.close()
    quiet_at = quiet_at or began
    out.update(got=frames.binary if relay else frames.pongs, close=frames.close, after_close=frames.after_close,
               end=end, seconds=end_at - quiet_at, sending=quiet_at - began)


class Case:
    def __init__(self, args):
        self.road, self.tls, self.pace = args.road, args.tls, args.pace
        self.rcvbuf, self.queued, self.idle, self.readers = args.rcvbuf, args.queued, args.idle_timeout, args.readers
        self.margin = args.margin

    def limit(self):
        return (self.queued / (self.pace * 1024) if self.pace else 0) + self.idle + self.margin

    def label(self):
        return (f"{self.road}, {'TLS' if self.tls else 'plain'}, "
                + (f"{self.pace:g} KiB/s" if self.pace else "reads nothing")
                + f", rcvbuf {self.rcvbuf // 1024} KiB, queued {self.queued:,} B, IdleTimeout {self.idle}")


def run_build(build, case, outs):
    """The case's readers on a host of build, at once; their figures in outs."""
    try:
        host = Host(build, case.idle, case.tls, case.queued if case.road == "relay" else 0)
    except (OSError, RuntimeError) as e:
        for o in outs:
            o.update(end=f"host: {e}", got=0, sent=0, queued=case.queued, close=None, seconds=None, steps=[])
        return
    try:
        limit_at = time.monotonic() + case.limit()
        ts = [threading.Thread(target=reader, args=(host, case, o, limit_at), daemon=True) for o in outs]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    finally:
        host.stop()


def whole_of(case, o):
    return o["queued"] if case.road == "relay" else o["sent"]


def steps_of(o):
    """The median step [least-most] and the median seconds between steps,
    from a second after its first ping (before: the buffers' first fill)."""
    steady = [(t, d) for t, d in o.get("steps", []) if t >= 1.0]
    st = [d for _, d in steady]
    times = [t for t, _ in steady]
    if len(st) < 2:
        return "no steps" if not st else f"1 step of {st[0]} B"
    gaps = [b - a for a, b in zip(times, times[1:])]
    return f"{statistics.median(st):.0f} B [{min(st)}-{max(st)}] every {statistics.median(gaps):.1f} s ({len(st)})"


def line(case, o):
    """A reader's figures in a line."""
    text = f"{o['got']}/{whole_of(case, o)}"
    text += f" close {o['close']}" if o.get("close") is not None else " no close"
    if o.get("after_close"):
        text += f" ({o['after_close']} frames after it)"
    text += f" {o['end']}"
    if o.get("seconds") is not None:
        text += f" {o['seconds']:.1f} s"
    if o.get("sending", 0) > 1:
        text += f" (its writes took {o['sending']:.1f} s)"
    if o.get("left") is not None:
        n, q, states = o["left"]
        text += f", left in kernel: {n}" + (f" ({q} B queued, state {','.join(states)})" if n else "")
    return text


def ends_of(outs):
    kinds = sorted({o["end"] for o in outs})
    return "/".join("FIN, no close_notify" if k == "FIN without close_notify" else k for k in kinds)


def cell(case, outs):
    """The markdown cell of one build's readers."""
    def whole(o):
        return (o["got"] == whole_of(case, o) and o["end"] in ("orderly", "FIN without close_notify")
                and not o.get("after_close"))
    if all(whole(o) for o in outs) and outs:
        secs = [o["seconds"] for o in outs]
        codes = sorted({str(o["close"]) for o in outs if o["close"] is not None})
        return (f"{len(outs)} of {len(outs)} whole ({outs[0]['got']}/{whole_of(case, outs[0])}, "
                + (f"close {','.join(codes)}" if codes else "no close frame")
                + (", some without" if codes and any(o["close"] is None for o in outs) else "")
                + f"), {ends_of(outs)} {min(secs):.1f}-{max(secs):.1f} s")
    parts = []
    for o in outs:
        p = f"{o['got']}/{whole_of(case, o)}" + (f" close {o['close']}" if o.get("close") is not None else "")
        p += f" ({o['after_close']} frames after it)" if o.get("after_close") else ""
        p += f" {o['end']}" + (f" {o['seconds']:.1f} s" if o.get("seconds") is not None else "")
        if o.get("left") is not None:
            p += f", left in kernel: {o['left'][0]}"
        parts.append(f"**{p}**" if o["got"] < whole_of(case, o) and case.pace else p)
    return "; ".join(parts)


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("builds", nargs="+", help="build folders (holding host/)")
    a.add_argument("--road", choices=("ws", "relay"), default="ws")
    a.add_argument("--tls", action="store_true")
    a.add_argument("--pace", type=float, default=4, help="KiB a reader reads a second (0: nothing)")
    a.add_argument("--rcvbuf", type=int, default=32768, help="the readers' receive buffer, bytes")
    a.add_argument("--queued", type=int, default=254000, help="bytes queued for each reader")
    a.add_argument("--idle-timeout", type=int, default=6)
    a.add_argument("--readers", type=int, default=2)
    a.add_argument("--margin", type=float, default=60,
                   help="seconds the case's limit adds to its reading time and IdleTimeout (60)")
    a.add_argument("--serial", action="store_true", help="the builds one after another")
    a.add_argument("--label", default=None, help="the case's name in the summary")
    a.add_argument("--summary", action="store_true")
    a.add_argument("--reads", action="store_true", help="each reader's steps in full")
    args = a.parse_args()
    case = Case(args)
    label = args.label or case.label()
    print(f"case: {case.label()}; limit {case.limit():.0f} s", flush=True)
    results = {b: [{} for _ in range(case.readers)] for b in args.builds}
    began = time.monotonic()
    threads = [threading.Thread(target=run_build, args=(b, case, results[b]), daemon=True) for b in args.builds]
    for t in threads:
        t.start()
        if args.serial:
            t.join()
    for t in threads:
        t.join()
    for b in args.builds:
        print(f"=== {b}: " + " | ".join(f"reader {i + 1}: {line(case, o)}" for i, o in enumerate(results[b])),
              flush=True)
        print(f"    steps: " + " | ".join(f"reader {i + 1}: {steps_of(o)}" for i, o in enumerate(results[b])))
        if args.reads:
            for i, o in enumerate(results[b]):
                print(f"    reader {i + 1} steps (s, B): "
                      + " ".join(f"{t:.1f}:{d}" for t, d in o.get("steps", [])))
    print(f"took {time.monotonic() - began:.0f} s")
    if args.summary:
        print("\n=== summary")
        print("| case | road | TLS | pace KiB/s | rcvbuf KiB | queued B | IdleTimeout | "
              + " | ".join(args.builds) + " |")
        print("|" + "---|" * (7 + len(args.builds)))
        print(f"| {label} | {case.road} | {'TLS' if case.tls else 'plain'} | {case.pace:g} | {case.rcvbuf // 1024} | "
              f"{case.queued:,} | {case.idle} | " + " | ".join(cell(case, results[b]) for b in args.builds) + " |")
        print("\n=== steps")
        print(f"| {label} | {case.rcvbuf // 1024} | {case.pace:g} | {'TLS' if case.tls else 'plain'} | "
              + " | ".join("; ".join(steps_of(o) for o in results[b]) for b in args.builds) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
