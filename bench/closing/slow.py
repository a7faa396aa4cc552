#!/usr/bin/env python3
"""What honest slow readers of WebSockets that the idle rule ends get, measured
over real sockets against the host of each build given, the builds of a case
at the same time (each its own host and port; --serial: one after another).

  A case: the road (--road ws: "/ws" of a host without an application
  server; relay: "/passthrough" to a stand-in server), plain or on TLS 1.2
  (--tls), the readers' pace (--pace KiB a second; 0: reads nothing), their
  receive buffer (--rcvbuf bytes, set before connect; the kernel doubles
  it), the bytes queued for each (--queued, or --pings N: 127 N bytes) and
  the host's IdleTimeout (--idle-timeout seconds); --readers browsers (2)
  at once on each build, each from an address of its own.
  On the ws road each reader opens /ws (an upgrade with the Origin of its
  scheme), sends round(queued / 127) pings of 125 bytes in one go (500 for
  63,500 bytes, 2,000 for 254,000), then nothing more (no pong answers the
  host's pings either), and reads pace * --tick KiB every --tick seconds
  (0.5) from its first ping on; got: the pongs it read of those it sent.
  On the relay road each opens /passthrough and sends one small message;
  the server reads its first byte, writes the queued bytes to the relay,
  then holds the connection, silent, so that the idle rule ends the relay
  while its browser still reads slowly; got: the bytes of the binary frames
  read of those queued. --pause FROM:TO: the readers read nothing from FROM
  to TO seconds after their pings (their message) went, then go on at their
  pace (what they missed is not made up).
  For each reader: got of all, the close frame's code (none: no close
  frame; frames after it are counted), how its stream ended and the
  seconds from its last write (its pings, its message) to that end:
  "orderly" (read up to the host's FIN; on TLS its close_notify, then its
  FIN), "FIN without close_notify" (TLS), "reset" (its kernel saw the host's
  reset, looked at in tcp_info every 0.1 s, or a send or a read met it,
  short of every byte: what its buffer then holds is read at once and
  counted; a reader that reads nothing leaves it), an end then a reset,
  or "open" at the case's limit: queued / pace + IdleTimeout + the pause
  + 60 s from its pings (reading nothing: IdleTimeout + 60 s;
  --margin sets the 60 s). Whole: every byte and the host's FIN, no
  reset (on TLS with or without its close_notify).
  At the byte level, for a reader whose reads came to its stream's end: on
  TLS (its client fed the raw stream through memory, the records' 5-byte
  headers followed as they come) whether the end came at a record's edge
  or inside a record, after the host's close_notify, or as a record that
  does not decrypt (bad record MAC, wrong version), and whether an alert
  record lies right after a cut record (the host's close_notify sent after
  a record it had cut, which a client reads as that record's rest); then
  whether the last WebSocket frame came whole or was cut ("frame cut": its
  bytes stopped before its length).
  --send-every S: each reader sends a small message every S seconds from
  its first write on until its end (a relay's browser that talks).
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
  --late ping|text|close: each reader sends one more frame (a ping, a text
  message, its own close frame) --late-after seconds (10) after its pings
  went, whatever the host did meanwhile (its idle end comes IdleTimeout
  after them): how that send went is given ("sent", "reset", ...).
  The defaults are the sweep's middle: ws, plain, 4 KiB a second, 32 KiB,
  254,000 bytes (2,000 pongs), IdleTimeout 6.

  A crowd beside the readers (--crowd N): N WebSockets to "/ws" from
  --crowd-addresses addresses (40) in turn, each from a --crowd-rcvbuf
  receive buffer (2 KiB; 0: the system's, none set), opened (their
  upgrades sent) --crowd-rate a second in all (1,000); once all are open
  each writes --crowd-pings pings of 125 bytes (40), all of them in turn as
  their kernels take them (for at most IdleTimeout - 2 s: pongs unread
  fill both sides, and the host may stop taking), then nothing is read or
  sent until the readers are done. With many pings each takes its
  buffers' worth of pongs and stops; the share of the pings taken is given
  when not all were.
  So the idle rule ends them together and they fill the host's lingering
  table (a quarter of its descriptor limit, at most 4,096; --nofile N gives
  the host N descriptors, soft and hard). (flood.py's idle crowd writes its
  upgrade and pings in one go: on a loaded machine its opening, and so its
  idle end, spreads over seconds. One that waits IdleTimeout - 2 s for the
  others here writes a ping more meanwhile, lest the idle rule end it
  first.) The readers open, then a second later write their pings (their
  message) --lead seconds (1) after the crowd's last ping, so that their
  idle end comes that long after the crowd's; a negative lead puts it
  before: the readers open and write first, the crowd that long after. The
  lead observed is given: the mean of the readers' last writes less the
  crowd's last.
  --clients K pipelining clients (flood.py's slow client: a 900 KiB file
  and a small one with "Connection: close" in one request, then a GET
  every 50 ms as it reads 16 KiB every 20 ms; whole: both answers, then an
  orderly end) come one every 0.1 s from 0.2 s before the crowd's idle
  end: how many came whole, the time the slowest whole one took, and the
  KiB, end and time of each other one. --closers K
  clients each send a GET of a --closer-kib KiB file (64) with
  "Connection: close" from a 2 KiB receive buffer, --closers-after seconds
  (1) after the crowd's idle end, and never read: the host ends them with
  their answers unread, and a full table must make room for them.
  For the crowd: how many opened (on plain: their upgrades answered), how
  long its opening and its pings took, the peak of the host's lingering
  sockets (its side shut, its descriptor held; counted every 0.5 s), how
  long they stayed at the table's size while the readers ran and from when
  (seconds after the crowd's idle end as its last ping and IdleTimeout
  make it: the host may take seconds to end thousands), and at the end
  (the readers and clients done, the crowd still open) its sockets that
  the host still holds and those only the kernel holds (TIME-WAIT aside),
  with their states and the bytes queued in them.
  In every case, once the readers and clients are done (a crowd still
  open): the sockets on the host's port that only the kernel holds
  (TIME-WAIT aside) toward any peer, with the bytes queued in them, and the
  peak of both while the case ran (counted every 0.5 s); and, when it came
  past half the pressure mark of tcp_mem, the peak of the machine's TCP
  memory (under pressure the kernel resets orphans of its own).
  Each build has loopback addresses of its own, so that builds at once
  share none (a host counts connections by address): 127.NET.0.x for the
  crowd, 127.NET.1.x for the readers, .2.x the clients, .3.x the closers,
  NET being --net (20) plus the build's index.

  bench/closing/slow.py BUILD_DIR [BUILD_DIR ...] [--road ws|relay] [--tls]
                        [--pace KiB/s] [--rcvbuf B] [--queued B | --pings N]
                        [--idle-timeout S] [--readers N] [--tick S]
                        [--pause FROM:TO] [--margin S]
                        [--crowd N] [--crowd-addresses K] [--crowd-rcvbuf B] [--crowd-pings N]
                        [--crowd-rate R] [--nofile N] [--lead S]
                        [--clients K] [--closers K] [--closer-kib K]
                        [--closers-after S] [--late ping|text|close] [--late-after S]
                        [--send-every S] [--net NET] [--serial]
                        [--label TEXT] [--summary] [--reads]

One line per build; --summary adds a markdown row of the case (a column per
build: its readers, a reader that got less than all in bold, its pipelining
clients whole and what the kernel alone holds), one of what was beside the
readers (with a crowd, clients or closers), one of the streams' ends at the
byte level counted and one of the steps; --reads
prints each reader's steps in full. bench/closing/slow_sweep.sh runs the
sweep of lone readers, bench/closing/crowd_sweep.sh that of readers beside
crowds and of readers that pause. The figures are observed, never asserted.
"""
import argparse
import collections
import math
import multiprocessing
import os
import resource
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import probe_host  # noqa: E402
import flood  # noqa: E402

