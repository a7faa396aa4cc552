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
      than the relay's 64 MiB message bound: the host's descriptors and eventfds once
      they were refused and after the sweep (session_timeout 30,
      garbage_timeout 10), and whether the address gets a relay again;
  (4) one "/passthrough" WebSocket, plain and on TLS, whose browser sends
      --streams MiB in binary messages of random sizes (1 B to 256 KiB) while
      it reads the server's --streams MiB at --pace MB/s: how much of each
      stream arrived, and when (a stream that stands still for 30 s ends
      the run);
  (5) the same browser's stream to a server that reads at --pace MB/s, the
      browser reading all that comes: how much arrived, and whether the
      relay ended before it did;
  (6) both sides sending --streams MiB at once, the browser in the same
      messages, to a server that reads nothing for --pause s and then all
      it can, the browser reading all along; (7) the same with a browser that
      reads nothing for those seconds either: how much arrived each way,
      when, and how the relay ended (a close frame's code, a reset);
  (8) --large runs of one TLS relay whose browser sends large binary
      messages, each whole in one frame: 2 x 8 MiB with MaxBodySize 32 MiB
      to a server reading at once, 4 x 4 MiB at the default bound behind a
      server that reads nothing for 3 s, and 1, 2, 4, 8 and 16 MiB + 1 with
      MaxBodySize 64 MiB to a server reading at once: in how many runs every
      byte arrived with the relay open, how it ended otherwise (a close, the
      stream standing still for 15 s), the MiB that arrived (median, least
      and most);
  (9) --trickle TLS relays of one address (IdleTimeout 10), each sending a
      binary message of 4,000 KiB all but 1 KiB, then a byte every 4 s for
      --trickle-seconds: the host's RSS growth at the peak and at the end,
      the relays still open, the bytes of the messages at the server;
  (10) --idle-relays relays, plain and on TLS, each sending a small binary
      message and then one text message of --idle-mib MiB (in frames of
      1 MiB) to a server that reads all: the host's peak RSS, its RSS while
      they idle once all arrived (and the sockets of its port only the
      kernel holds then), and after they closed;
  (11) --fragmented relays, plain and on TLS, each sending a small binary
      message and then one text message of --fragmented-mib MiB in fragments
      of 64 KiB, a fragment of each relay every --fragment-gap s: the host's
      RSS growth before the last fragments go (the message unfinished
      everywhere), and how much reached the server;
  (12) --server-ends browsers at once, plain and on TLS, each with a relay
      whose server ends it: it writes --ends-mib MiB and closes while the
      browsers read 3 s later; it accepts and closes; it writes 100 KiB and
      closes, or resets; it cannot be reached: how many browsers got every
      byte, and how each connection ended (a close frame's code, or none);
  (13) --held relays (IdleTimeout --held-idle), plain and on TLS, each
      sending one binary message of --held-mib MiB in one frame and answering
      the relay's pings, to a server that reads nothing for --held-pause s,
      then all: how many relays passed every byte and stayed open, how and
      when the others ended, the MiB that reached the server, and the
      sockets of the host's port only the kernel holds at the end;
  (14) --unread relays (IdleTimeout 10), plain and on TLS, whose browsers (a
      4 KiB receive buffer, segments of 1460 bytes) read nothing: each sends
      one message and then 6,000 pings of 125 bytes, and never sends again;
      or, its server writing 16 MiB, sends a byte every 3 s: the relays
      still open after --unread-seconds, and the host's peak RSS, threads
      and descriptors, its figures then, and the sockets of its port that
      only the kernel still holds (no descriptor) with the bytes queued in them;
  (15) --dialing browsers at once, plain and on TLS, each opening a relay
      and sending one small message, to a server whose accept queue is full
      (the kernel drops the SYNs) until --dialing-late s after the messages,
      then accepts: how many reached it, how long after it began to accept,
      and how the others ended and when; and to a server name whose first
      address drops the SYNs and whose second accepts at once (the host
      resolves it through a small getaddrinfo stand-in, LD_PRELOAD): how
      many reached the second, and how long after their message; and
      --dialing-silent browsers to a name whose four addresses all drop the
      SYNs: the host's descriptors per dialing relay (the most and the
      median, from the messages to the first end), the SYNs each address had
      from a relay (its attempts' first and the resends their sockets
      showed), how the browsers ended and when.
      --dialing-at-limit browsers to a name of --dialing-at-limit-addresses
      silent addresses (4, or a list: 4,8, a case each), from 3 client
      addresses (and 3,000 from 47 to four with --dialing-crowd), the host at
      a descriptor limit of --nofile (soft and hard), while one more address
      GETs "/" every second and, once they all sent, another opens one more
      relay, the name then resolving to a server that accepts: the host's
      peak descriptors, how the browsers ended (or their upgrades went
      unanswered) within 45 s, the GETs' statuses, that relay's upgrade and
      whether its message reached its server (and any of the others' that
      did), and the host's lines "cannot accept new connections".
      --dialing-late-ready browsers, each sending 16 bytes, to a name whose
      addresses all drop the SYNs until one of them accepts from a given
      time (4 addresses, the 3rd from 26 s, plain and on TLS; 3, the 2nd
      from 26 s; 4, the 1st from 20 s; 4, the 2nd from 1.5 s; 4, the 1st
      refusing and the 2nd from 0.5 s, its first SYNs dropped; 4, the 3rd at
      once): how many reached it, and when after their message; how the
      others ended and when.
      --dialing-sweep runs only probe (15)'s late-ready and at-limit cases,
      each on every build in turn, and the late-ready ones of a sweep
      instead: names of 2, 4, 5 and 8 addresses, the first or the last
      accepting from 0, 1.5 and 26 s (and 24 s of 8), the 8 addresses' on
      TLS too; a case's row in one cell: reached, when, the others' ends.
      All of it, builds side by side: bench/relay/sweep.sh BUILD_DIR ...
      (--dialing-at-limit-addresses 4,8 --dialing-crowd).
  (16) --still-sending browsers (64 KiB buffers), plain and on TLS, each
      sending 16 bytes, then --still-sending-kib KiB (2,048) in 1 KiB messages for at most a second,
      one browser after another, and only then reading, while their server
      writes 256 KiB, reads nothing more and resets 0.3 s later: how many got
      every byte and a close frame 1011, and how each connection ended after
      it (an orderly end, on TLS after a close_notify, or a reset).
  (17) --refused-reading browsers (32 KiB buffers), plain and on TLS, whose
      server writes 2 MiB at once: each reads up to 16 KiB every 20 ms,
      about 400 KiB a second, sends one
      100 KiB message 0.3 s in (MaxBodySize 65536: refused, 1009), then a
      1 KiB message every 50 ms until its close frame comes: how many got
      every byte, 1009 and an orderly end, the MiB each read, when the close
      frame (or the end) came, and how the connections ended.
  With --unread-single, probe (14) runs instead of its pings without pause
  its browsers' case of one write: 32 browsers from 4 addresses (4 KiB
  receive buffers, the system's segments), each
  sending a 16-byte message, then 4,000 pings of 125 bytes in one blocking
  write (given up after 8 s), reading nothing; the sockets only the kernel
  holds are counted 30 s in as well.
  A probe given 0 is left out.

  bench/relay/probe.py BUILD_DIR [BUILD_DIR ...] [--idle N] [--relays N] [--refused N] [--streams MiB]
      [--pace MB/s] [--pause s] [--large runs] [--trickle N] [--trickle-seconds s] [--idle-relays N]
      [--idle-mib MiB] [--fragmented N] [--fragmented-mib MiB] [--fragment-gap s] [--server-ends N]
      [--ends-mib MiB] [--held N] [--held-mib MiB] [--held-pause s] [--held-idle s] [--unread N]
      [--unread-seconds s] [--dialing N] [--dialing-late s] [--dialing-silent N] [--dialing-at-limit N]
      [--nofile N] [--dialing-at-limit-addresses K[,K...]] [--dialing-crowd] [--dialing-late-ready N]
      [--dialing-sweep] [--still-sending N] [--still-sending-kib KiB] [--refused-reading N] [--unread-single]
"""
import contextlib
import os
import random
import resource
import select
import shutil
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import (MiB, HoldingServer, LoneHost, Peak, Results, builds_parser,  # noqa: E402
                        client_frame, print_summary, probe_builds, read_ending, reset_seen, send_quietly,
                        tls_client, wait_accepting)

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
            s = relay(host.port, announced((64 << 20) + 1))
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


class Browser:
    """A relay's WebSocket, plain or on TLS, driven by one thread without
    blocking: whole messages out of a queue, and server frames counted as
    they are read, at most a budget of bytes at a time."""

    @classmethod
    def open(cls, port, tls, buffers=0, source=None):
        """buffers: the socket's receive and send buffers (0: the system's);
        source: the loopback address the browser connects from."""
        b = cls.__new__(cls)
        s = socket.socket()
        if source:
            s.bind((source, 0))
        for o in (socket.SO_RCVBUF, socket.SO_SNDBUF) if buffers else ():
            s.setsockopt(socket.SOL_SOCKET, o, buffers)
        s.settimeout(10)
        s.connect(("127.0.0.1", port))
        if tls:
            s = tls_client(s)
        # A page's origin is its own scheme's.
        s.sendall(UPGRADE.replace(b"Origin: http:", b"Origin: https:") if tls else UPGRADE)
        got = b""
        while b"\r\n\r\n" not in got:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        if not got.startswith(b"HTTP/1.1 101"):
            raise OSError("the upgrade was refused: " + got.split(b"\r\n", 1)[0].decode(errors="replace"))
        b.sock, b.tls = s, tls
        b.inbox = bytearray(got.split(b"\r\n\r\n", 1)[1])
        b.out, b.out_at = b"", 0
        b.binary, b.closed, b.close_code, b.reset = 0, False, None, False
        s.setblocking(False)
        return b

    def queue(self, data):
        self.out = self.out[self.out_at:] + data
        self.out_at = 0

    def waiting(self):
        return len(self.out) - self.out_at

    def feed(self, whole):
        """Queues whole messages of 1 B to 256 KiB, up to whole bytes in all,
        while little waits to go out, then writes what the socket takes."""
        if not hasattr(self, "fed"):
            self.fed, self.rng, self.block = 0, random.Random(7), os.urandom(256 << 10)
        while self.fed < whole and self.waiting() < (1 << 20):
            n = min(self.rng.randint(1, 256 << 10), whole - self.fed)
            self.queue(client_frame(self.block[:n], mask=b"\0\0\0\0"))
            self.fed += n
        self.flush()

    def flush(self):
        """Writes what the socket takes now (on TLS a record at a time)."""
        while self.out_at < len(self.out):
            try:
                n = self.sock.send(self.out[self.out_at:self.out_at + 16384])
            except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                return
            except OSError:
                self.closed = self.reset = True
                return
            self.out_at += n

    def read(self, budget):
        """Reads at most budget bytes now; the count read."""
        got = 0
        while got < budget and not self.closed:
            try:
                chunk = self.sock.recv(min(65536, budget - got))
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                break
            except OSError:
                self.closed = self.reset = True
                break
            if not chunk:
                self.closed = True
                break
            got += len(chunk)
            self.inbox += chunk
        self.frames()
        if self.closed and self.close_code is None and reset_seen(self.sock):
            # An end short of the close frame that its kernel saw as a reset
            # (on TLS a reset reads as an end).
            self.reset = True
        return got

    def frames(self):
        while len(self.inbox) >= 2:
            op, n, at = self.inbox[0] & 0x0F, self.inbox[1] & 0x7F, 2
            if n == 126:
                if len(self.inbox) < 4:
                    return
                n, at = struct.unpack(">H", self.inbox[2:4])[0], 4
            elif n == 127:
                if len(self.inbox) < 10:
                    return
                n, at = struct.unpack(">Q", self.inbox[2:10])[0], 10
            if len(self.inbox) < at + n:
                return
            if op == 0x2:
                self.binary += n
            elif op == 0x8:
                self.closed = True
                self.close_code = struct.unpack(">H", self.inbox[at:at + 2])[0] if n >= 2 else 1005
            elif op == 0x9:
                self.queue(client_frame(bytes(self.inbox[at:at + n]), opcode=0xA, mask=b"\0\0\0\0"))
            del self.inbox[:at + n]

    def wait(self, seconds):
        """Until the socket may be read or written, or seconds passed."""
        if self.tls and self.sock.pending():
            return
        select.select([self.sock], [self.sock] if self.waiting() else [], [], seconds)


class StreamServer(threading.Thread):
    """The application server of a stream probe: it takes one connection,
    reads all that comes (at most pace bytes a second, when given) and
    writes `send` bytes meanwhile."""

    def __init__(self, send, pace=None, pause=0):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.send, self.pace, self.pause = send, pace, pause
        self.got, self.sent, self.done = 0, 0, False

    def run(self):
        try:
            c, _ = self.listener.accept()
        except OSError:
            return
        self.conn = c
        writer = threading.Thread(target=self.write, daemon=True)
        writer.start()
        # Nothing is read for the pause (counted from the connection).
        time.sleep(self.pause)
        start = time.monotonic()
        try:
            while True:
                if self.pace:
                    ahead = self.got / self.pace - (time.monotonic() - start)
                    if ahead > 0:
                        time.sleep(ahead)
                chunk = c.recv(1 << 20)
                if not chunk:
                    break
                self.got += len(chunk)
        except OSError:
            pass
        self.done = True

    def write(self):
        block = os.urandom(65536)
        try:
            while self.sent < self.send:
                n = min(len(block), self.send - self.sent)
                self.conn.sendall(block[:n])
                self.sent += n
        except OSError:
            pass

    def close(self):
        self.listener.close()
        if hasattr(self, "conn"):
            self.conn.close()


def drive(build, tls, server, whole, budget, both_ways, hold=0):
    """One relay of a host of build to server (started here, closed at the
    end): the browser sends whole bytes in messages and reads, each turn,
    what budget(seconds so far, browser) allows; the run ends once the
    browser's bytes (and, both_ways, the server's) all arrived, the WebSocket
    closed, or, after hold seconds, 30 s passed without a byte either way.
    The browser (closed, its counts kept), when each side's bytes were all
    there (None: never), the run's seconds and the peak RSS growth (MiB)."""
    server.start()
    host = LoneHost(os.path.join(build, "host", "tessaro-host"), tls=tls, prefix="relay-probe-", app_port=server.port)
    peak = None
    try:
        base = host.figures()
        peak = Peak(host.proc.pid)
        peak.start()
        b = Browser.open(host.port, tls)
        start = last_move = time.monotonic()
        seen = (0, 0)
        browser_done = server_done = None
        while True:
            now = time.monotonic()
            b.feed(whole)
            allowed = budget(now - start, b)
            if allowed > 0:
                b.read(allowed)
            if browser_done is None and server.got >= whole:
                browser_done = now - start
            if server_done is None and both_ways and b.binary >= whole:
                server_done = now - start
            if (browser_done is not None and (not both_ways or server_done is not None)) or b.closed:
                break
            if (server.got, b.binary) != seen or now - start < hold:
                seen, last_move = (server.got, b.binary), now
            elif now - last_move > 30:
                break
            b.wait(0.01)
        growth = peak.stop() - base["rss"]
        b.sock.close()
        return b, browser_done, server_done, now - start, growth
    finally:
        if peak is not None:
            peak.stop()
        host.stop()
        server.close()


