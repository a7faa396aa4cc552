#!/usr/bin/env python3
"""How many of the host's descriptors one address holds with connections the
host ends, and whether a client on another address still gets its answers
whole, measured over real sockets against the host of each build (plain).

  --procs processes on 127.0.0.1 make connections the host ends for
  --seconds: each sends a GET of a small file with "Connection: close" and
  2 KiB more in one write, never reads, and holds the connection --hold
  seconds before it closes it. Meanwhile a client on 127.0.0.2 sends in one
  pipeline a GET of a 900 KiB file, a GET of the small file with
  "Connection: close" and 2,000 more GETs, reads at once and counts the
  rounds where both answers came whole and then an orderly end (and the
  slowest round's time).
  Sampled every 200 ms: the host's open sockets whose peer is 127.0.0.1
  (against MaxConnectionsPerClient: 1,024, or --bound) and all its
  descriptors (under its limit: this shell's, or --nofile). At the end each held connection is looked at: answered
  (the small file arrived) or not (closed at accept).
  With --flood-addresses N the processes take turns on N addresses
  (127.0.0.1, then 127.0.0.3 on; the peak is that of the address holding
  the most), with --flood-kib K they ask for a file of K KiB instead of the
  small one, and with --flood-rcvbuf B their sockets have a receive buffer
  of B bytes (--flood-addresses 8 --flood-kib 8 --flood-rcvbuf 2048: each
  such socket lingers with its answer unread; the last two apply to the
  burst's sockets below too). With --slow-client and no --burst the client
  on 127.0.0.2 plays the slow client's rounds (below) back to back instead,
  from once 4,000 sockets linger (or half the run passed).
  With --flood-rate R the processes make R connections a second in all,
  taking turns on the --flood-addresses addresses (--nofile 1024
  --flood-addresses 8 --flood-kib 8 --flood-rcvbuf 2048 --flood-rate 200
  --procs 8: 8 addresses each holding some 32 places of a table of 256).
  With --relay-browser a relay's browser on 127.1.0.2 plays its rounds
  beside the slow client's, as they come: it opens /passthrough (the host's
  application server a stand-in that, after the browser's first message,
  writes 900 KiB, ends its side and reads until the relay ends), reads
  16 KiB every 20 ms and sends a small message every 50 ms; whole: every
  byte, the close frame (1000) and an orderly end. --victim-rcvbuf B gives
  the slow client's and the relay's browser's sockets a receive buffer of B
  bytes (65536: what they leave unread waits in the host's socket).
  With --refused-websockets [R] the processes open WebSockets to /ws
  instead, R a second in all (450 by default), taking turns on
  --flood-addresses addresses (72 by default: each holds less than a 64th
  of the lingering table while its WebSockets linger 10 s), held --hold
  seconds (12 by default) and never read: each an upgrade with an Origin,
  40 pings of 125 bytes and an unmasked frame (which the host refuses,
  1002) in one write, from a --flood-rcvbuf (2 KiB by default) receive
  buffer; "answered" are the upgrades answered. The slow client's rounds
  then come --control-rounds times before the flood (control rounds)
  and then during it (attack rounds), as with --slow-client.
  With --idle-websockets N the flood is N WebSockets to /ws that the idle
  rule ends (the host's IdleTimeout --idle-timeout seconds, 6 by default):
  socket j from the j-th of --flood-addresses addresses (40 by default)
  in turn, --flood-rate a second in all (1,000 by default: faster, the
  host's backlog drops handshakes that come again a second later), each
  from a --flood-rcvbuf receive buffer (2 KiB by default) an upgrade and
  40 pings of 125 bytes in one write, then nothing read or sent. From
  0.2 s before their idle end (the last one's pings and the idle time)
  --clients slow clients (8 by default) come on 127.0.0.2, one every
  0.1 s, each as the slow client's round above but sending its GET every
  50 ms for as long as it reads; whole: every byte of both answers,
  then an orderly end (the KiB got and how it ended are printed for each
  other one). The flood is held until the host's lingering table (a
  quarter of its descriptor limit, at most 4,096) is no longer full, or
  --hold seconds (15 by default) past their idle end. Also: the peak of
  the host's lingering sockets and how long the table was full (sampled
  every 200 ms), and the sockets of the host's port that only the kernel
  holds, with their bytes queued, once the clients are done (the flood
  still open) and at their peak (every second; so for the other floods
  too, theirs at the end once the flood closed). --idle-relays N does the same with relays (/passthrough,
  the host's application server a stand-in that holds what it accepts and
  never writes). With --tls the host, the flood and the clients are on
  TLS (1.2); whole then takes the host's close_notify. For example
  --idle-websockets 300 --nofile 1024 (7 or 8 a flood address, a table
  of 256), or --idle-websockets 4200 --flood-addresses 66 --idle-timeout 30
  at a limit of 20,000 (a table of 4,096). bench/closing/sweep.sh runs
  each kind of flood from 40 and 66 addresses at both limits.

  With --burst N, each round also fills the lingering table at once: N
  connections from each of --burst-addresses addresses (127.0.0.10 on, then
  127.0.1.0 and so on: --burst 1 --burst-addresses 4200 for addresses
  holding one socket each), opened first, then all sent a GET of the small
  file with "Connection: close" and 2 KiB more in one go; for 2.5 s the
  client on 127.0.0.2 then fetches the 900 KiB file as above (its rounds
  lost while the table is full). With --slow-client the client on 127.0.0.2
  instead pipelines a GET of the 900 KiB file and a GET of the small file
  with "Connection: close", sends a GET of the small file every 50 ms for a
  second and reads 16 KiB every 20 ms, the burst sent blind --burst-delay
  seconds after its request: whether both answers came whole and then an
  orderly end, and the bytes it got (one such round a host); a negative
  --burst-delay sends the burst first and the client's request that many
  seconds after it. With --victim-connections K (K > 1) the slow client
  holds K connections on 127.0.0.2, each as above but sending its GET every
  50 ms for as long as it reads, and the burst goes once all K of the host's
  sockets linger (its side shut): the rounds where all K came whole, and
  the connections whole of all.

  bench/closing/flood.py BUILD_DIR [BUILD_DIR ...] [--rounds N] [--procs N]
                         [--seconds S] [--hold S] [--bound N] [--nofile N]
                         [--flood-addresses N] [--flood-kib K] [--flood-rcvbuf B]
                         [--burst N] [--burst-addresses N]
                         [--slow-client] [--burst-delay S]
                         [--victim-connections K] [--flood-rate R] [--relay-browser]
                         [--victim-rcvbuf B]
                         [--refused-websockets [R]] [--control-rounds N]
                         [--idle-websockets N | --idle-relays N] [--idle-timeout S]
                         [--clients N] [--tls]

With two build folders the runs go in ABBA order (--rounds of each build);
each figure is given as median [min-max] of the rounds. For the clients
not whole of all rounds, a line a kind of client and build ("slow client
cut: BUILD: reset at 364, 377 KiB"): how each stream ended (a reset, also
one whose error a send took; an orderly end, short; a time-out) and the
KiB it got, with how its stream ended at the byte level: on TLS (its client
fed the raw stream through memory, the records' headers followed) at a
record's edge or inside a record, after the close_notify, as a record that
does not decrypt, or with a close_notify's record right after a cut one; for
the relay's browser, its last frame whole or cut. The figures are observed,
never asserted.
"""
import itertools
import multiprocessing
import os
import resource
import socket
import ssl
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