PING = probe_host.client_frame(b"p" * 125, 0x9)
# A browser's message every --send-every seconds.
MORE = probe_host.client_frame(b"more")
# What a reader sends late (--late), long after its pings.
LATE = {"ping": probe_host.client_frame(b"late", 0x9), "text": probe_host.client_frame(b"late", 0x1),
        "close": probe_host.client_frame(struct.pack(">H", 1000), 0x8)}
LOOK = 0.1  # the readers look at their kernel's counts every so many seconds
COUNT = 0.5  # and the host's lingering sockets are counted every so many
TCP_CLOSE, TCP_CLOSE_WAIT = probe_host.TCP_CLOSE, 8
PAGE = resource.getpagesize()
CLOSING = "/closing.bin"  # the closers' file
# The crowd's processes are spawned, not forked: they start from the builds'
# threads while readers run, and a fork would copy this process mid-way.
SPAWN = multiprocessing.get_context("spawn")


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
    """The host of a build with the case's IdleTimeout, plain or on TLS; with
    a WritingServer behind it for the relay road, and the files of the
    pipelining clients and of the closers."""

    def __init__(self, build, case):
        self.case = case
        self.server = None
        if case.road == "relay":
            self.server = WritingServer(case.queued)
            self.server.start()
        # Started again (three tries) when it ended at its start: its free
        # port may have been taken meanwhile by the cases beside it.
        for _ in range(3):
            super().__init__(os.path.join(build, "host", "tessaro-host"), settings=[f"IdleTimeout={case.idle}"],
                             tls=case.tls, prefix="slow-probe-", app_port=self.server.port if self.server else None)
            if self.proc.poll() is None and probe_host.wait_accepting(self.port):
                break
            probe_host.LoneHost.stop(self)
        else:
            raise RuntimeError(f"the host of {build} ended at its start ({self.proc.returncode})")

    def plant(self):
        if self.case.clients:
            with open(os.path.join(self.web, "small.txt"), "wb") as f:
                f.write(b"small")
            with open(os.path.join(self.web, "kept.bin"), "wb") as f:
                f.write(os.urandom(900 << 10))
        if self.case.closers:
            with open(os.path.join(self.web, CLOSING[1:]), "wb") as f:
                f.write(os.urandom(self.case.closer_kib << 10))

    def stop(self):
        super().stop()
        if self.server:
            self.server.close()


def limit_hosts(nofile):
    """Gives the processes started from here on (the hosts; openssl and ss
    too, which need few) nofile descriptors, soft and hard, so that a host
    cannot raise its own: set once, before the builds' threads start."""
    popen = subprocess.Popen

    def limited(*a, **k):
        return popen(*a, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)), **k)
    subprocess.Popen = limited


def tcp_mem():
    """The pages of TCP memory the machine's sockets hold now."""
    try:
        with open("/proc/net/sockstat") as f:
            for line in f:
                if line.startswith("TCP:"):
                    w = line.split()
                    return int(w[w.index("mem") + 1])
    except (OSError, ValueError):
        pass
    return 0


def tcp_max():
    """The machine's TCP memory at which it starts to press, pages."""
    try:
        with open("/proc/sys/net/ipv4/tcp_mem") as f:
            return int(f.read().split()[1])
    except (OSError, ValueError, IndexError):
        return 0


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

    def cut(self):
        """None when what came stops at a frame's edge, else (bytes of the
        last frame that came, its length: None when its header did not)."""
        return probe_host.frame_cut(bytes(self.inbox)) if self.inbox else None