def streams(build, mib, pace, tls, slow_server, res):
    """Probes (4) and (5) on one build, plain or on TLS."""
    kind = "TLS" if tls else "plain"
    name = (f"(5) {kind}: the browser's {mib} MiB to a server reading {pace} MB/s" if slow_server else
            f"(4) {kind}: {mib} MiB each way, the browser reading {pace} MB/s")
    whole = mib * MiB
    server = StreamServer(0 if slow_server else whole, pace * 1e6 if slow_server else None)
    # The browser reads all that comes to a slow server, else at the pace, whatever came before.
    budget = ((lambda t, b: 1 << 20) if slow_server else
              (lambda t, b: int(t * pace * 1e6) - b.binary - len(b.inbox)))
    b, browser_done, server_done, _, growth = drive(build, tls, server, whole, budget, not slow_server)
    res.add(name, "browser's MiB at the server", round(server.got / MiB, 1))
    res.add(name, "... all there after s", round(browser_done, 1) if browser_done is not None else "never")
    if not slow_server:
        res.add(name, "server's MiB at the browser", round(b.binary / MiB, 1))
        res.add(name, "... all there after s", round(server_done, 1) if server_done is not None else "never")
    else:
        res.add(name, "relay ended before all arrived", "yes" if b.closed and browser_done is None else "no")
    res.add(name, "the run ended", "all arrived" if browser_done is not None and (slow_server or server_done is not None)
            else "the WebSocket closed" if b.closed else "30 s without a byte")
    res.add(name, "peak RSS growth MiB", round(growth, 1))


def paused(build, mib, pause, tls, browser_reads, res):
    """Probes (6) and (7) on one build, plain or on TLS."""
    kind = "TLS" if tls else "plain"
    name = (f"(6) {kind}: {mib} MiB each way, the server reading nothing for {pause} s" if browser_reads else
            f"(7) {kind}: {mib} MiB each way, neither side reading for {pause} s")
    whole = mib * MiB
    server = StreamServer(whole, pause=pause)
    budget = lambda t, b: 1 << 20 if browser_reads or t >= pause else 0  # noqa: E731
    b, browser_done, server_done, seconds, growth = drive(build, tls, server, whole, budget, True, hold=pause)
    res.add(name, "browser's MiB at the server", round(server.got / MiB, 1))
    res.add(name, "... all of them there after s", round(browser_done, 1) if browser_done is not None else "never")
    res.add(name, "server's MiB at the browser", round(b.binary / MiB, 1))
    res.add(name, "... all of these there after s", round(server_done, 1) if server_done is not None else "never")
    res.add(name, "the run ended", "all arrived" if browser_done is not None and server_done is not None
            else f"close {b.close_code} after {round(seconds, 1)} s" if b.close_code is not None
            else f"reset after {round(seconds, 1)} s" if b.reset
            else "the WebSocket closed" if b.closed else "30 s without a byte")
    res.add(name, "peak RSS growth MiB", round(growth, 1))