EXTRA = b"x" * 2048
RELAYED = 900 << 10  # what the relay's server writes before it ends
# The slow client's and the relay's browser's receive buffer (--victim-rcvbuf; 0: the system's).
victim_rcvbuf = 0
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


class EndingServer(probe_host.HoldingServer):
    """The application server of the relay's browser: on each connection it
    reads the browser's first byte, writes 900 KiB, ends its side, then reads
    until the relay ends the connection (a close with bytes unread would
    reset it)."""

    def took(self, c):
        threading.Thread(target=self.end, args=(c,), daemon=True).start()

    def end(self, c):
        try:
            c.settimeout(30)
            if c.recv(1):
                c.sendall(os.urandom(RELAYED))
                c.shutdown(socket.SHUT_WR)
                while c.recv(65536):
                    pass
        except OSError:
            pass
        c.close()


class Host(probe_host.LoneHost):
    def __init__(self, build, bound=0, nofile=0, flood_kib=0, relay=False, idle=0, tls=False, holding=False):
        """relay: the relay's browser's server behind the host; holding: one
        that holds what it accepts (for relays the idle rule ends); idle: the
        host's IdleTimeout (0: its default)."""
        self.flood_kib = flood_kib
        self.server = None
        if relay or holding:
            self.server = EndingServer() if relay else probe_host.HoldingServer()
            self.server.start()
        settings = [f"MaxConnectionsPerClient={bound}"] if bound else []
        settings += [f"IdleTimeout={idle}"] if idle else []
        popen = subprocess.Popen
        if nofile:
            # The host's own descriptor limit (soft and hard, so that it
            # cannot raise it); this process keeps its own.
            def limited(*a, **k):
                return popen(*a, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile)),
                             **k)
            subprocess.Popen = limited
        try:
            # Started again (five tries) when it ended at its start: its free
            # port may have been taken meanwhile, as a flood's thousands of
            # connections take ports.
            for _ in range(5):
                super().__init__(os.path.join(build, "host", "tessaro-host"), settings=settings,
                                 prefix="flood-probe-", app_port=self.server.port if self.server else None, tls=tls)
                if self.proc.poll() is None:
                    break
                probe_host.LoneHost.stop(self)
            else:
                raise RuntimeError(f"the host of {build} ended at its start ({self.proc.returncode})")
        finally:
            subprocess.Popen = popen

    def stop(self):
        super().stop()
        if self.server:
            self.server.close()

    def plant(self):
        with open(os.path.join(self.web, "small.txt"), "wb") as f:
            f.write(b"small")
        with open(os.path.join(self.web, "kept.bin"), "wb") as f:
            f.write(os.urandom(900 << 10))
        if self.flood_kib:
            with open(os.path.join(self.web, "flood.bin"), "wb") as f:
                f.write(os.urandom(self.flood_kib << 10))


def closer(path):
    return f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode() + EXTRA


def refused_websocket():
    """A browser's upgrade of /ws, 40 pings of 125 bytes and a frame it never
    sends (unmasked), in one write: the host answers 101 and the pongs, then
    refuses it (1002)."""
    return (probe_host.upgrade_request() + probe_host.client_frame(b"p" * 125, 0x9) * 40
            + b"\x82\x05plain")