def write_round(held, data, within):
    """Writes data on each of held, a chunk at a time in turn as their
    kernels take it, for at most `within` seconds: a socket whose host has
    stopped taking (its pongs unread fill both sides) holds back none of the
    others. (bytes written in all, when the last byte went)."""
    pending = [memoryview(data) for _ in held]
    for s in held:
        s.setblocking(False)
    written, last = 0, time.monotonic()
    until = last + within
    left = len(held)
    while left and time.monotonic() < until:
        moved = False
        for i, s in enumerate(held):
            if not len(pending[i]):
                continue
            try:
                n = s.send(pending[i][:65536])
            except NOT_NOW:
                continue
            except OSError:
                n = len(pending[i])
            else:
                written += n
                last = time.monotonic()
            moved = True
            pending[i] = pending[i][n:]
            left -= not len(pending[i])
        if not moved:
            time.sleep(0.01)
    for s in held:
        s.settimeout(10)
    return written, last


def crowd_part(port, sources, rcvbuf, tls, rate, keep, pings, within, out, go, release):
    """One of a crowd's processes: a WebSocket to /ws from each of sources
    in turn (rate a second), each its upgrade from a receive buffer of
    rcvbuf bytes (0: the system's); once go is set, `pings` pings of 125
    bytes on each, written as the kernels take them for at most `within`
    seconds; then nothing read nor written until release is set. One that
    waited keep seconds meanwhile writes a ping more, so that the idle rule
    ends none before the crowd's pings. Puts on out when its opening began
    and ended, then when its first and last pings went and the bytes
    written, then (opened, upgrades answered: seen on plain only)."""
    origin = ("https://" if tls else "http://") + "127.0.0.1"
    upgrade = probe_host.upgrade_request(origin=origin)
    ping = probe_host.client_frame(b"p" * 125, 0x9)
    ctx = flood.tls_context() if tls else None
    held = []
    waiting = collections.deque()  # (when it last wrote, socket), the longest waiting first

    def refresh():
        now = time.monotonic()
        while waiting and now - waiting[0][0] >= keep:
            s = waiting.popleft()[1]
            try:
                s.sendall(ping)
            except OSError:
                continue
            waiting.append((now, s))

    began = time.monotonic()
    for i, source in enumerate(sources):
        if rate:
            time.sleep(max(0.0, began + i / rate - time.monotonic()))
        refresh()
        s = socket.socket()
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            # The port chosen at connect: a bind searches for one free for
            # any peer, slowly once thousands are taken.
            s.setsockopt(socket.IPPROTO_IP, flood.IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source, 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            if ctx:
                s = ctx.wrap_socket(s)
            s.sendall(upgrade)
        except OSError:
            s.close()
            continue
        held.append(s)
        waiting.append((time.monotonic(), s))
    out.put(("open", began, time.monotonic()))
    while not go.wait(0.2):
        refresh()
    first = time.monotonic()
    written, last = write_round(held, ping * pings, within)
    out.put(("pinged", first, last, written, len(ping) * pings * len(held)))
    release.wait()
    out.put(("closed", len(held), flood.close_held(held, tls)))


class Crowd:
    """A build's crowd (see the top): socket j from the j-th of its
    addresses in turn, spread over a few processes (a TLS handshake each
    would hold one back). All open first, then all write their pings at
    once: their idle ends come together however long the opening took."""

    def __init__(self, case, port, net):
        self.n, self.rate = case.crowd, case.crowd_rate
        self.addresses = [f"127.{net}.0.{i + 1}" for i in range(case.crowd_addresses)]
        k = min(8, max(2, math.ceil(self.n / 600)))
        self.out, self.go, self.release = SPAWN.Queue(), SPAWN.Event(), SPAWN.Event()
        self.parts = [(port, [self.addresses[j % len(self.addresses)] for j in range(i, self.n, k)],
                       case.crowd_rcvbuf, case.tls, self.rate / k, max(1, case.idle - 2), case.crowd_pings,
                       max(1, case.idle - 2), self.out, self.go, self.release)
                      for i in range(k)]
        self.procs = []
        self.began = self.opened = self.first = self.last = None
        self.written = self.meant = 0

    def _get(self, kind, timeout):
        got = [self.out.get(timeout=timeout) for _ in self.procs]
        if any(g[0] != kind for g in got):
            raise RuntimeError(f"the crowd's processes told {got}, not {kind}")
        return got

    def start(self):
        """Its processes, spawned now, open at once."""
        self.procs = [SPAWN.Process(target=crowd_part, args=p, daemon=True) for p in self.parts]
        for p in self.procs:
            p.start()

    def ping(self, at=None):
        """Once all of it opened (and not before at), all of it writes its
        pings; first and last: when the first and the last went."""
        got = self._get("open", self.n / self.rate + 120)
        self.began, self.opened = min(g[1] for g in got), max(g[2] for g in got)
        time.sleep(max(0.0, (at or 0.0) - time.monotonic()))
        self.go.set()
        got = self._get("pinged", 60)
        self.first, self.last = min(g[1] for g in got), max(g[2] for g in got)
        self.written, self.meant = sum(g[3] for g in got), sum(g[4] for g in got)

    def end(self):
        """Closes it: (opened, upgrades answered: on plain only)."""
        self.release.set()
        made = answered = 0
        try:
            for _ in self.procs:
                got = self.out.get(timeout=60)
                if got[0] == "closed":
                    made, answered = made + got[1], answered + got[2]
        except Exception:  # noqa: BLE001 (a process that failed: what the others made)
            pass
        for p in self.procs:
            p.join(10)
            if p.is_alive():
                p.kill()
        return made, answered


def host_side(port, peers):
    """The host's sockets accepted on port toward the addresses of peers
    (a prefix, as 127.20.0.0/24), from the kernel's socket diagnostics,
    TIME-WAIT aside: those the host holds and those the kernel alone holds,
    each as (count, bytes queued, {state: count})."""
    held, alone = [0, 0, {}], [0, 0, {}]
    got = subprocess.run(["ss", "-tanHe", f"( sport = :{port} and src 127.0.0.1 and dst {peers} )"],
                         capture_output=True, text=True).stdout
    for line in got.splitlines():
        w = line.split()
        if not w or w[0] in ("TIME-WAIT", "LISTEN"):
            continue
        which = alone if next((x for x in w if x.startswith("ino:")), "ino:0") == "ino:0" else held
        which[0] += 1
        which[1] += int(w[2])
        which[2][w[0]] = which[2].get(w[0], 0) + 1
    return held, alone


class Table(threading.Thread):
    """The host's lingering sockets (its side shut, FIN-WAIT, its descriptor
    held), counted every COUNT seconds: the peak, and the seconds they were
    at the table's size (from the first to the last count of each stretch);
    beside them the peak of the sockets on its port that the kernel alone
    holds (TIME-WAIT aside), and of the bytes queued in them."""

    def __init__(self, port, size):
        super().__init__(daemon=True)
        self.port, self.size = port, size
        self.peak, self.full, self.filled = 0, 0.0, None
        self.alone, self.alone_bytes = 0, 0
        self.tcp_mem = 0  # the machine's TCP memory, pages: its pressure resets orphans of its own
        self.done = threading.Event()

    def count(self):
        """(lingering, the kernel's alone, bytes queued in those)."""
        got = subprocess.run(["ss", "-tanHe", f"( sport = :{self.port} and src 127.0.0.1 )"],
                             capture_output=True, text=True).stdout
        lingering = alone = queued = 0
        for line in got.splitlines():
            w = line.split()
            if not w or w[0] in ("TIME-WAIT", "LISTEN"):
                continue
            if next((x for x in w if x.startswith("ino:")), "ino:0") == "ino:0":
                alone += 1
                queued += int(w[2])
            elif w[0].startswith("FIN-WAIT"):
                lingering += 1
        return lingering, alone, queued

    def run(self):
        stretch = None
        while not self.done.wait(COUNT):
            try:
                n, alone, queued = self.count()
            except (OSError, ValueError, IndexError):
                continue
            now = time.monotonic()
            self.alone, self.alone_bytes = max(self.alone, alone), max(self.alone_bytes, queued)
            self.tcp_mem = max(self.tcp_mem, tcp_mem())
            self.peak = max(self.peak, n)
            if n >= self.size:
                self.filled = self.filled or now
                self.full += now - stretch if stretch is not None else 0.0
                stretch = now
            else:
                stretch = None

    def stop(self):
        self.done.set()
        self.join(10)


# flood.py's pipelining client comes from 127.0.0.2; here each from an
# address of its build's, told to the socket's maker through its thread.
_source = threading.local()
_victim_socket = flood.victim_socket


def _sourced_socket(source, port, tls=False):
    return _victim_socket(getattr(_source, "address", source), port, tls)


flood.victim_socket = _sourced_socket


def pipelining_client(port, source, tls, out):
    """flood.py's slow client from source, a GET every 50 ms as long as it
    reads; whole, the bytes got and its ending in out."""
    _source.address = source
    began = time.monotonic()
    flood.slow_client(port, out, None, tls)
    out["seconds"] = time.monotonic() - began


def closer(port, source, tls):
    """A client the host ends with its answer unread: a GET of the closers'
    file with "Connection: close" (and 2 KiB more) from a 2 KiB receive
    buffer, never read. Its socket, or None."""
    s = socket.socket()
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        s.bind((source, 0))
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        if tls:
            s = flood.tls_context().wrap_socket(s)
        s.sendall(flood.closer(CLOSING))
        return s
    except OSError:
        s.close()
        return None


NOT_NOW = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


def reader(host, case, out, source, ping_at=None, open_at=None):
    """One reader of case on host from source (see the top), opening at
    open_at (None: now) and writing its pings (its message) at ping_at
    (None: once open); its figures in out."""
    tls, pace, relay = case.tls, case.pace, case.road == "relay"
    pings = int(round(case.queued / 127)) if not relay else 0
    out.update(sent=pings, queued=case.queued, got=0, close=None, after_close=0, end="connect", seconds=None,
               steps=[], left=None, sending=0.0, quiet_at=None, late=None, wire=None, frames_end=None, messages=0)
    if open_at is not None:
        time.sleep(max(0.0, open_at - time.monotonic()))
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, case.rcvbuf)
    s.settimeout(10)
    try:
        s.bind((source, 0))
        s.connect(("127.0.0.1", host.port))
        peer = s.getsockname()
        if tls:
            # The raw stream seen: its end told at a record's edge or inside one.
            s = probe_host.RawTls(s, flood.tls_context())
        origin = ("https://" if tls else "http://") + "127.0.0.1"
        upgrade = probe_host.upgrade_request(origin=origin)
        if relay:
            upgrade = upgrade.replace(b"GET /ws ", b"GET /passthrough ", 1)
        s.sendall(upgrade)
        got = probe_host.read_until(s)
    except OSError as e:
        out["end"] = f"connect: {e}"
        s.close()
        return
    head, _, rest = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.1 101"):
        out["end"] = "upgrade: " + head.split(b"\r\n", 1)[0].decode(errors="replace")
        s.close()
        return
    frames = Frames()
    frames.feed(rest)
    if ping_at is not None:
        time.sleep(max(0.0, ping_at - time.monotonic()))
    pending = memoryview(PING * pings if not relay else probe_host.client_frame(b"x"))
    s.setblocking(False)
    began = time.monotonic()
    limit_at = began + case.limit()
    quiet_at = None  # when its last byte went: the idle time starts there
    last_count = 0
    tick, budget = began, int(pace * 1024 * case.tick)
    end, end_at = None, None
    # The late frame (--late): when it is due (from the last write of its
    # pings), and how its send went ("sent", or the error it met).
    late_at, send_end = None, None
    # The next of its messages every --send-every seconds, from its first
    # write's end on.
    next_send = None

    def drain(most):
        """Reads at most `most` bytes now; how the stream ended, or None."""
        n = 0
        while n < most:
            try:
                chunk = s.recv(min(65536, most - n))
            except NOT_NOW:
                return None
            except OSError as e:
                return probe_host.ending_of(e, s)
            if not chunk:
                return "end"
            n += len(chunk)
            frames.feed(chunk)
        return None

    def paused(now):
        return case.pause is not None and case.pause[0] <= now - began < case.pause[1]

    while end is None:
        now = time.monotonic()
        if late_at is not None and now >= late_at:
            pending, late_at, out["late"] = memoryview(LATE[case.late]), None, "not taken"
        if next_send is not None and now >= next_send and not len(pending) and send_end is None:
            pending, next_send = memoryview(MORE), next_send + case.send_every
            out["messages"] += 1
        while len(pending):
            try:
                pending = pending[s.send(pending[:16384]):]
            except NOT_NOW:
                break
            except OSError as e:
                # A reset whose error the send took leaves the reads an end:
                # told at the end.
                pending, send_end = pending[:0], probe_host.ending_of(e, s)
                out["late"] = out["late"] and send_end
            if len(pending):
                continue
            if quiet_at is None:
                quiet_at = time.monotonic()
                late_at = quiet_at + case.late_after if case.late else None
                next_send = quiet_at + case.send_every if case.send_every else None
            elif out["late"] == "not taken":
                out["late"] = "sent"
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
            if not paused(now):
                end = drain(budget)
                end_at = now
            tick += case.tick
        if now >= limit_at:
            end, end_at = "open", now
            break
        wake = min(LOOK, tick - time.monotonic()) if pace else LOOK
        if next_send is not None:
            wake = min(wake, next_send - time.monotonic())
        time.sleep(max(0.0, wake))
    complete = (frames.binary if relay else frames.pongs) >= (case.queued if relay else pings)
    end = probe_host.stream_end(end, send_end, complete)
    if end == "EOF without close_notify":
        # Told by the state seen before the read: the reader's TLS answers
        # such an end with an alert, which the host's closed socket resets.
        end = "FIN without close_notify" if state == TCP_CLOSE_WAIT else end
    elif end == "end":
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
    # At the byte level, when its reads came to the stream's end: the TLS
    # records' (an end at a record's edge, inside one, after a close_notify,
    # a record that did not decrypt) and the frames' (the last one whole or cut).
    if pace and end not in ("open", "the host's end, unread"):
        out["wire"] = s.wire_end() if tls else None
        out["frames_end"] = frames.cut() or "edge"
    s.close()
    quiet_at = quiet_at or began
    out.update(got=frames.binary if relay else frames.pongs, close=frames.close, after_close=frames.after_close,
               end=end, seconds=end_at - quiet_at, sending=quiet_at - began, quiet_at=quiet_at)