def read_all(c, count):
    """Reads a connection to its end, telling count how many bytes each read
    brought."""
    try:
        while True:
            chunk = c.recv(1 << 20)
            if not chunk:
                return
            count(len(chunk))
    except OSError:
        pass


class CountingSink(HoldingServer):
    """A TCP server in the application server's place that reads and drops
    all that comes on each connection it accepts, counting the bytes."""

    def __init__(self):
        super().__init__()
        self.got, self.lock = 0, threading.Lock()

    def took(self, c):
        threading.Thread(target=read_all, args=(c, self.count), daemon=True).start()

    def count(self, n):
        with self.lock:
            self.got += n


@contextlib.contextmanager
def sunk_host(build, tls, settings=()):
    """A host whose relays reach a CountingSink: (host, sink), both ended
    on the way out."""
    sink = CountingSink()
    sink.start()
    host = LoneHost(os.path.join(build, "host", "tessaro-host"), settings=settings, tls=tls, prefix="relay-probe-",
                    app_port=sink.port)
    try:
        yield host, sink
    finally:
        host.stop()
        sink.close()


LARGE_CASES = (
    ("2 x 8 MiB, MaxBodySize 32 MiB, server reading at once", ["MaxBodySize=33554432"], [8 * MiB] * 2, 0),
    ("4 x 4 MiB, the default bound, server pausing 3 s", [], [4 * MiB] * 4, 3),
    ("1-16 MiB + 1, MaxBodySize 64 MiB, server reading at once", ["MaxBodySize=67108864"],
     [(m << 20) + 1 for m in (1, 2, 4, 8, 16)], 0),
)


def started_host(build, tls, app_port, settings=(), exe=None):
    """A host of build (or exe, standing for its program) that takes
    connections: one that did not start (its port taken meanwhile, a busy
    machine) is started again, three times at most."""
    for _ in range(3):
        host = LoneHost(exe or os.path.join(build, "host", "tessaro-host"), settings=settings, tls=tls,
                        prefix="relay-probe-", app_port=app_port)
        if host.proc.poll() is None and wait_accepting(host.port):
            break
        host.stop()
    return host


def large_run(build, settings, sizes, pause):
    """One run of probe (8): (how it ended, MiB at the server)."""
    server = StreamServer(0, pause=pause)
    server.start()
    host = started_host(build, True, server.port, settings)
    try:
        b = Browser.open(host.port, True)
        block = os.urandom(max(sizes))
        for n in sizes:
            b.queue(client_frame(block[:n], mask=b"\0\0\0\0"))
        whole, last, seen = sum(sizes), time.monotonic(), -1
        while server.got < whole and not b.closed:
            b.flush()
            b.read(1 << 20)
            if server.got != seen:
                seen, last = server.got, time.monotonic()
            elif time.monotonic() - last > 15 + pause:
                break
            b.wait(0.01)
        # Open once all came: nothing ends it in the second after.
        until = time.monotonic() + 1
        while not b.closed and time.monotonic() < until:
            b.read(1 << 20)
            b.wait(0.05)
        ended = ("all arrived, open" if server.got >= whole and not b.closed else
                 f"close {b.close_code}" if b.close_code is not None else
                 "reset or end without a close" if b.closed else "stood still")
        b.sock.close()
        return ended, server.got / MiB
    finally:
        host.stop()
        server.close()


def large(build, runs, res):
    """Probe (8) on one build."""
    for title, settings, sizes, pause in LARGE_CASES:
        name = f"(8) TLS, {title}"
        ends, mib = {}, []
        for _ in range(runs):
            ended, got = large_run(build, settings, sizes, pause)
            ends[ended] = ends.get(ended, 0) + 1
            mib.append(got)
        res.add(name, f"runs all arrived, relay open (of {runs})", ends.pop("all arrived, open", 0))
        res.add(name, "other ends", ", ".join(f"{k}: {v}" for k, v in sorted(ends.items())) or "none")
        res.add(name, f"MiB at the server of {round(sum(sizes) / MiB, 1)} (median, least-most)",
                f"{round(statistics.median(mib), 1)} ({round(min(mib), 1)}-{round(max(mib), 1)})")


def trickle(build, n, seconds, res):
    """Probe (9) on one build."""
    with sunk_host(build, True, ["IdleTimeout=10"]) as (host, sink):
        base = host.figures()
        peak = Peak(host.proc.pid)
        peak.start()
        whole = 4000 * 1024
        frame = client_frame(os.urandom(whole), mask=b"\0\0\0\0")
        head = len(frame) - whole
        sent = head + whole - 1024
        socks = []
        for _ in range(n):
            s = tls_client(socket.create_connection(("127.0.0.1", host.port), 10))
            s.sendall(UPGRADE.replace(b"Origin: http:", b"Origin: https:"))
            read_head(s)
            s.sendall(frame[:sent])
            socks.append(s)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            time.sleep(4)
            for s in socks:
                try:
                    s.sendall(frame[sent:sent + 1])
                except OSError:
                    pass
            sent += 1
        end = host.figures()
        open_ = 0
        for s in socks:
            s.setblocking(False)
            try:
                open_ += s.recv(4096) != b""
            except (ssl.SSLWantReadError, BlockingIOError):
                open_ += 1
            except OSError:
                pass
        growth = peak.stop() - base["rss"]
        name = f"(9) {n} TLS relays trickling a 4,000 KiB message for {seconds} s"
        res.add(name, "peak RSS growth MiB", round(growth, 1))
        res.add(name, "RSS growth at the end MiB", round(end["rss"] - base["rss"], 1))
        res.add(name, "relays open at the end", open_)
        res.add(name, "MiB of the messages at the server", round(sink.got / MiB, 1))
        for s in socks:
            s.close()


def read_head(s):
    got = b""
    while b"\r\n\r\n" not in got:
        chunk = s.recv(4096)
        if not chunk:
            raise OSError("the upgrade was refused")
        got += chunk


def open_relay(port, tls):
    """A relay's WebSocket (blocking, 20 s waits) that has sent a small binary
    message, so that a plain relay serves its socket itself; None when refused."""
    s = socket.create_connection(("127.0.0.1", port), 20)
    if tls:
        s = tls_client(s)
    s.sendall(UPGRADE.replace(b"Origin: http:", b"Origin: https:") if tls else UPGRADE)
    try:
        read_head(s)
    except OSError:
        s.close()
        return None
    s.sendall(client_frame(b"x", mask=b"\0\0\0\0"))
    return s