def flood(port, seconds, hold, out, sources=("127.0.0.1",), path="/small.txt", rcvbuf=0, rate=0, refused=False):
    """One process: connections the host ends (refused: refused WebSockets),
    from each of sources in turn (rate a second, 0: as fast as it can),
    each held hold seconds; puts (made, answered) on out."""
    held = []  # (time, socket)
    made = answered = tried = 0
    request = refused_websocket() if refused else closer(path)
    answer = b"HTTP/1.1 101" if refused else b"HTTP/1.1 200"
    began = time.monotonic()

    def settle(s):
        nonlocal answered
        try:
            s.setblocking(False)
            if s.recv(12, socket.MSG_PEEK) == answer:
                answered += 1
        except OSError:
            pass
        s.close()

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if rate:
            time.sleep(max(0.0, began + tried / rate - time.monotonic()))
        now = time.monotonic()
        while held and now - held[0][0] >= hold:
            settle(held.pop(0)[1])
        source = sources[tried % len(sources)]
        tried += 1
        s = socket.socket()
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if source != "127.0.0.1":
                # The port chosen at connect, not at bind: a bind searches
                # the ports for one that is free for any peer, slowly once
                # thousands are taken.
                s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
                s.bind((source, 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(request)
        except OSError:
            s.close()
            continue
        made += 1
        held.append((now, s))
    time.sleep(max(0.0, hold - (time.monotonic() - held[-1][0])) if held else 0)
    for _, s in held:
        settle(s)
    out.put((made, answered))


def idle_flood(port, sources, rcvbuf, tls, path, rate, out, release):
    """One process: a WebSocket to path from each of sources (rate a second,
    0: as fast as it can), each an upgrade and 40 pings of 125 bytes in one
    write from a receive buffer of rcvbuf bytes, then never read nor written
    until release is set; puts the times the first and the last write went
    on out, then (made, answered) once released (answered: the upgrades
    answered, seen on plain only)."""
    origin = ("https://" if tls else "http://") + "127.0.0.1"
    request = (probe_host.upgrade_request(origin=origin).replace(b"GET /ws ", f"GET {path} ".encode(), 1)
               + probe_host.client_frame(b"p" * 125, 0x9) * 40)
    ctx = tls_context() if tls else None
    held, first, last = [], None, time.monotonic()
    began = last
    for i, source in enumerate(sources):
        if rate:
            time.sleep(max(0.0, began + i / rate - time.monotonic()))
        s = socket.socket()
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source, 0))
            s.settimeout(10)
            s.connect(("127.0.0.1", port))
            if ctx:
                s = ctx.wrap_socket(s)
            s.sendall(request)
        except OSError:
            s.close()
            continue
        last = time.monotonic()
        first = first or last
        held.append(s)
    out.put((first or last, last))
    release.wait()
    out.put((len(held), close_held(held, tls)))


def close_held(held, tls):
    """Closes a crowd's sockets; how many had their upgrade answered (on
    plain: TLS records cannot be peeked)."""
    answered = 0
    for s in held:
        if not tls:
            try:
                s.setblocking(False)
                answered += s.recv(12, socket.MSG_PEEK) == b"HTTP/1.1 101"
            except OSError:
                pass
        s.close()
    return answered


def read_to_end(s, size=1 << 20, pause=0.0):
    """What the socket brings until its end, read size at a time with pause
    between reads, and how it ended ("end", or probe_host.ending_of the error)."""
    got = b""
    try:
        while True:
            chunk = s.recv(size)
            if not chunk:
                return got, "end"
            got += chunk
            if pause:
                time.sleep(pause)
    except OSError as e:
        return got, probe_host.ending_of(e, s)


# The clients not whole of the build's round running: (who, bytes got, how it ended).
not_whole = []


def note(who, out):
    """Notes a client's round in not_whole unless it came whole."""
    if not out.get("whole"):
        not_whole.append((who, out.get("bytes", 0), ending_told(out)))


def ending_told(out):
    """A client's ending with how its stream ended at the byte level, when
    known: "EOF without close_notify [EOF inside a record (74 of 149 B)]"."""
    parts = [probe_host.wire_label(out["wire"])] if out.get("wire") else []
    cut = out.get("frames_end")
    parts += ([] if cut is None else ["frames whole"] if cut == "edge"
              else [f"frame cut ({cut[0]} of {cut[1] or '?'} B)"])
    return f"{out.get('ending')}" + (f" [{', '.join(parts)}]" if parts else "")


def whole(got, ending):
    """Whether the 900 KiB file and the small file's answer came, then an orderly end."""
    head, _, rest = got.partition(b"\r\n\r\n")
    second = rest[900 << 10:]
    return (head.startswith(b"HTTP/1.1 200") and len(rest) >= 900 << 10 and second.startswith(b"HTTP/1.1 200")
            and second.endswith(b"\r\n\r\nsmall") and ending == "end")


def ended(got, read_end, send_end):
    """How a stream of both answers ended (probe_host.stream_end): a send's
    reset is the end of one cut short."""
    return probe_host.stream_end(read_end, send_end, whole(got, read_end))


def victim_socket(source, port, tls=False, mss=0):
    """A connection to the host from source, with victim_rcvbuf (tls: on
    TLS, an end without the host's close_notify told from one with it;
    mss: its segments' size, 0: the loopback's)."""
    s = socket.socket()
    if victim_rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, victim_rcvbuf)
    if mss:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
    s.bind((source, 0))
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    # On TLS the raw stream is seen: its end told at a record's edge or inside one.
    return probe_host.RawTls(s, tls_context()) if tls else s


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


# What a socket without bytes to read, or room to write, raises when it does not wait.
NOT_NOW = (BlockingIOError, ssl.SSLWantReadError, ssl.SSLWantWriteError)


GET_SMALL = b"GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def every(seconds, data, times=None):
    """The sends of data every so many seconds (times of them; None: for as
    long as the reading goes), as paced_read takes them."""
    k = itertools.count(1) if times is None else range(1, times + 1)
    return ((seconds * i, data) for i in k)