class Case:
    def __init__(self, args):
        self.road, self.tls, self.pace = args.road, args.tls, args.pace
        self.rcvbuf, self.idle, self.readers = args.rcvbuf, args.idle_timeout, args.readers
        self.queued = args.pings * 127 if args.pings else args.queued
        self.margin, self.tick, self.pause = args.margin, args.tick, args.pause
        self.crowd, self.crowd_addresses, self.crowd_rcvbuf = args.crowd, args.crowd_addresses, args.crowd_rcvbuf
        self.crowd_pings = args.crowd_pings
        self.crowd_rate, self.nofile, self.lead = args.crowd_rate, args.nofile, args.lead
        self.clients, self.closers, self.closer_kib = args.clients, args.closers, args.closer_kib
        self.closers_after, self.net = args.closers_after, args.net
        self.late, self.late_after = args.late, args.late_after
        self.send_every = args.send_every

    def limit(self):
        """Seconds from a reader's pings to its limit."""
        if not self.pace:
            return self.idle + self.margin
        pause = self.pause[1] - self.pause[0] if self.pause else 0
        return self.queued / (self.pace * 1024) + self.idle + pause + self.margin

    def table(self):
        """The host's lingering table at its descriptor limit (this shell's
        hard limit when none is given: the host raises its soft one to it)."""
        return min((self.nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[1]) // 4, 4096)

    def label(self):
        text = (f"{self.road}, {'TLS' if self.tls else 'plain'}, "
                + (f"{self.pace:g} KiB/s" if self.pace else "reads nothing")
                + f", rcvbuf {self.rcvbuf // 1024} KiB, queued {self.queued:,} B, IdleTimeout {self.idle}")
        if self.pause:
            text += f", no reads {self.pause[0]:g}-{self.pause[1]:g} s"
        if self.late:
            text += f", a {self.late} {self.late_after:g} s after its pings"
        if self.send_every:
            text += f", a message every {self.send_every:g} s"
        if self.crowd:
            text += (f", crowd {self.crowd:,} from {self.crowd_addresses} ({self.crowd_buffer()}, "
                     f"{self.crowd_pings:,} pings),"
                     f" descriptors {self.nofile or 'the shell'}'s, lead {self.lead:+g} s")
        if self.clients:
            text += f", {self.clients} pipelining clients"
        if self.closers:
            text += f", {self.closers} closers {self.closers_after:+g} s"
        return text

    def crowd_buffer(self):
        return f"{self.crowd_rcvbuf // 1024} KiB" if self.crowd_rcvbuf else "the system's buffers"

    def columns(self):
        """The summary's columns of the case: names and values."""
        names = ["case", "road", "TLS", "pace KiB/s", "rcvbuf KiB", "queued B", "IdleTimeout"]
        values = [self.road, "TLS" if self.tls else "plain", f"{self.pace:g}", f"{self.rcvbuf // 1024}",
                  f"{self.queued:,}", f"{self.idle}"]
        if self.crowd:
            names += ["crowd (addresses)", "descriptors", "lead s"]
            values += [f"{self.crowd:,} ({self.crowd_addresses})"
                       + (f", {self.crowd_pings:,} pings, {self.crowd_buffer()}" if self.crowd_pings != 40
                          or not self.crowd_rcvbuf else ""), f"{self.nofile:,}" if self.nofile else "shell's",
                       f"{self.lead:+g}"]
        if self.pause:
            names += ["no reads, s"]
            values += [f"{self.pause[0]:g}-{self.pause[1]:g}"]
        if self.late:
            names += ["sent late"]
            values += [f"{self.late} at +{self.late_after:g} s"]
        return names, values


def run_build(build, index, case, outs, beside):
    """The case's readers on a host of build, at once, with what the case
    puts beside them; the readers' figures in outs, the rest in beside."""
    try:
        host = Host(build, case)
    except (OSError, RuntimeError) as e:
        for o in outs:
            o.update(end=f"host: {e}", got=0, sent=0, queued=case.queued, close=None, seconds=None, steps=[])
        beside["failed"] = str(e)
        return
    net = case.net + index
    crowd = Crowd(case, host.port, net) if case.crowd else None
    table = Table(host.port, case.table())
    clients = [{} for _ in range(case.clients)]
    held, threads, ending = [], [], None
    try:
        if table:
            table.start()
        ping_at = open_at = None
        if crowd:
            crowd.start()
            if case.lead >= 0:
                crowd.ping()
                # The readers open a second before their pings: open
                # longer, the idle rule would end them first.
                ping_at = crowd.last + case.lead
                open_at = ping_at - 1
            else:
                # The readers open now, the crowd pings -lead seconds after
                # them (or once it opened, if later).
                ping_at = time.monotonic() + 1.5
        readers = [threading.Thread(target=reader, args=(host, case, o, f"127.{net}.1.{i + 1}", ping_at, open_at),
                                    daemon=True) for i, o in enumerate(outs)]
        for t in readers:
            t.start()
        # The idle end the clients and the closers come by: the crowd's,
        # else the readers'.
        if crowd:
            if case.lead < 0:
                crowd.ping(ping_at - case.lead)
            ending = crowd.last + case.idle
        else:
            ending = time.monotonic() + case.idle

        def client(i):
            time.sleep(max(0.0, ending - 0.2 + 0.1 * i - time.monotonic()))
            pipelining_client(host.port, f"127.{net}.2.{i + 1}", case.tls, clients[i])

        def closers():
            time.sleep(max(0.0, ending + case.closers_after - time.monotonic()))
            for i in range(case.closers):
                s = closer(host.port, f"127.{net}.3.{i + 1}", case.tls)
                if s:
                    held.append(s)
        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(case.clients)]
        threads += [threading.Thread(target=closers, daemon=True)] if case.closers else []
        for t in threads:
            t.start()
        for t in readers:
            t.join()
        for t in threads:
            t.join(120)
        # What the system holds once the readers and clients are done (the
        # crowd still open): every peer of the host's port.
        beside["system at end"] = host_side(host.port, "127.0.0.0/8")
        if crowd:
            wrote = [o["quiet_at"] for o in outs if o.get("quiet_at")]
            beside["lead"] = (statistics.mean(wrote) if wrote else math.nan) - crowd.last
            beside["opening"] = (crowd.opened - crowd.began, crowd.last - crowd.first)
            beside["pinged"] = (crowd.written, crowd.meant)
            beside["at end"] = host_side(host.port, f"127.{net}.0.0/24")
            beside["end at"] = time.monotonic() - ending
    except Exception as e:  # noqa: BLE001 (the case goes on with the other builds)
        beside["failed"] = f"{e.__class__.__name__}: {e}"
    finally:
        if table:
            table.stop()
            beside["table"] = (table.peak, table.size, table.full)
            beside["kernel peak"] = (table.alone, table.alone_bytes)
            beside["tcp mem"] = table.tcp_mem
            if table.filled is not None and ending is not None:
                beside["filled"] = table.filled - ending
        if crowd:
            beside["crowd"] = crowd.end()
        for s in held:
            s.close()
        beside["closers"] = len(held)
        beside["clients"] = clients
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
    text += f" {o['end']}" + bytes_of(o)
    if o.get("seconds") is not None:
        text += f" {o['seconds']:.1f} s"
    if o.get("sending", 0) > 1:
        text += f" (its writes took {o['sending']:.1f} s)"
    if o.get("left") is not None:
        n, q, states = o["left"]
        text += f", left in kernel: {n}" + (f" ({q} B queued, state {','.join(states)})" if n else "")
    return text + late_of(o)