def text_fragments(mib, size):
    """An ASCII text of mib MiB as frames of size bytes of payload."""
    whole, block = mib * MiB, (b"relay text " * (size // 11 + 1))[:size]
    frames = []
    for at in range(0, whole, size):
        n = min(size, whole - at)
        op = (0x80 if at + n >= whole else 0) | (0x1 if at == 0 else 0x0)
        frame = client_frame(block[:n], mask=b"\0\0\0\0")
        frames.append(bytes([op]) + frame[1:])
    return frames


def wait_for(server, total, seconds):
    """Until the server has total bytes or nothing came for seconds."""
    last, since = -1, time.monotonic()
    while server.got < total and time.monotonic() - since < seconds:
        if server.got != last:
            last, since = server.got, time.monotonic()
        time.sleep(0.2)
    return server.got


def idle_after_message(build, n, mib, tls, res):
    """Probe (10) on one build, plain or on TLS."""
    name = f"(10) {'TLS' if tls else 'plain'}: {n} relays idle after a {mib} MiB text each"
    with sunk_host(build, tls) as (host, server):
        base = host.figures()
        peak = Peak(host.proc.pid)
        peak.start()
        socks = [s for s in (open_relay(host.port, tls) for _ in range(n)) if s is not None]
        frames = text_fragments(mib, 1 << 20)
        ended = []

        def send(s):
            for f in frames:
                if not send_quietly(s, f):
                    ended.append(s)
                    return

        senders = [threading.Thread(target=send, args=(s,)) for s in socks]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
        got = wait_for(server, n * (1 + mib * MiB), 10)
        growth = peak.stop() - base["rss"]
        time.sleep(5)
        res.add(name, "MiB at the server", round(got / MiB, 1))
        res.add(name, "relays that ended while sending", len(ended))
        res.add(name, "peak RSS growth MiB", round(growth, 1))
        res.add(name, "RSS growth while idle (5 s after) MiB", round(host.figures()["rss"] - base["rss"], 1))
        add_kernel_held(res, name, host, "while idle")
        for s in socks:
            s.close()
        time.sleep(5)
        res.add(name, "RSS growth 5 s after they closed MiB", round(host.figures()["rss"] - base["rss"], 1))


def fragmented(build, n, mib, gap, tls, res):
    """Probe (11) on one build, plain or on TLS."""
    name = f"(11) {'TLS' if tls else 'plain'}: {n} relays sending a {mib} MiB text in fragments"
    with sunk_host(build, tls) as (host, server):
        base = host.figures()
        socks = [s for s in (open_relay(host.port, tls) for _ in range(n)) if s is not None]
        frames = text_fragments(mib, 64 << 10)
        alive = list(socks)
        for f in frames[:-1]:
            start = time.monotonic()
            alive = [s for s in alive if send_quietly(s, f)]
            time.sleep(max(0.0, gap - (time.monotonic() - start)))
        time.sleep(1)
        before_last = host.figures()["rss"] - base["rss"]
        got_before = server.got
        alive = [s for s in alive if send_quietly(s, frames[-1])]
        got = wait_for(server, n * (1 + mib * MiB), 10)
        res.add(name, "RSS growth before the last fragments MiB", round(before_last, 1))
        res.add(name, "MiB at the server before the last fragments", round(got_before / MiB, 1))
        res.add(name, "MiB at the server at the end", round(got / MiB, 1))
        res.add(name, "relays that ended while sending", len(socks) - len(alive))
        for s in socks:
            s.close()


class EndingServer(HoldingServer):
    """The application server of probe (12): on each connection it reads the
    browser's first byte (a close with bytes unread would be a reset), writes
    `send` bytes, then closes (with reset, resets)."""

    def __init__(self, send, reset):
        super().__init__()
        self.send, self.reset = send, reset

    def took(self, c):
        threading.Thread(target=self.end, args=(c,), daemon=True).start()

    def end(self, c):
        try:
            c.settimeout(20)
            c.recv(1)
            c.sendall(os.urandom(self.send))
            if self.reset:
                # What was written reaches the relay before the reset drops anything.
                time.sleep(1)
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        c.close()


def until_ended(b, seconds):
    """Reads what comes to browser b (answering pings) until its connection
    ended or nothing came for seconds."""
    last, seen = time.monotonic(), -1
    while not b.closed and time.monotonic() - last < seconds:
        b.flush()
        b.read(1 << 20)
        if b.binary != seen:
            seen, last = b.binary, time.monotonic()
        b.wait(0.05)


def how_it_ended(b):
    return (f"close {b.close_code}" if b.close_code is not None else "reset" if b.reset
            else "end without a close" if b.closed else "open")


def tally(ends):
    return ", ".join(f"{k}: {ends.count(k)}" for k in sorted(set(ends)))


ENDING_CASES = (
    # (what the server does, MiB it writes or None for --ends-mib, it resets, reachable, the browsers read late)
    ("writes {mib} MiB and closes, the browsers reading 3 s later", None, False, True, 3),
    ("accepts and closes", 0, False, True, 0),
    ("writes 100 KiB and closes", 100 / 1024, False, True, 0),
    ("writes 100 KiB and resets", 100 / 1024, True, True, 0),
    ("cannot be reached", 0, False, False, 0),
)


def server_ends(build, n, mib, tls, res):
    """Probe (12) on one build, plain or on TLS."""
    for title, size, reset, reachable, late in ENDING_CASES:
        whole = int((mib if size is None else size) * MiB)
        name = f"(12) {'TLS' if tls else 'plain'}: {n} browsers, the server " + title.format(mib=mib)
        server = EndingServer(whole, reset)
        # Bound, never listening: connections to it are refused.
        dead = socket.socket()
        dead.bind(("127.0.0.1", 0))
        if reachable:
            server.start()
        host = started_host(build, tls, server.port if reachable else dead.getsockname()[1])
        try:
            browsers = []
            for _ in range(n):
                b = Browser.open(host.port, tls)
                b.queue(client_frame(b"x", mask=b"\0\0\0\0"))
                b.flush()
                browsers.append(b)
            time.sleep(late)
            readers = [threading.Thread(target=until_ended, args=(b, 20)) for b in browsers]
            for t in readers:
                t.start()
            for t in readers:
                t.join()
            res.add(name, f"browsers that got every byte (of {n})", sum(b.binary == whole for b in browsers))
            res.add(name, "how the connections ended", tally([how_it_ended(b) for b in browsers]))
            for b in browsers:
                b.sock.close()
        finally:
            host.stop()
            server.close()
            dead.close()


class ResettingSink(HoldingServer):
    """The application server of probe (16): on each connection (a 4 KiB
    window) it reads the browser's first 16 bytes, writes `send` bytes,
    reads nothing more, and resets 0.3 s later."""

    def __init__(self, send):
        super().__init__()
        self.send = send
        # The window is set before listening: accepted sockets take it then.
        self.sock.close()
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]

    def took(self, c):
        threading.Thread(target=self.end, args=(c,), daemon=True).start()

    def end(self, c):
        try:
            c.settimeout(20)
            got = b""
            while len(got) < 16:
                chunk = c.recv(16 - len(got))
                if not chunk:
                    return
                got += chunk
            c.sendall(os.urandom(self.send))
            time.sleep(0.3)
            c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        c.close()


def after_close(b, seconds=20):
    """How browser b's connection ended after its close frame: "orderly" (its
    end, on TLS after a close_notify), "reset", or "no end" within seconds."""
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        try:
            if not b.sock.recv(65536):
                return "orderly"
        except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
            b.wait(0.05)
        except ssl.SSLEOFError:
            return "no close_notify"
        except OSError:
            return "reset"
    return "no end"


def whole_ending(b):
    """How browser b's connection ended, and after its close frame how."""
    return how_it_ended(b) + (", " + after_close(b) if b.close_code is not None else "")


def still_sending(build, n, kib, tls, res):
    """Probe (16) on one build, plain or on TLS: n browsers (64 KiB buffers)
    each send 16 bytes, then kib KiB in 1 KiB messages for at most a second,
    one browser after another, and only then read; their server writes
    256 KiB, reads nothing more and resets 0.3 s later."""
    whole = 256 << 10
    name = f"(16) {'TLS' if tls else 'plain'}: {n} browsers still sending when their server resets"
    server = ResettingSink(whole)
    server.start()
    host = started_host(build, tls, server.port)
    try:
        browsers = []
        more = b"".join(client_frame(os.urandom(1024), mask=b"\0\0\0\0") for _ in range(kib))
        for _ in range(n):
            b = Browser.open(host.port, tls, 64 << 10)
            b.queue(client_frame(os.urandom(16), mask=b"\0\0\0\0") + more)
            until = time.monotonic() + 1
            while b.waiting() and not b.closed and time.monotonic() < until:
                b.flush()
                b.wait(0.05)
            browsers.append(b)
        ends = []
        for b in browsers:
            until_ended(b, 20)
            ends.append(whole_ending(b))
        res.add(name, f"browsers that got every byte and 1011 (of {n})",
                sum(b.binary == whole and b.close_code == 1011 for b in browsers))
        res.add(name, "how the connections ended", tally(ends))
        for b in browsers:
            b.sock.close()
    finally:
        host.stop()
        server.close()


class PausedSink(HoldingServer):
    """The application server of probe (13): each connection is read from
    `pause` seconds after it was accepted, all that comes, counted."""

    def __init__(self, pause):
        super().__init__()
        self.pause, self.got, self.lock = pause, {}, threading.Lock()

    def took(self, c):
        threading.Thread(target=self.drain, args=(c, self.accepted), daemon=True).start()

    def drain(self, c, number):
        with self.lock:
            self.got[number] = 0
        time.sleep(self.pause)

        def count(n):
            with self.lock:
                self.got[number] += n
        read_all(c, count)


def held(build, n, mib, pause, idle, tls, res):
    """Probe (13) on one build, plain or on TLS."""
    name = (f"(13) {'TLS' if tls else 'plain'}: {n} relays sending {mib} MiB in one frame, "
            f"the server reading nothing for {pause} s, IdleTimeout {idle}")
    whole = mib * MiB
    sink = PausedSink(pause)
    sink.start()
    host = started_host(build, tls, sink.port, [f"IdleTimeout={idle}"])
    try:
        message = client_frame(os.urandom(whole), mask=b"\0\0\0\0")
        browsers = [Browser.open(host.port, tls) for _ in range(n)]
        start = time.monotonic()
        ended_at = {}
        for b in browsers:
            b.queue(message)
        last, seen = start, -1
        while True:
            for i, b in enumerate(browsers):
                if not b.closed:
                    b.flush()
                    b.read(1 << 20)
                if b.closed and i not in ended_at:
                    ended_at[i] = time.monotonic() - start
            with sink.lock:
                got = sum(sink.got.values())
            if got >= n * whole or len(ended_at) == n:
                break
            now = time.monotonic()
            if got != seen or now - start < pause:
                seen, last = got, now
            elif now - last > 30:
                break
            select.select([b.sock for b in browsers if not b.closed], [], [], 0.01)
        # Open once all came: nothing ends them in the second after.
        until = time.monotonic() + 1
        while time.monotonic() < until:
            for i, b in enumerate(browsers):
                if not b.closed:
                    b.read(1 << 20)
                if b.closed and i not in ended_at:
                    ended_at[i] = time.monotonic() - start
            time.sleep(0.05)
        with sink.lock:
            got = sorted(sink.got.values()) + [0] * (n - len(sink.got))
        res.add(name, f"relays open at the end (of {n})", n - len(ended_at))
        res.add(name, f"server connections that got every byte (of {n})", sum(g >= whole for g in got))
        res.add(name, "how the others ended", tally([how_it_ended(browsers[i]) for i in ended_at]) or "none")
        res.add(name, "they ended after s", ", ".join(str(round(ended_at[i], 1)) for i in sorted(ended_at)) or "-")
        res.add(name, "MiB at the server, each (least-most)", f"{round(min(got) / MiB, 2)}-{round(max(got) / MiB, 2)}")
        add_kernel_held(res, name, host, "at the end")
        for b in browsers:
            b.sock.close()
    finally:
        host.stop()
        sink.close()


class WritingSink(CountingSink):
    """A CountingSink that also writes 16 MiB on each connection, as far as
    it is taken."""

    def took(self, c):
        super().took(c)
        threading.Thread(target=send_quietly, args=(c, bytes(16 * MiB)), daemon=True).start()


def relay_threads(pid):
    """The host's relay threads: one a relay, until it ends."""
    n = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/comm") as f:
                n += f.read().strip() == "tsk-relay"
        except OSError:
            pass
    return n


def kernel_held(pid, port):
    """The sockets on the host's port that no descriptor holds any more (its
    TIME-WAIT ones aside), and the bytes queued in them for their peers."""
    n = queued = 0
    with open(f"/proc/{pid}/net/tcp") as table:
        next(table)
        for line in table:
            f = line.split()
            if int(f[1].split(":")[1], 16) == port and f[9] == "0" and f[3] != "06":
                n += 1
                queued += int(f[4].split(":")[0], 16)
    return n, queued


def unread_browser(host, tls, first, source="127.0.0.1", mss=0):
    """A browser of probe (14) (a 4 KiB receive buffer) whose first message,
    first, is sent."""
    s = socket.socket()
    s.bind((source, 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    if mss:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
    s.settimeout(10)
    s.connect(("127.0.0.1", host.port))
    if tls:
        s = tls_client(s)
    s.sendall(UPGRADE.replace(b"Origin: http:", b"Origin: https:") if tls else UPGRADE)
    read_head(s)
    s.sendall(client_frame(first, mask=b"\0\0\0\0"))
    return s


def add_kernel_held(res, name, host, when):
    """What only the kernel holds of the host's port, when."""
    orphans, queued = kernel_held(host.proc.pid, host.port)
    res.add(name, f"sockets only the kernel holds {when}, KiB queued in them", f"{orphans}, {queued // 1024}")


def add_left_open(res, name, host, n, seconds):
    """The relays still open after seconds, and what only the kernel holds."""
    res.add(name, f"relays open after {seconds:g} s (of {n})", relay_threads(host.proc.pid))
    add_kernel_held(res, name, host, f"after {seconds:g} s")


def unread(build, n, seconds, tls, drips, res):
    """Probe (14) on one build, plain or on TLS, of browsers that ping or drip."""
    kind = "TLS" if tls else "plain"
    name = (f"(14) {kind}: {n} browsers reading nothing, " +
            ("the server writing 16 MiB, a byte every 3 s" if drips else "6,000 pings after a message") +
            ", IdleTimeout 10")
    sink = WritingSink() if drips else CountingSink()
    sink.start()
    host = started_host(build, tls, sink.port, ["IdleTimeout=10"])
    try:
        peak = Peak(host.proc.pid)
        peak.start()
        pings = memoryview(client_frame(b"p" * 125, opcode=0x9, mask=b"\0\0\0\0") * 6000)
        socks, left = [], []
        for _ in range(n):
            s = unread_browser(host, tls, b"x", mss=1460)
            s.setblocking(False)
            socks.append(s)
            left.append(0 if drips else len(pings))
        most = {"threads": 0, "fds": 0}
        start, drip = time.monotonic(), time.monotonic()
        while time.monotonic() - start < seconds:
            for i, s in enumerate(socks):
                # What the socket takes of the pings, never waiting.
                while left[i] > 0:
                    try:
                        at = len(pings) - left[i]
                        left[i] -= s.send(pings[at:at + 16384])
                    except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                        break
                    except OSError:
                        left[i] = 0
            if drips and time.monotonic() - drip >= 3:
                drip = time.monotonic()
                for s in socks:
                    try:
                        s.send(client_frame(b"d", mask=b"\0\0\0\0"))
                    except OSError:
                        pass
            f = host.figures()
            most = {k: max(most[k], f[k]) for k in most}
            time.sleep(0.1)
        end = host.figures()
        add_left_open(res, name, host, n, seconds)
        res.add(name, "peak RSS MiB", round(peak.stop(), 1))
        res.add(name, "peak threads, descriptors", f"{most['threads']}, {most['fds']}")
        res.add(name, f"RSS MiB, threads, descriptors after {seconds:g} s",
                f"{round(end['rss'], 1)}, {end['threads']}, {end['fds']}")
        for s in socks:
            s.close()
    finally:
        host.stop()
        sink.close()


def unread_single(build, n, seconds, tls, res):
    """Probe (14)'s case of one write on one build, plain or on TLS: n
    browsers from 4 addresses."""
    kind = "TLS" if tls else "plain"
    name = f"(14) {kind}: {n} browsers reading nothing, 4,000 pings in one blocking write after a message, IdleTimeout 10"
    sink = CountingSink()
    sink.start()
    host = started_host(build, tls, sink.port, ["IdleTimeout=10"])
    try:
        pings = client_frame(b"p" * 125, opcode=0x9, mask=b"\0\0\0\0") * 4000
        socks = []
        for i in range(n):
            socks.append(unread_browser(host, tls, b"m" * 16, f"127.0.0.{11 + i % 4}"))

        def write(s):
            s.settimeout(8)
            try:
                s.sendall(pings)
            except OSError:
                pass
        start = time.monotonic()
        writers = [threading.Thread(target=write, args=(s,), daemon=True) for s in socks]
        for t in writers:
            t.start()
        time.sleep(max(0, start + 30 - time.monotonic()))
        orphans, queued = kernel_held(host.proc.pid, host.port)
        res.add(name, "sockets only the kernel holds 30 s in, KiB queued in them", f"{orphans}, {queued // 1024}")
        time.sleep(max(0, start + seconds - time.monotonic()))
        add_left_open(res, name, host, n, seconds)
        for s in socks:
            s.close()
    finally:
        host.stop()
        sink.close()


class OnceWritingSink(CountingSink):
    """A CountingSink that also writes `send` bytes at once on each connection."""

    def __init__(self, send):
        super().__init__()
        self.send = send

    def took(self, c):
        super().took(c)
        threading.Thread(target=send_quietly, args=(c, os.urandom(self.send)), daemon=True).start()


def refused_reading(build, n, tls, res):
    """Probe (17) on one build, plain or on TLS."""
    whole = 2 * MiB
    name = f"(17) {'TLS' if tls else 'plain'}: {n} browsers reading a 2 MiB stream, refused 1009 0.3 s in"
    sink = OnceWritingSink(whole)
    sink.start()
    host = started_host(build, tls, sink.port, ["MaxBodySize=65536"])
    try:
        browsers = []
        for _ in range(n):
            b = Browser.open(host.port, tls, 32 << 10)
            b.queue(client_frame(b"s", mask=b"\0\0\0\0"))
            b.flush()
            browsers.append(b)
        start = time.monotonic()
        big = client_frame(os.urandom(100 << 10), mask=b"\0\0\0\0")
        small = client_frame(os.urandom(1024), mask=b"\0\0\0\0")
        sent_big, next_small, ended_at, taken = False, start + 0.35, [None] * n, [0] * n
        while time.monotonic() - start < 40 and None in ended_at:
            now = time.monotonic()
            if not sent_big and now - start >= 0.3:
                for b in browsers:
                    b.queue(big)
                sent_big = True
            if sent_big and now >= next_small:
                for i, b in enumerate(browsers):
                    if ended_at[i] is None:
                        b.queue(small)
                next_small = now + 0.05
            for i, b in enumerate(browsers):
                if ended_at[i] is not None:
                    continue
                b.flush()
                # 16 KiB a turn at most, about 400 KiB a second in all.
                taken[i] += b.read(max(0, min(16384, int((400 << 10) * (now - start)) - taken[i])))
                if b.closed:
                    ended_at[i] = time.monotonic() - start
            time.sleep(0.02)
        ends = [whole_ending(b) for b in browsers]
        res.add(name, f"browsers that got every byte, 1009 and an orderly end (of {n})",
                sum(b.binary == whole and e == "close 1009, orderly" for b, e in zip(browsers, ends)))
        mib = sorted(round(b.binary / MiB, 2) for b in browsers)
        res.add(name, "MiB read (least-most)", f"{mib[0]}-{mib[-1]}")
        at = sorted(round(t, 1) for t in ended_at if t is not None)
        res.add(name, "close frame or end at s (first-last)", f"{at[0]}-{at[-1]}" if at else "none")
        res.add(name, "how the connections ended", tally(ends))
        for b in browsers:
            b.sock.close()
    finally:
        host.stop()
        sink.close()


def tcp_queue(sock):
    """(connections queued, backlog) of a listening socket, from its TCP_INFO."""
    info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 104)
    return struct.unpack_from("II", info, 24)


class DialedServer(HoldingServer):
    """The application server of probe (15) on one address: a listener whose
    accept queue its own connections fill, so that the kernel drops the SYNs
    of any other, until accept() empties it (at once when not full); from then
    on it takes every connection and notes when each first bytes came."""

    def __init__(self, full):
        super().__init__()
        self.sock.listen(1)
        self.fillers, self.got, self.lock, self.open = [], {}, threading.Lock(), False
        while full and not self.full() and len(self.fillers) < 8:
            c = socket.socket()
            c.settimeout(10)
            self.fillers.append(c)
            try:
                c.connect(("127.0.0.1", self.port))
            except OSError:
                break
            until = time.monotonic() + 10
            while tcp_queue(self.sock)[0] < len(self.fillers) and time.monotonic() < until:
                time.sleep(0.01)
        if not full:
            self.accept()

    def full(self):
        queued, backlog = tcp_queue(self.sock)
        return queued > backlog

    def accept(self):
        for c in self.fillers:
            c.close()
        self.fillers = []
        # Room for every relay's connection from now on.
        self.sock.listen(128)
        self.open = True
        self.start()

    def took(self, c):
        threading.Thread(target=self.first_bytes, args=(c,), daemon=True).start()

    def first_bytes(self, c):
        c.settimeout(60)
        got = b""
        try:
            while len(got) < 8:
                chunk = c.recv(64)
                if not chunk:
                    break
                got += chunk
        except OSError:
            pass
        with self.lock:
            self.got.setdefault(got[:8], time.monotonic())
        time.sleep(60)
        c.close()

    def reached(self, key):
        with self.lock:
            return self.got.get(key)

    def close(self):
        for c in self.fillers:
            c.close()
        super().close()


TWO_ADDRESSES = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
/* PROBE_ADDRESSES="name port port": name resolves to 127.0.0.1 at each port,
   in that order; every other name as ever. Once the file PROBE_ADDRESSES_THEN
   names exists, its line " port port" stands for those ports. A node is one
   block, as the C library's own, which its freeaddrinfo frees. */
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) =
      (int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))dlsym(RTLD_NEXT, "getaddrinfo");
  const char* given = getenv("PROBE_ADDRESSES");
  const char* space = given ? strchr(given, ' ') : NULL;
  if (!node || !space || strlen(node) != (size_t)(space - given) || strncmp(node, given, space - given) != 0)
    return real(node, service, hints, res);
  static __thread char then[256];
  const char* path = getenv("PROBE_ADDRESSES_THEN");
  FILE* f = path ? fopen(path, "r") : NULL;
  if (f) {
    if (fgets(then, sizeof then, f)) space = then;
    fclose(f);
  }
  struct addrinfo** next = res;
  *res = NULL;
  for (char* at = (char*)space; *at == ' ';) {
    long port = strtol(at + 1, &at, 10);
    struct addrinfo* a = calloc(1, sizeof(struct addrinfo) + sizeof(struct sockaddr_in));
    struct sockaddr_in* in = (struct sockaddr_in*)(a + 1);
    in->sin_family = AF_INET;
    in->sin_port = htons((unsigned short)port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->ai_family = AF_INET;
    a->ai_socktype = SOCK_STREAM;
    a->ai_protocol = IPPROTO_TCP;
    a->ai_addrlen = sizeof *in;
    a->ai_addr = (struct sockaddr*)in;
    *next = a;
    next = &a->ai_next;
  }
  return 0;
}
"""


@contextlib.contextmanager
def two_addresses(name, ports, then=None):
    """Hosts started meanwhile resolve name to 127.0.0.1 at each port, in
    order; once the file then exists, at the ports it holds (see readdress)."""
    work = tempfile.mkdtemp(prefix="relay-probe-dns-")
    shim = os.path.join(work, "two_addresses.so")
    with open(os.path.join(work, "two_addresses.c"), "w") as f:
        f.write(TWO_ADDRESSES)
    subprocess.run(["gcc", "-shared", "-fPIC", "-O2", "-o", shim, os.path.join(work, "two_addresses.c"), "-ldl"],
                   check=True)
    saved = {k: os.environ.get(k) for k in ("LD_PRELOAD", "PROBE_ADDRESSES", "PROBE_ADDRESSES_THEN")}
    os.environ["LD_PRELOAD"] = shim
    os.environ["PROBE_ADDRESSES"] = name + "".join(f" {p}" for p in ports)
    if then:
        os.environ["PROBE_ADDRESSES_THEN"] = then
    try:
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        shutil.rmtree(work, ignore_errors=True)


def readdress(then, ports):
    """From now on two_addresses' name resolves at ports in hosts given the
    file then: the file is whole before the shim can read it."""
    with open(then + ".new", "w") as f:
        f.write("".join(f" {p}" for p in ports) + "\n")
    os.replace(then + ".new", then)


def full_server():
    """A DialedServer whose queue is full: one that could not fill it (a busy
    machine) is made again, three times at most."""
    for _ in range(3):
        server = DialedServer(True)
        if server.full():
            break
        server.close()
    return server


def spread(values):
    if not values:
        return "-"
    values = sorted(values)
    return f"{statistics.median(values):.2f} [{values[0]:.2f}-{values[-1]:.2f}]"


class Dials(threading.Thread):
    """What a host holds while its relays dial ports: its descriptors (when
    sampled, and how many) and, per port, the SYNs its
    attempts sent (an attempt's first and the kernel's resends its socket
    showed, sampled every 20 ms)."""

    def __init__(self, pid, ports):
        super().__init__(daemon=True)
        self.pid, self.ports, self.running = pid, set(ports), True
        self.fds, self.resent, self.to = [], {}, {}

    def run(self):
        while self.running:
            try:
                own = set()
                for fd in os.listdir(f"/proc/{self.pid}/fd"):
                    with contextlib.suppress(OSError):
                        link = os.readlink(f"/proc/{self.pid}/fd/{fd}")
                        if link.startswith("socket:["):
                            own.add(link[8:-1])
                self.fds.append((time.monotonic(), len(os.listdir(f"/proc/{self.pid}/fd"))))
                with open(f"/proc/{self.pid}/net/tcp") as table:
                    next(table)
                    for line in table:
                        f = line.split()
                        port = int(f[2].split(":")[1], 16)
                        if f[3] == "02" and port in self.ports and f[9] in own:
                            self.to[f[9]] = port
                            self.resent[f[9]] = max(self.resent.get(f[9], 0), int(f[6], 16))
            except OSError:
                break
            time.sleep(0.02)

    def stop(self):
        self.running = False
        self.join()

    def syns(self, port):
        return sum(1 + self.resent[i] for i, p in self.to.items() if p == port)


def dialing(build, n, late, tls, silent_first, res, silent_four=False):
    """Probe (15) on one build, plain or on TLS: the server accepting late s
    in, a name whose first address is silent, or one whose four are."""
    road = "TLS" if tls else "plain"
    silents = []
    if silent_four:
        name = f"(15) {road}: {n} browsers, the server's four addresses silent"
        silents = [full_server() for _ in range(4)]
        silent, server = None, None
        with two_addresses("four-addresses.relay-probe", [s.port for s in silents]):
            host = started_host(build, tls, None, settings=["appserver_address=four-addresses.relay-probe"])
    elif silent_first:
        name = f"(15) {road}: {n} browsers, the server's first address silent, its second accepting"
        silent, server = full_server(), DialedServer(False)
        with two_addresses("two-addresses.relay-probe", [silent.port, server.port]):
            host = started_host(build, tls, None, settings=["appserver_address=two-addresses.relay-probe"])
    else:
        name = f"(15) {road}: {n} browsers, the server accepting {late:g} s in"
        silent, server = None, full_server()
        host = started_host(build, tls, server.port)
    try:
        if silent_four:
            dialing_silent(host, silents, n, tls, name, res)
            return
        if silent is not None and not silent.full() or silent is None and not server.full():
            res.add(name, "failed", "the server's accept queue could not be filled")
            return
        browsers, keys, sent_at = [], [], []
        for i in range(n):
            b = Browser.open(host.port, tls)
            keys.append(f"early{i:03d}".encode())
            b.queue(client_frame(keys[-1], mask=b"\0\0\0\0"))
            b.flush()
            sent_at.append(time.monotonic())
            browsers.append(b)
        sent = time.monotonic()
        opened = sent if server.open else sent + late
        ended = [None] * n
        until = sent + max(late + 20, 40) if not silent_first else sent + 40
        while time.monotonic() < until:
            if not server.open and time.monotonic() >= opened:
                server.accept()
            for i, b in enumerate(browsers):
                b.flush()
                b.read(65536)
                if b.closed and ended[i] is None:
                    ended[i] = time.monotonic() - sent
            if all(server.reached(k) is not None or e is not None for k, e in zip(keys, ended)):
                break
            time.sleep(0.02)
        reached = [server.reached(k) for k in keys]
        # From the server's opening, or from each browser's message when it was open from the start.
        got = [t - max(opened, at) for t, at in zip(reached, sent_at) if t is not None]
        res.add(name, f"reached the server (of {n})", len(got))
        since = "their message" if silent_first else "it began to accept"
        res.add(name, f"seconds after {since}, median [least-most]", spread(got))
        others = [i for i in range(n) if reached[i] is None]
        if others:
            res.add(name, "the others ended", tally([how_it_ended(browsers[i]) for i in others]))
            res.add(name, "the others ended after s", spread([ended[i] for i in others if ended[i] is not None]))
        if silent is not None:
            res.add(name, "reached the silent first address", len(silent.got))
        for b in browsers:
            b.sock.close()
    finally:
        host.stop()
        for s in [server, silent] + silents:
            if s is not None:
                s.close()


def dialing_silent(host, silents, n, tls, name, res):
    """Probe (15) with four silent addresses: the descriptors a dialing relay
    holds, the SYNs each address had from a relay within the bound, how the
    browsers ended and when."""
    if not all(s.full() for s in silents):
        res.add(name, "failed", "an accept queue could not be filled")
        return
    time.sleep(1)
    before = host.figures()["fds"]
    dials = Dials(host.proc.pid, [s.port for s in silents])
    dials.start()
    browsers = []
    for i in range(n):
        b = Browser.open(host.port, tls)
        b.queue(client_frame(f"early{i:03d}".encode(), mask=b"\0\0\0\0"))
        b.flush()
        browsers.append(b)
    sent = time.monotonic()
    ended = [None] * n
    while time.monotonic() < sent + 45 and None in ended:
        for i, b in enumerate(browsers):
            b.flush()
            b.read(65536)
            if b.closed and ended[i] is None:
                ended[i] = time.monotonic() - sent
        time.sleep(0.02)
    dials.stop()
    # The samples from the browsers' messages to the first end.
    first = sent + min([e for e in ended if e is not None], default=45)
    held = [f - before for t, f in dials.fds if sent <= t < first] or [0]
    res.add(name, "host descriptors per dialing relay, most / median",
            f"{max(held) / n:.2f} / {statistics.median(held) / n:.2f}")
    res.add(name, "SYNs per address and relay (addresses 1-4)",
            ", ".join(f"{dials.syns(s.port) / n:.1f}" for s in silents))
    res.add(name, "browsers ended", tally([how_it_ended(b) for b in browsers]))
    res.add(name, "ended after s", spread([e for e in ended if e is not None]))
    for b in browsers:
        b.sock.close()


# Probe (15)'s late servers: (addresses, the one that accepts late (from 1),
# from when in s, the first refusing, on TLS too).
LATE_READY = [(4, 3, 26, False, True), (3, 2, 26, False, False), (4, 1, 20, False, False),
              (4, 2, 1.5, False, False), (4, 2, 0.5, True, False), (4, 3, 0, False, False)]
# --dialing-sweep's: 2, 4, 5 and 8 addresses, the first or the last accepting
# from 0, 1.5 or 26 s (and 24 s of 8), the 8 addresses' on TLS too.
SWEEP = [(k, ready, at, False, k == 8) for k in (2, 4, 5, 8) for at in (0, 1.5) + ((24,) if k == 8 else ()) + (26,)
         for ready in (1, k)]


def late_ready_cell(got, ends):
    """The browsers reached and when, then each end of the others, its count
    and when, in one cell of the sweep's table."""
    cell = f"{len(got)}: {spread(got)}"
    for how in sorted({h for h, _ in ends}):
        at = [t for h, t in ends if h == how and t is not None]
        cell += f"; {how} x{sum(h == how for h, _ in ends)}" + (f" at {spread(at)}" if at else "")
    return cell