def paced_read(s, sends=(), size=16 << 10, period=0.02, quiet=30):
    """Reads size bytes every period seconds until the stream ends (or
    nothing came for quiet seconds), meanwhile sending the data of sends,
    (seconds from now, data) in order, each when due. One thread does both,
    without waiting on the socket: a TLS socket is not read and written from
    two at once. A send not taken whole goes on before the next one (the
    same bytes again on TLS); none goes after one met an error. (the bytes
    got, how the reads saw the end: "end", "time-out" or ending_of their
    error, ending_of the error a send met or None)."""
    began = heard = next_read = time.monotonic()
    sends = iter(sends)
    due, data = next(sends, (None, None))
    got, ending, send_end, pending = [], None, None, b""
    s.setblocking(False)
    while ending is None:
        now = time.monotonic()
        if not pending and due is not None and now >= began + due:
            pending = data
            due, data = next(sends, (None, None))
        if pending:
            try:
                pending = pending[s.send(pending):]
            except NOT_NOW:
                pass
            except OSError as e:
                # Told by the caller: a reset whose error the send took
                # leaves the reads an end.
                pending, due, send_end = b"", None, probe_host.ending_of(e, s)
        if now >= next_read:
            # Behind by more than a read: the pace starts again from now.
            next_read = max(next_read + period, now)
            try:
                chunk = s.recv(size)
                if not chunk:
                    ending = "end"
                got.append(chunk)
                heard = now
            except NOT_NOW:
                if now - heard > quiet:
                    ending = "time-out"
            except OSError as e:
                ending = probe_host.ending_of(e, s)
        # Until the next read or send (a send the socket did not take: soon).
        wake = [next_read] + ([now + 0.02] if pending else []) + ([began + due] if due is not None else [])
        time.sleep(max(0.0, min(wake) - time.monotonic()))
    return b"".join(got), ending, send_end