def bytes_of(o):
    """How a reader's stream ended at the byte level, in short (empty when
    its reads did not come to the end): " [close_notify, frames whole]",
    " [EOF inside a record (7 of 16413 B), frame cut (900 of 16388 B)]"."""
    if o.get("frames_end") is None:
        return ""
    parts = [probe_host.wire_label(o["wire"])] if o.get("wire") is not None else []
    cut = o["frames_end"]
    parts.append("frames whole" if cut == "edge" else f"frame cut ({cut[0]} of {cut[1] or '?'} B)")
    return " [" + ", ".join(parts) + "]"


def byte_ends(outs):
    """The readers' byte-level ends counted: on TLS the records' end
    (probe_host.wire_kind), then the frames', "close_notify 8; frames whole
    8" ("not read to the end": readers whose reads did not come to it)."""
    seen = [o for o in outs if o.get("frames_end") is not None]
    tls = probe_host.counts(probe_host.wire_kind(o.get("wire")) for o in seen if o.get("wire") is not None)
    cut = sum(1 for o in seen if o["frames_end"] != "edge")
    text = "; ".join(([tls] if tls else []) + [f"frames whole {len(seen) - cut}"]
                     + ([f"**frame cut {cut}**"] if cut else []))
    return text + (f"; not read to the end {len(outs) - len(seen)}" if len(seen) < len(outs) else "")