def dialing_late_ready(build, n, addresses, ready, ready_at, refusing_first, tls, res, cell=False):
    """Probe (15) with a name of several addresses that drop the SYNs until
    one accepts from ready_at s after the messages: when each browser was
    reached, counted from its message (cell: in one row, as the sweep's)."""
    road = "TLS" if tls else "plain"
    name = (f"(15) {road}: {n} browsers, {addresses} addresses, address {ready} accepting from {ready_at:g} s"
            + (", address 1 refusing" if refusing_first else ""))
    servers, refusing = [], None
    for i in range(addresses):
        if i == 0 and refusing_first:
            # Bound and not listening: connections to it are refused.
            refusing = socket.socket()
            refusing.bind(("127.0.0.1", 0))
            servers.append(None)
        else:
            servers.append(full_server())
    ports = [refusing.getsockname()[1] if s is None else s.port for s in servers]
    server = servers[ready - 1]
    with two_addresses("late-ready.relay-probe", ports):
        host = started_host(build, tls, None, settings=["appserver_address=late-ready.relay-probe"])
    try:
        if not all(s.full() for s in servers if s is not None):
            res.add(name, "failed", "an accept queue could not be filled")
            return
        browsers, keys, sent_at = [], [], []
        for i in range(n):
            b = Browser.open(host.port, tls)
            keys.append(f"late{i:04d}".encode())
            b.queue(client_frame(keys[-1] + b"-sixteen", mask=b"\0\0\0\0"))
            b.flush()
            sent_at.append(time.monotonic())
            browsers.append(b)
        sent = time.monotonic()
        ended = [None] * n
        while time.monotonic() < sent + 40:
            if not server.open and time.monotonic() >= sent + ready_at:
                server.accept()
            for i, b in enumerate(browsers):
                b.flush()
                b.read(65536)
                if b.closed and ended[i] is None:
                    ended[i] = time.monotonic() - sent_at[i]
            if all(server.reached(k) is not None or e is not None for k, e in zip(keys, ended)):
                break
            time.sleep(0.02)
        reached = [server.reached(k) for k in keys]
        got = [t - at for t, at in zip(reached, sent_at) if t is not None]
        others = [i for i in range(n) if reached[i] is None]
        if cell:
            res.add(name, f"reached (of {n}): after s, median [least-most]; the others' ends",
                    late_ready_cell(got, [(how_it_ended(browsers[i]), ended[i]) for i in others]))
        else:
            res.add(name, f"reached (of {n})", len(got))
            res.add(name, "reached after s, median [least-most]", spread(got))
        if others and not cell:
            res.add(name, "the others ended", tally([how_it_ended(browsers[i]) for i in others]))
            res.add(name, "the others ended after s", spread([ended[i] for i in others if ended[i] is not None]))
        for b in browsers:
            b.sock.close()
    finally:
        host.stop()
        for s in servers:
            if s is not None:
                s.close()
        if refusing is not None:
            refusing.close()