def slow_client(port, out, ticks=20, tls=False):
    """The file and the request the host ends on, a GET every 50 ms ticks
    times (none: until the reading ends), 16 KiB read every 20 ms; puts
    whole, the bytes got and how the stream ended in out."""
    got, ending, send_end = b"", "connect", None
    try:
        s = victim_socket("127.0.0.2", port, tls)
        s.sendall(b"GET /kept.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + closer("/small.txt")[:-len(EXTRA)])
        out["sent"] = time.monotonic()
        got, ending, send_end = paced_read(s, every(0.05, GET_SMALL, ticks))
        if tls and ending != "time-out":
            out["wire"] = s.wire_end()
        s.close()
    except OSError:
        pass
    ending = ended(got, ending, send_end)
    out["whole"] = whole(got, ending)
    out["bytes"] = len(got)
    out["ending"] = ending


def ws_frames(data):
    """The bytes of the binary frames in what a WebSocket's server sent (after
    the answer to the upgrade) and the code of its close frame (None: none came)."""
    binary, at = 0, 0
    while at + 2 <= len(data):
        op, n, head = data[at] & 0x0F, data[at + 1] & 0x7F, 2
        if n >= 126:
            head = 4 if n == 126 else 10
            if at + head > len(data):
                break
            n = int.from_bytes(data[at + 2:at + head], "big")
        if at + head + n > len(data):
            break
        if op == 0x8:
            return binary, int.from_bytes(data[at + head:at + head + 2], "big") if n >= 2 else 1005
        if op == 0x2:
            binary += n
        at += head + n
    return binary, None


def relay_browser(port, out):
    """A relay's browser: /passthrough and its first message, then 16 KiB read
    every 20 ms and a small message sent every 50 ms until the reading ends;
    puts whole and the bytes of the stream got in out."""
    got, ending, send_end = b"", "end", []
    done = threading.Event()
    try:
        s = victim_socket("127.1.0.2", port)
        s.sendall(probe_host.upgrade_request().replace(b"GET /ws ", b"GET /passthrough ", 1))
        got = probe_host.read_until(s)
        s.sendall(probe_host.client_frame(b"x"))

        def tick():
            while not done.wait(0.05):
                e = probe_host.send_ending(s, probe_host.client_frame(b"more"))
                if e:
                    send_end.append(e)
                    return
        ticker = threading.Thread(target=tick, daemon=True)
        ticker.start()
        rest, ending = read_to_end(s, 16 << 10, 0.02)
        got += rest
        done.set()
        ticker.join(5)
        s.close()
    except OSError:
        ending = "connect"
    head, _, frames = got.partition(b"\r\n\r\n")
    binary, code = ws_frames(frames) if head.startswith(b"HTTP/1.1 101") else (0, None)
    if head.startswith(b"HTTP/1.1 101") and ending != "connect":
        out["frames_end"] = probe_host.frame_cut(frames) or "edge"
    ending = probe_host.stream_end(ending, send_end[0] if send_end else None, binary == RELAYED and code == 1000)
    out["whole"] = binary == RELAYED and code == 1000 and ending == "end"
    out["bytes"], out["ending"] = binary, ending


def relay_victim(port, stop, start, tally):
    """The relay's browser's rounds, one after another from once start is set
    until stop is."""
    start.wait()
    while not stop.is_set():
        out = {}
        relay_browser(port, out)
        note("relay browser", out)
        tally["rounds"] += 1
        tally["whole"] += 1 if out["whole"] else 0
        tally["least"] = min(tally["least"], out["bytes"])


def victim(port, stop, tally):
    # As a browser's pipeline: the file, then the request the host ends
    # on, then 2,000 more that the host never answers (sent as the
    # connection takes them, while the answers are read).
    request = (b"GET /kept.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + closer("/small.txt")[:-len(EXTRA)]
               + GET_SMALL * 2000)
    while not stop.is_set():
        began = time.monotonic()
        try:
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            s.settimeout(30)
            s.connect(("127.0.0.1", port))
            sender = probe_host.Sender(s, request)
            got, ending = read_to_end(s)
            sender.join(1)
            ending = ended(got, ending, sender.ending)
            s.close()
        except OSError:
            got, ending = b"", "connect"
        out = {"whole": whole(got, ending), "bytes": len(got), "ending": ending}
        note("pipelining client", out)
        tally["rounds"] += 1
        tally["whole"] += 1 if out["whole"] else 0
        tally["slowest"] = max(tally["slowest"], time.monotonic() - began)


def slow_round(port, tally):
    """One of the slow client's rounds, counted in tally."""
    out = {}
    slow_client(port, out)
    note("slow client", out)
    tally["rounds"] += 1
    tally["whole"] += 1 if out["whole"] else 0
    tally["least"] = min(tally["least"], out["bytes"])


def slow_victim(port, stop, start, tally):
    """The slow client's rounds, one after another from once start is set
    until stop is."""
    start.wait()
    while not stop.is_set():
        slow_round(port, tally)


def hex_of(address):
    """An IPv4 address as /proc/net/tcp prints it, with its colon."""
    return socket.inet_aton(address)[::-1].hex().upper() + ":"


def socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    return inodes


def port_sockets(pid, port):
    """The lines of /proc's TCP table, split, of the sockets accepted on port
    (the listener aside), with the inodes of those the host holds open."""
    inodes = socket_inodes(pid)
    local = f":{port:04X}"
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        lines = [w for w in (line.split() for line in f) if w[1].endswith(local) and w[3] != "0A"]
    return lines, inodes


def host_sockets(pid, port):
    """The peer address (as /proc prints it) and state of each of the host's
    open sockets accepted on port."""
    lines, inodes = port_sockets(pid, port)
    return list({w[9]: (w[2][:9], w[3]) for w in lines if w[9] in inodes}.values())


def kernel_alone(pid, port):
    """The sockets accepted on port that no descriptor of the host holds
    (TIME-WAIT aside): what the kernel alone still sends, (count, bytes
    queued)."""
    lines, inodes = port_sockets(pid, port)
    # Orphans show inode 0: told apart by their peer.
    seen = {w[2]: int(w[4].split(":")[0], 16) for w in lines if w[3] != "06" and w[9] not in inodes}
    return len(seen), sum(seen.values())


def peer_sockets(pid, port, peer_hex, states=None):
    """The host's open sockets accepted on port whose peer is peer_hex (as /proc
    prints it; "" for any), in one of states when given."""
    inodes = socket_inodes(pid)
    # By inode: a table that changes while it is read may give a line twice.
    seen = set()
    local = f":{port:04X}"
    with open(f"/proc/{pid}/net/tcp") as f:
        next(f)
        for line in f:
            w = line.split()
            if (w[1].endswith(local) and w[2].startswith(peer_hex) and w[3] != "0A" and w[9] in inodes
                    and (states is None or w[3] in states)):
                seen.add(w[9])
    return len(seen)


def flood_addresses(n):
    """127.0.0.1, then 127.0.0.3 on: the client is on 127.0.0.2."""
    return ["127.0.0.1"] + [f"127.0.0.{i + 2}" for i in range(1, n)]


def lingering_table(nofile):
    """The host's lingering table at a descriptor limit (0: this shell's):
    a quarter of it, at most 4,096."""
    return min((nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[0]) // 4, 4096)


def sample(host, addresses, stop, peak, full=0, ready=None):
    """Every 200 ms until stop, the peaks in peak: the host's sockets of
    the flood address holding the most, its lingering sockets and its
    descriptors; with full, the seconds its lingering sockets were at least
    so many (from the first to the last sample of each such stretch);
    ready is told the lingering sockets of each sample. Every second, the
    peak of the sockets only the kernel holds and of their bytes queued."""
    peers = [hex_of(a) for a in addresses]
    peak.update({"peer": 0, "fds": 0, "lingering": 0, "now": 0, "full": 0.0, "alone": 0, "alone bytes": 0})
    stretch = None
    n = 0
    while not stop.is_set():
        try:
            n += 1
            if n % 5 == 0:
                alone, queued = kernel_alone(host.proc.pid, host.port)
                peak["alone"], peak["alone bytes"] = max(peak["alone"], alone), max(peak["alone bytes"], queued)
            held = host_sockets(host.proc.pid, host.port)
            peak["peer"] = max([peak["peer"]] + [sum(1 for h in held if h[0] == p) for p in peers])
            # Lingering: the host's side shut (FIN_WAIT1/2), its descriptor still open.
            lingering = sum(1 for h in held if h[1] in ("04", "05"))
            peak["lingering"], peak["now"] = max(peak["lingering"], lingering), lingering
            peak["fds"] = max(peak["fds"], len(os.listdir(f"/proc/{host.proc.pid}/fd")))
            now = time.monotonic()
            if full and lingering >= full:
                peak["full"] += now - stretch if stretch is not None else 0.0
                stretch = now
            else:
                stretch = None
            if ready:
                ready(lingering)
        except OSError:
            pass
        time.sleep(0.2)


def alone_figures(peak, alone):
    """The figures of the sockets only the kernel holds: at the end and at the peak."""
    return {"kernel alone at end": alone[0], "kernel alone at end, KiB": alone[1] / 1024,
            "peak kernel alone": peak.get("alone", 0), "peak kernel alone, KiB": peak.get("alone bytes", 0) / 1024}


def idle_round(build, args):
    """WebSockets (or relays) the idle rule ends, and beside them the slow
    clients, one every 0.1 s from 0.2 s before their idle end."""
    relays = args.idle_relays > 0
    host = Host(build, args.bound, args.nofile, idle=args.idle_timeout, tls=args.tls, holding=relays)
    try:
        addresses = flood_addresses(args.flood_addresses)
        table = lingering_table(args.nofile)
        stop = threading.Event()
        peak = {}
        sampler = threading.Thread(target=sample, args=(host, addresses, stop, peak, table), daemon=True)
        sampler.start()
        n, k = args.idle_relays or args.idle_websockets, args.procs
        out, release = multiprocessing.Queue(), multiprocessing.Event()
        # Socket j from address j (of them, in turn), spread over the processes.
        procs = [multiprocessing.Process(target=idle_flood, args=(
            host.port, [addresses[j % len(addresses)] for j in range(i, n, k)], args.flood_rcvbuf, args.tls,
            "/passthrough" if relays else "/ws", args.flood_rate / k, out, release)) for i in range(k)]
        for p in procs:
            p.start()
        # Their idle end: the last one's pings, then the idle time.
        written = [out.get() for _ in procs]
        ending = max(w[1] for w in written) + args.idle_timeout
        outs = [{} for _ in range(args.clients)]

        def client(i):
            time.sleep(max(0.0, ending - 0.2 + 0.1 * i - time.monotonic()))
            slow_client(host.port, outs[i], None, args.tls)
        clients = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(args.clients)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(120)
        # Held on until the table is no longer full (--hold seconds past their idle end at most).
        while time.monotonic() < ending + args.hold and peak["now"] >= table:
            time.sleep(0.2)
        # What the kernel alone holds once the clients are done, the flood still open.
        alone = kernel_alone(host.proc.pid, host.port)
        release.set()
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        stop.set()
        sampler.join(10)
        for i, o in enumerate(outs):
            note("slow clients", o)
            if not o.get("whole"):
                print(f"  {build}: client {i + 1} not whole: {o.get('bytes', 0) / 1024:.0f} KiB, "
                      f"{ending_told(o)}", flush=True)
        made = sum(r[0] for r in results)
        f = {"flood " + ("relays" if relays else "WebSockets"): made,
             "flood opened in, ms": 1000 * (ending - args.idle_timeout - min(w[0] for w in written))}
        if not args.tls:
            f["flood answered, %"] = 100.0 * sum(r[1] for r in results) / max(made, 1)
        return {**f, "peak host sockets of one flood address": peak["peer"],
                "peak lingering sockets": peak["lingering"],
                f"lingering table ({table}) full, ms": 1000 * peak["full"],
                "peak host descriptors": peak["fds"],
                "clients": args.clients,
                "clients whole": sum(1 for o in outs if o.get("whole")),
                "clients not whole: least KiB got": min([o["bytes"] for o in outs if not o.get("whole")]
                                                        or [0]) / 1024,
                **alone_figures(peak, alone)}
    finally:
        host.stop()


def one_round(build, args):
    host = Host(build, args.bound, args.nofile, args.flood_kib, args.relay_browser)
    try:
        control = {"rounds": 0, "whole": 0, "least": float("inf")}
        for _ in range(args.control_rounds):
            slow_round(host.port, control)
        stop = threading.Event()
        began = threading.Event()
        # Refused WebSockets: the client's rounds only while they come.
        ended = threading.Event() if args.refused_websockets else stop
        addresses = flood_addresses(args.flood_addresses)
        half = time.monotonic() + args.seconds / 2

        def ready(lingering):
            if lingering >= 4000 or time.monotonic() > half:
                began.set()
        peak = {}

        tally = {"rounds": 0, "whole": 0, "slowest": 0.0, "least": float("inf")}
        slow = args.slow_client and not args.burst
        if slow:
            client = threading.Thread(target=slow_victim, args=(host.port, ended, began, tally), daemon=True)
        else:
            client = threading.Thread(target=victim, args=(host.port, stop, tally), daemon=True)
        threads = [threading.Thread(target=sample, args=(host, addresses, stop, peak, 0, ready), daemon=True),
                   client]
        relayed = {"rounds": 0, "whole": 0, "least": float("inf")}
        if args.relay_browser:
            threads.append(threading.Thread(target=relay_victim, args=(host.port, ended, began, relayed),
                                            daemon=True))
        for t in threads:
            t.start()
        out = multiprocessing.Queue()
        path = "/flood.bin" if args.flood_kib else "/small.txt"
        rate = (args.refused_websockets or args.flood_rate) / args.procs
        procs = [multiprocessing.Process(target=flood, args=(host.port, args.seconds, args.hold, out,
                                                            addresses[i::args.procs] if rate else
                                                            [addresses[i % len(addresses)]],
                                                            path, args.flood_rcvbuf, rate,
                                                            args.refused_websockets > 0))
                 for i in range(args.procs)]
        for p in procs:
            p.start()
        if args.refused_websockets:
            time.sleep(args.seconds)
            ended.set()
        results = [out.get() for _ in procs]
        for p in procs:
            p.join()
        began.set()
        stop.set()
        # The flood closed its sockets: what the kernel alone still holds of them.
        alone = kernel_alone(host.proc.pid, host.port)
        for t in threads:
            t.join(60)
        made = sum(r[0] for r in results)
        answered = sum(r[1] for r in results)
        f = {"flood connections a second": made / args.seconds,
             "flood connections answered, %": 100.0 * answered / max(made, 1),
             ("peak host sockets of 127.0.0.1" if len(addresses) == 1 else "peak host sockets of one flood address"):
                 peak["peer"],
             "peak lingering sockets": peak["lingering"],
             "peak host descriptors": peak["fds"],
             "victim rounds": tally["rounds"],
             "victim rounds lost": tally["rounds"] - tally["whole"],
             **alone_figures(peak, alone)}
        if slow:
            f["slow client: least KiB got"] = tally["least"] / 1024 if tally["rounds"] else 0
        else:
            f["victim slowest round, ms"] = 1000 * tally["slowest"]
        if args.relay_browser:
            f["relay browser rounds"] = relayed["rounds"]
            f["relay browser rounds lost"] = relayed["rounds"] - relayed["whole"]
            f["relay browser: least KiB got"] = relayed["least"] / 1024 if relayed["rounds"] else 0
        if args.control_rounds:
            f["control rounds"] = control["rounds"]
            f["control rounds lost"] = control["rounds"] - control["whole"]
        return f
    finally:
        host.stop()


def burst(build, args):
    host = Host(build, args.bound, args.nofile, args.flood_kib)
    held = []
    try:
        def accepted():
            return peer_sockets(host.proc.pid, host.port, "", ("01",))

        def wait_accepted(behind):
            until = time.monotonic() + 30
            while time.monotonic() < until and accepted() + behind < len(held):
                time.sleep(0.01)

        for a in range(args.burst_addresses):
            n = 10 + a  # 127.0.0.10 on, then 127.0.1.0 and so on
            for _ in range(args.burst):
                s = socket.socket()
                if args.flood_rcvbuf:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.flood_rcvbuf)
                s.bind((f"127.{n >> 16 & 255}.{n >> 8 & 255}.{n & 255}", 0))
                s.settimeout(30)
                try:
                    s.connect(("127.0.0.1", host.port))
                except OSError:
                    s.close()
                    continue
                held.append(s)
                # Paced by the host's accepts: past its backlog a handshake
                # is dropped, and the connection is accepted only when its
                # first bytes come, seconds later.
                if len(held) % 64 == 0:
                    wait_accepted(64)
        wait_accepted(0)
        request = closer("/flood.bin" if args.flood_kib else "/small.txt")
        if args.slow_client and args.victim_connections > 1:
            k = args.victim_connections
            outs = [{} for _ in range(k)]
            ts = [threading.Thread(target=slow_client, args=(host.port, o, None), daemon=True) for o in outs]
            for t in ts:
                t.start()
            # The burst once every one of the client's sockets lingers.
            victim_hex = hex_of("127.0.0.2")
            until = time.monotonic() + 10
            lingering = 0
            while time.monotonic() < until:
                lingering = peer_sockets(host.proc.pid, host.port, victim_hex, ("04", "05"))
                if lingering >= k:
                    break
                time.sleep(0.005)
            for s in held:
                probe_host.send_quietly(s, request)
            for t in ts:
                t.join(60)
            for o in outs:
                note("slow client", o)
            wholes = sum(1 for o in outs if o.get("whole"))
            return {"burst: connections": len(held),
                    "slow client: its sockets lingering at the burst": lingering,
                    "slow client: rounds whole": 1 if wholes == k else 0,
                    "slow client: connections whole": wholes,
                    "slow client: least KiB got": min(o.get("bytes", 0) for o in outs) / 1024}
        if args.slow_client:
            out = {}
            t = threading.Thread(target=slow_client, args=(host.port, out), daemon=True)
            lingering = 0
            if args.burst_delay < 0:
                # The burst first: the client's socket ends into a full table.
                for s in held:
                    probe_host.send_quietly(s, request)
                time.sleep(-args.burst_delay)
                lingering = peer_sockets(host.proc.pid, host.port, "", ("04", "05"))
                t.start()
            else:
                t.start()
                while "sent" not in out and t.is_alive():
                    time.sleep(0.001)
                time.sleep(args.burst_delay)
                for s in held:
                    probe_host.send_quietly(s, request)
            t.join(60)
            note("slow client", out)
            f = {"burst: connections": len(held),
                 "slow client: rounds whole": 1 if out.get("whole") else 0,
                 "slow client: KiB got": out.get("bytes", 0) / 1024}
            if args.burst_delay < 0:
                f["burst: lingering sockets at the client's request"] = lingering
            return f
        for s in held:
            probe_host.send_quietly(s, request)
        stop = threading.Event()
        tally = {"rounds": 0, "whole": 0, "slowest": 0.0}
        t = threading.Thread(target=victim, args=(host.port, stop, tally), daemon=True)
        t.start()
        # Lingering: the host's side shut (FIN_WAIT1/2), its descriptor still open.
        most = 0
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            try:
                most = max(most, peer_sockets(host.proc.pid, host.port, "", ("04", "05")))
            except OSError:
                pass
            time.sleep(0.1)
        stop.set()
        t.join(60)
        return {"burst: connections": len(held),
                "burst: peak lingering sockets": most,
                "burst: victim rounds": tally["rounds"],
                "burst: victim rounds lost": tally["rounds"] - tally["whole"],
                "burst: victim slowest round, ms": 1000 * tally["slowest"]}
    finally:
        for s in held:
            s.close()
        host.stop()


def main():
    a = probe_host.builds_parser(__doc__)
    a.add_argument("--rounds", type=int, default=3)
    a.add_argument("--procs", type=int, default=6)
    a.add_argument("--seconds", type=float, default=None, help="the flood's time (4 s; refused WebSockets: 20 s)")
    a.add_argument("--hold", type=float, default=None,
                   help="how long each flood connection is held (3 s; refused WebSockets: 12 s; idle floods: "
                        "at most so long past their idle end, 15 s)")
    a.add_argument("--bound", type=int, default=0, help="MaxConnectionsPerClient (0: the host's default)")
    a.add_argument("--nofile", type=int, default=0, help="the host's descriptor limit (0: this shell's)")
    a.add_argument("--flood-addresses", type=int, default=None,
                   help="addresses the flood's processes take turns on (1; refused WebSockets: 72; idle floods: 40)")
    a.add_argument("--flood-kib", type=int, default=0, help="the size of the file the flood asks for (0: the small one)")
    a.add_argument("--flood-rcvbuf", type=int, default=None,
                   help="the flood sockets' receive buffer (the system's; refused WebSockets and idle floods: 2048)")
    a.add_argument("--burst", type=int, default=0, help="connections per address of the table-filling burst")
    a.add_argument("--burst-addresses", type=int, default=5)
    a.add_argument("--slow-client", action="store_true",
                   help="a client reading slowly and sending more, the burst sent after its request")
    a.add_argument("--burst-delay", type=float, default=0.25, help="seconds from its request to the burst (negative: from the burst to its request)")
    a.add_argument("--victim-connections", type=int, default=1,
                   help="with --burst and --slow-client: the slow client's connections, the burst sent once all linger")
    a.add_argument("--flood-rate", type=float, default=None,
                   help="the flood's connections a second in all (0: as fast as its processes can; idle floods: "
                        "1000)")
    a.add_argument("--relay-browser", action="store_true",
                   help="a relay's browser whose server writes 900 KiB and ends, its rounds beside the slow client's")
    a.add_argument("--refused-websockets", type=float, nargs="?", const=450, default=0, metavar="R",
                   help="the flood: refused WebSockets to /ws, R a second in all (450), beside the slow client")
    a.add_argument("--control-rounds", type=int, default=None,
                   help="the slow client's rounds before the flood (0; refused WebSockets: 2)")
    a.add_argument("--victim-rcvbuf", type=int, default=0,
                   help="the slow client's and the relay's browser's receive buffer (0: the system's)")
    a.add_argument("--idle-websockets", type=int, default=0, metavar="N",
                   help="the flood: N WebSockets to /ws that the idle rule ends, beside --clients slow clients")
    a.add_argument("--idle-relays", type=int, default=0, metavar="N",
                   help="the flood: N relays (/passthrough) that the idle rule ends, beside --clients slow clients")
    a.add_argument("--idle-timeout", type=int, default=6, help="with an idle flood: the host's IdleTimeout (6)")
    a.add_argument("--clients", type=int, default=8, help="with an idle flood: the slow clients (8)")
    a.add_argument("--tls", action="store_true", help="with an idle flood: the host, the flood and the clients on TLS")
    args = a.parse_args()
    global victim_rcvbuf
    victim_rcvbuf = args.victim_rcvbuf
    ws = args.refused_websockets > 0
    idle = args.idle_websockets > 0 or args.idle_relays > 0
    for k, plain, refused, idled in (("seconds", 4, 20, 0), ("hold", 3, 12, 15), ("flood_addresses", 1, 72, 40),
                                     ("flood_rcvbuf", 0, 2048, 2048), ("control_rounds", 0, 2, 0),
                                     ("flood_rate", 0, 0, 1000)):
        if getattr(args, k) is None:
            setattr(args, k, idled if idle else refused if ws else plain)
    if ws:
        args.slow_client, args.burst = True, 0
    builds = args.builds
    order = []
    for r in range(args.rounds):
        order += builds if r % 2 == 0 else list(reversed(builds))
    figures = {b: [] for b in builds}
    cut = {b: [] for b in builds}
    for b in order:
        del not_whole[:]
        f = idle_round(b, args) if idle else one_round(b, args) if args.seconds > 0 else {}
        if args.burst:
            f.update(burst(b, args))
        print(f"=== {b}: " + ", ".join(f"{k} {v:.0f}" for k, v in f.items()), flush=True)
        figures[b].append(f)
        cut[b] += not_whole
    print("\n=== summary (median [min-max] of the rounds)")
    print("| measure | " + " | ".join(builds) + " |")
    print("|" + "---|" * (1 + len(builds)))
    for k in figures[builds[0]][0]:
        cells = []
        for b in builds:
            v = [f[k] for f in figures[b]]
            cells.append(f"{statistics.median(v):.0f} [{min(v):.0f}-{max(v):.0f}]")
        print(f"| {k} | " + " | ".join(cells) + " |")
    if args.slow_client and not args.burst and args.seconds > 0:
        print("\nslow client: rounds whole: " + ", ".join(
            f"{b} {sum(f['victim rounds'] - f['victim rounds lost'] for f in figures[b])}"
            f" of {sum(f['victim rounds'] for f in figures[b])}" for b in builds))
        if args.control_rounds:
            print("slow client: control rounds whole: " + ", ".join(
                f"{b} {sum(f['control rounds'] - f['control rounds lost'] for f in figures[b])}"
                f" of {sum(f['control rounds'] for f in figures[b])}" for b in builds))
    if idle:
        print("\nslow clients: whole: " + ", ".join(
            f"{b} {sum(f['clients whole'] for f in figures[b])} of {sum(f['clients'] for f in figures[b])}"
            f" ({', '.join(str(f['clients whole']) for f in figures[b])})" for b in builds))
    if args.relay_browser and args.seconds > 0:
        print("relay browser: rounds whole: " + ", ".join(
            f"{b} {sum(f['relay browser rounds'] - f['relay browser rounds lost'] for f in figures[b])}"
            f" of {sum(f['relay browser rounds'] for f in figures[b])}" for b in builds))
    # How each client not whole ended, of every round of a build.
    for who in sorted({w for b in builds for w, _, _ in cut[b]}):
        for b in builds:
            print(f"{who} cut: {b}: " + (probe_host.cuts([(n, e) for w, n, e in cut[b] if w == who]) or "none"))
    if args.slow_client and args.burst:
        k = "slow client: rounds whole"
        print(f"\n{k}: " + ", ".join(f"{b} {sum(f[k] for f in figures[b])} of {len(figures[b])}" for b in builds))
        if args.victim_connections > 1:
            k = "slow client: connections whole"
            print(f"{k}: " + ", ".join(f"{b} {sum(f[k] for f in figures[b])} of "
                                       f"{args.victim_connections * len(figures[b])}" for b in builds))
    return 0


if __name__ == "__main__":
    main()