def late_of(o):
    """How its late frame went (--late), in short."""
    return f", late frame {o['late']}" if o.get("late") else ""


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
                + f"), {ends_of(outs)} {min(secs):.1f}-{max(secs):.1f} s ({byte_ends(outs)})"
                + (f", late frames {'/'.join(sorted({str(o.get('late')) for o in outs}))}" if case.late else ""))
    parts = []
    for o in outs:
        p = f"{o['got']}/{whole_of(case, o)}" + (f" close {o['close']}" if o.get("close") is not None else "")
        p += f" ({o['after_close']} frames after it)" if o.get("after_close") else ""
        p += f" {o['end']}" + bytes_of(o) + (f" {o['seconds']:.1f} s" if o.get("seconds") is not None else "")
        p += late_of(o)
        if o.get("left") is not None:
            p += f", left in kernel: {o['left'][0]}"
        parts.append(f"**{p}**" if o["got"] < whole_of(case, o) and case.pace else p)
    return "; ".join(parts)


def beside_cell(case, b):
    """The markdown cell of what was beside one build's readers."""
    if "failed" in b:
        return f"**failed: {b['failed']}**"
    parts = []
    if case.crowd:
        made, answered = b.get("crowd", (0, 0))
        peak, size, full = b.get("table", (0, 0, 0.0))
        text = f"lead {b['lead']:+.1f} s; crowd {made:,}" if "lead" in b else f"crowd {made:,}"
        text += f" ({answered:,} answered)" if not case.tls else ""
        text += f" opened in {b['opening'][0]:.1f} s, its pings in {b['opening'][1]:.1f} s" if "opening" in b else ""
        if b.get("pinged") and b["pinged"][0] < b["pinged"][1]:
            text += f" ({b['pinged'][0] / 1e6:.1f} of {b['pinged'][1] / 1e6:.1f} MB taken)"
        text += f", lingering peak {peak} of {size}, {full:.1f} s full"
        text += f" from {b['filled']:+.1f} s" if "filled" in b else ""
        if "at end" in b:
            text += f"; at the end ({b['end at']:.0f} s after its idle end) " + ", ".join(
                f"{who} {n:,}" + (f" ({q:,} B queued, " + ", ".join(f"{k} {v}" for k, v in sorted(states.items())) + ")"
                                if n else "")
                for who, (n, q, states) in zip(("the host holds", "the kernel alone"), b["at end"]))
        parts.append(text)
    elif case.closers:
        peak, size, full = b.get("table", (0, 0, 0.0))
        parts.append(f"lingering peak {peak} of {size}, {full:.1f} s full")
    if case.clients:
        cs = b.get("clients", [])
        whole = sum(1 for o in cs if o.get("whole"))
        text = f"clients {whole} of {len(cs)} whole"
        if whole:
            text += f" (in {max(o.get('seconds', 0) for o in cs if o.get('whole')):.1f} s at most)"
        rest = [f"{o.get('bytes', 0) / 1024:.0f} KiB, {flood.ending_told(o)} at {o.get('seconds', 0):.1f} s"
                for o in cs if not o.get("whole")]
        parts.append(f"**{text}** ({'; '.join(rest)})" if rest else text)
    if case.closers:
        parts.append(f"closers {b.get('closers', 0)} of {case.closers}")
    return "; ".join(parts)