# The host's program behind a descriptor limit (its soft and hard), its output kept in a file.
LIMITED = """#!/bin/sh
ulimit -n {nofile} || exit 1
exec {exe} "$@" >>{log} 2>&1
"""


class Getter(threading.Thread):
    """A plain GET of "/" from source every second (5 s at most each): the
    status of each, or how it failed."""

    def __init__(self, port, source):
        super().__init__(daemon=True)
        self.port, self.source, self.running, self.statuses = port, source, True, []

    def run(self):
        while self.running:
            began = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), 5, (self.source, 0)) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                    got, ending = read_ending(s, b"\r\n")
                    line = got.split(b"\r\n", 1)[0].split()
                    self.statuses.append(line[1].decode() if ending is None and len(line) > 1 else
                                         "no answer in 5 s" if ending == "time-out" else
                                         "reset without an answer" if ending == "reset" else
                                         "closed without an answer")
            except socket.timeout:
                self.statuses.append("timed out")
            except OSError as e:
                self.statuses.append(type(e).__name__)
            time.sleep(max(0.0, 1 - (time.monotonic() - began)))

    def stop(self):
        self.running = False
        self.join()
        return self.statuses


def beside(port):
    """A relay beside the crowd (plain, from 127.0.0.9), its name resolving
    to a server that accepts: its upgrade's status ("101", or how it failed),
    its browser (None when refused) and when its message went."""
    try:
        b = Browser.open(port, False, source="127.0.0.9")
    except socket.timeout:
        return "no answer in 10 s", None, None
    except OSError as e:
        return str(e).replace("the upgrade was refused: HTTP/1.1 ", ""), None, None
    b.queue(client_frame(b"beside00-sixteen", mask=b"\0\0\0\0"))
    b.flush()
    return "101", b, time.monotonic()