def clients_of(b):
    """The pipelining clients whole, in short."""
    cs = b.get("clients", [])
    whole = sum(1 for o in cs if o.get("whole"))
    text = f"clients {whole}/{len(cs)} whole"
    # How the others ended: a reset, an orderly end short, a time-out.
    cut = probe_host.cuts([(o.get("bytes", 0), flood.ending_told(o)) for o in cs if not o.get("whole")])
    return text if whole == len(cs) else f"**{text}** ({cut})"


def kernel_of(b):
    """What the kernel alone holds of the host's port at the end, and its peak."""
    if "system at end" not in b:
        return "kernel at end: not seen"
    n, q, states = b["system at end"][1]
    text = f"kernel alone at end {n:,}" + (f" ({q:,} B; " + ", ".join(f"{k} {v}" for k, v in sorted(states.items()))
                                           + ")" if n else "")
    if "kernel peak" in b:
        text += f", peak {b['kernel peak'][0]:,} ({b['kernel peak'][1]:,} B)"
    # Only when the machine came near its pressure: then the kernel may end
    # orphans itself.
    if b.get("tcp mem", 0) * 2 > tcp_max():
        text += (f" (machine's TCP memory peak {b['tcp mem'] * PAGE >> 20:,} MiB,"
                 f" pressure from {tcp_max() * PAGE >> 20:,} MiB)")
    return text


def row_cell(case, outs, b):
    """A build's cell of the case's whole row: its readers, its pipelining
    clients, what the kernel alone holds at the end."""
    if "failed" in b:
        return f"{cell(case, outs)}; **failed: {b['failed']}**"
    return "; ".join([cell(case, outs)] + ([clients_of(b)] if case.clients else []) + [kernel_of(b)])