def dialing_at_limit(build, n, nofile, addresses, silent, res):
    """Probe (15) at a descriptor limit: n browsers from addresses client
    addresses relaying to a name of silent addresses, all silent; beside them
    a GET every second from one more address, and once they all sent, one
    more relay whose name then resolves to a server that accepts."""
    if not nofile:
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    name = f"(15) plain: {n} browsers from {addresses} addresses, {silent} silent addresses, a limit of {nofile}"
    silents = [full_server() for _ in range(silent)]
    accepting = DialedServer(False)
    work = tempfile.mkdtemp(prefix="relay-probe-limit-")
    log, exe = os.path.join(work, "host.log"), os.path.join(work, "tessaro-host")
    then = os.path.join(work, "addresses")
    with open(exe, "w") as f:
        f.write(LIMITED.format(nofile=nofile, log=log,
                               exe=os.path.join(os.path.abspath(build), "host", "tessaro-host")))
    os.chmod(exe, 0o755)
    with two_addresses("silent-addresses.relay-probe", [s.port for s in silents], then):
        host = started_host(build, False, None, ["appserver_address=silent-addresses.relay-probe"], exe)
    try:
        if not all(s.full() for s in silents):
            res.add(name, "failed", "an accept queue could not be filled")
            return
        time.sleep(1)
        dials = Dials(host.proc.pid, [s.port for s in silents])
        dials.start()
        getter = Getter(host.port, "127.0.0.10")
        getter.start()
        browsers, unanswered = [], []
        for i in range(n):
            try:
                b = Browser.open(host.port, False, source=f"127.0.0.{11 + i % addresses}")
            except socket.timeout:
                unanswered.append("no answer in 10 s")
                continue
            except OSError as e:
                unanswered.append(str(e))
                continue
            b.queue(client_frame(f"early{i:04d}".encode(), mask=b"\0\0\0\0"))
            b.flush()
            browsers.append(b)
        sent = time.monotonic()
        # The crowd's relays have resolved the name by now (their first bytes start them).
        time.sleep(2)
        readdress(then, [accepting.port])
        upgrade, lone, lone_sent = beside(host.port)
        while time.monotonic() < sent + 45 and not (
                all(b.closed for b in browsers) and (lone is None or accepting.reached(b"beside00")
                                                     or time.monotonic() > lone_sent + 10)):
            for b in browsers + ([lone] if lone else []):
                if not b.closed:
                    b.flush()
                    b.read(65536)
            time.sleep(0.02)
        gets = getter.stop()
        dials.stop()
        came = accepting.reached(b"beside00")
        with accepting.lock:
            strays = sum(k.startswith(b"early") for k in accepting.got)
        res.add(name, "host's peak descriptors", f"{max(f for _, f in dials.fds)} of {nofile}")
        res.add(name, "silent addresses dialed", sum(dials.syns(s.port) > 0 for s in silents))
        res.add(name, "browsers ended", tally([how_it_ended(b) for b in browsers]))
        res.add(name, "upgrades not answered 101", tally(unanswered) or "none")
        res.add(name, "GETs", tally(gets))
        res.add(name, "the relay beside them: upgrade; its bytes at the server",
                f"{upgrade}; " + (f"after {came - lone_sent:.2f} s" if came is not None else "no") +
                (f", then {how_it_ended(lone)}" if lone is not None and lone.closed else "") +
                (f"; {strays} of the others there" if strays else ""))
        for b in browsers + ([lone] if lone else []):
            b.sock.close()
    finally:
        host.stop()
        for s in silents + [accepting]:
            s.close()
        with open(log, errors="replace") as f:
            res.add(name, "host lines \"cannot accept\"", sum("cannot accept" in line for line in f))
        shutil.rmtree(work, ignore_errors=True)


def run(build, args):
    print(f"=== {build}", flush=True)
    res = Results("  {probe}: {what} = {value}")
    if args.idle:
        idle_tls(build, args.idle, res)
    if args.relays:
        relays(build, args.relays, res)
    if args.refused:
        refused(build, args.refused, res)
    if args.streams:
        for slow_server in (False, True):
            for tls in (False, True):
                streams(build, args.streams, args.pace, tls, slow_server, res)
    if args.streams and args.pause:
        for browser_reads in (True, False):
            for tls in (False, True):
                paused(build, args.streams, args.pause, tls, browser_reads, res)
    if args.large:
        large(build, args.large, res)
    if args.trickle:
        trickle(build, args.trickle, args.trickle_seconds, res)
    if args.idle_relays:
        for tls in (False, True):
            idle_after_message(build, args.idle_relays, args.idle_mib, tls, res)
    if args.fragmented:
        for tls in (False, True):
            fragmented(build, args.fragmented, args.fragmented_mib, args.fragment_gap, tls, res)
    if args.server_ends:
        for tls in (False, True):
            server_ends(build, args.server_ends, args.ends_mib, tls, res)
    if args.still_sending:
        for tls in (False, True):
            still_sending(build, args.still_sending, args.still_sending_kib, tls, res)
    if args.held:
        for tls in (False, True):
            held(build, args.held, args.held_mib, args.held_pause, args.held_idle, tls, res)
    if args.unread and args.unread_single:
        for tls in (False, True):
            unread_single(build, args.unread, args.unread_seconds, tls, res)
    elif args.unread:
        for tls in (False, True):
            for drips in (False, True):
                unread(build, args.unread, args.unread_seconds, tls, drips, res)
    if args.refused_reading:
        for tls in (False, True):
            refused_reading(build, args.refused_reading, tls, res)
    if args.dialing:
        for silent_first in (False, True):
            for tls in (False, True):
                dialing(build, args.dialing, args.dialing_late, tls, silent_first, res)
    if args.dialing_silent:
        for tls in (False, True):
            dialing(build, args.dialing_silent, 0, tls, False, res, silent_four=True)
    for case in dialing_cases(args, LATE_READY):
        case(build, res)
    return res


def dialing_cases(args, late_ready):
    """Probe (15)'s cases of late-ready names (rows as LATE_READY's) and at
    the limit, each a function of (build, results)."""
    cases = []
    if args.dialing_late_ready:
        for addresses, ready, ready_at, refusing_first, both in late_ready:
            for tls in (False, True) if both else (False,):
                row = (addresses, ready, ready_at, refusing_first, tls)
                cases.append(lambda build, res, row=row: dialing_late_ready(
                    build, args.dialing_late_ready, *row, res, cell=args.dialing_sweep))
    if args.dialing_at_limit:
        for silent in args.dialing_at_limit_addresses:
            cases.append(lambda build, res, silent=silent: dialing_at_limit(
                build, args.dialing_at_limit, args.nofile, 3, silent, res))
    if args.dialing_crowd:
        cases.append(lambda build, res: dialing_at_limit(build, 3000, 0, 47, 4, res))
    return cases


def dialing_sweep(args):
    """--dialing-sweep: the sweep's late-ready rows and the cases at the limit,
    each case on every build in turn, so that a change of load on the
    machine meets the builds alike; one table of them all."""
    results = [Results(f"  [{b}] " + "{probe}: {what} = {value}") for b in args.builds]
    began, load = time.monotonic(), os.getloadavg()
    for case in dialing_cases(args, SWEEP):
        for build, res in zip(args.builds, results):
            case(build, res)
    print(f"\n{round((time.monotonic() - began) / 60, 1)} min; load average {load[0]:.2f} at the start, "
          f"{os.getloadavg()[0]:.2f} at the end, on {os.cpu_count()} cores")
    print_summary(args.builds, results)
    return 0


def main():
    a = builds_parser(__doc__)
    a.add_argument("--idle", type=int, default=3000)
    a.add_argument("--relays", type=int, default=2100)
    a.add_argument("--refused", type=int, default=2000)
    a.add_argument("--streams", type=int, default=64)
    a.add_argument("--pace", type=float, default=2.0)
    a.add_argument("--pause", type=float, default=75)
    a.add_argument("--large", type=int, default=5)
    a.add_argument("--trickle", type=int, default=64)
    a.add_argument("--trickle-seconds", type=float, default=60)
    a.add_argument("--idle-relays", type=int, default=16)
    a.add_argument("--idle-mib", type=int, default=16)
    a.add_argument("--fragmented", type=int, default=64)
    a.add_argument("--fragmented-mib", type=int, default=8)
    a.add_argument("--fragment-gap", type=float, default=0.1)
    a.add_argument("--server-ends", type=int, default=16)
    a.add_argument("--ends-mib", type=int, default=8)
    a.add_argument("--still-sending", type=int, default=8)
    a.add_argument("--still-sending-kib", type=int, default=2048)
    a.add_argument("--held", type=int, default=4)
    a.add_argument("--held-mib", type=int, default=16)
    a.add_argument("--held-pause", type=float, default=25)
    a.add_argument("--held-idle", type=int, default=10)
    a.add_argument("--unread", type=int, default=64)
    a.add_argument("--unread-seconds", type=float, default=60)
    a.add_argument("--dialing", type=int, default=4)
    a.add_argument("--dialing-late", type=float, default=20)
    a.add_argument("--dialing-silent", type=int, default=16)
    a.add_argument("--dialing-at-limit", type=int, default=170)
    a.add_argument("--nofile", type=int, default=1024)
    a.add_argument("--dialing-crowd", action="store_true")
    a.add_argument("--dialing-at-limit-addresses", type=lambda v: [int(k) for k in v.split(",")], default=[4])
    a.add_argument("--dialing-late-ready", type=int, default=8)
    a.add_argument("--dialing-sweep", action="store_true")
    a.add_argument("--unread-single", action="store_true")
    a.add_argument("--refused-reading", type=int, default=4)
    args = a.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return dialing_sweep(args) if args.dialing_sweep else probe_builds(args, run)


if __name__ == "__main__":
    sys.exit(main())