def pause_of(text):
    a, _, b = text.partition(":")
    return float(a), float(b)


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("builds", nargs="+", help="build folders (holding host/)")
    a.add_argument("--road", choices=("ws", "relay"), default="ws")
    a.add_argument("--tls", action="store_true")
    a.add_argument("--pace", type=float, default=4, help="KiB a reader reads a second (0: nothing)")
    a.add_argument("--rcvbuf", type=int, default=32768, help="the readers' receive buffer, bytes")
    a.add_argument("--queued", type=int, default=254000, help="bytes queued for each reader")
    a.add_argument("--pings", type=int, default=0, help="pings each reader sends (127 bytes queued each)")
    a.add_argument("--idle-timeout", type=int, default=6)
    a.add_argument("--readers", type=int, default=2)
    a.add_argument("--tick", type=float, default=0.5, help="seconds between a reader's reads (0.5)")
    a.add_argument("--pause", type=pause_of, default=None, metavar="FROM:TO",
                   help="the readers read nothing from FROM to TO seconds after their pings")
    a.add_argument("--margin", type=float, default=60,
                   help="seconds the case's limit adds to its reading time, pause and IdleTimeout (60)")
    a.add_argument("--crowd", type=int, default=0, metavar="N",
                   help="WebSockets the idle rule ends beside the readers, never read")
    a.add_argument("--crowd-addresses", type=int, default=40)
    a.add_argument("--crowd-rcvbuf", type=int, default=2048, help="the crowd's receive buffer (0: the system's)")
    a.add_argument("--crowd-pings", type=int, default=40, help="pings each of the crowd writes (40)")
    a.add_argument("--crowd-rate", type=float, default=1000, help="the crowd's WebSockets a second (1,000)")
    a.add_argument("--nofile", type=int, default=0, help="the host's descriptor limit (0: the shell's)")
    a.add_argument("--lead", type=float, default=1,
                   help="seconds from the crowd's last write to the readers' (negative: before it)")
    a.add_argument("--clients", type=int, default=0, help="pipelining clients from the crowd's idle end")
    a.add_argument("--closers", type=int, default=0, help="clients the host ends with their answers unread")
    a.add_argument("--closer-kib", type=int, default=64, help="the size of the closers' file, KiB (64)")
    a.add_argument("--closers-after", type=float, default=1, help="seconds from the crowd's idle end to the closers")
    a.add_argument("--net", type=int, default=20, help="the second byte of the first build's addresses (20)")
    a.add_argument("--late", choices=sorted(LATE), default=None,
                   help="each reader sends one more frame (a ping, a text message, its close) --late-after s "
                        "after its pings")
    a.add_argument("--late-after", type=float, default=10, help="seconds from a reader's pings to its late frame (10)")
    a.add_argument("--send-every", type=float, default=0, metavar="S",
                   help="each reader sends a small message every S s from its first write on, until its end")
    a.add_argument("--serial", action="store_true", help="the builds one after another")
    a.add_argument("--label", default=None, help="the case's name in the summary")
    a.add_argument("--summary", action="store_true")
    a.add_argument("--reads", action="store_true", help="each reader's steps in full")
    args = a.parse_args()
    if args.net + len(args.builds) > 255:
        a.error("--net leaves no addresses for every build")
    case = Case(args)
    if case.nofile:
        limit_hosts(case.nofile)
    label = args.label or case.label()
    print(f"case: {case.label()}; limit {case.limit():.0f} s from the readers' pings", flush=True)
    results = {b: [{} for _ in range(case.readers)] for b in args.builds}
    besides = {b: {} for b in args.builds}
    began = time.monotonic()
    threads = [threading.Thread(target=run_build, args=(b, i, case, results[b], besides[b]), daemon=True)
               for i, b in enumerate(args.builds)]
    for t in threads:
        t.start()
        if args.serial:
            t.join()
    for t in threads:
        t.join()
    shown = case.crowd or case.clients or case.closers
    for b in args.builds:
        print(f"=== {b}: " + " | ".join(f"reader {i + 1}: {line(case, o)}" for i, o in enumerate(results[b])),
              flush=True)
        print(f"    steps: " + " | ".join(f"reader {i + 1}: {steps_of(o)}" for i, o in enumerate(results[b])))
        if shown or "failed" in besides[b]:
            print(f"    beside: {beside_cell(case, besides[b])}")
        print(f"    system: {kernel_of(besides[b])}")
        print(f"    bytes: {byte_ends(results[b])}")
        if args.reads:
            for i, o in enumerate(results[b]):
                print(f"    reader {i + 1} steps (s, B): "
                      + " ".join(f"{t:.1f}:{d}" for t, d in o.get("steps", [])))
    print(f"took {time.monotonic() - began:.0f} s")
    if args.summary:
        names, values = case.columns()
        print("\n=== summary")
        print("| " + " | ".join(names + args.builds) + " |")
        print("|" + "---|" * (len(names) + len(args.builds)))
        print(f"| {label} | " + " | ".join(values + [row_cell(case, results[b], besides[b]) for b in args.builds])
              + " |")
        if shown:
            print("\n=== beside")
            print(f"| {label} | " + " | ".join(beside_cell(case, besides[b]) for b in args.builds) + " |")
        print("\n=== ends at the byte level")
        print(f"| {label} | {'TLS' if case.tls else 'plain'} | "
              + " | ".join(f"{ends_of(results[b])}: {byte_ends(results[b])}" for b in args.builds) + " |")
        print("\n=== steps")
        print(f"| {label} | {case.rcvbuf // 1024} | {case.pace:g} | {'TLS' if case.tls else 'plain'} | "
              + " | ".join("; ".join(steps_of(o) for o in results[b]) for b in args.builds) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
