"""What the probes under bench/ share: a host started in a folder of its own,
its figures from /proc, and the plain socket work of a client.

A probe imports it with bench/ on its path:

  sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
  import probe_host  # noqa: E402
"""
import argparse
import errno
import os
import re
import runpy
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import types

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_HOST = os.path.join(ROOT, "build", "release", "host", "tessaro-host")
MiB = 1 << 20


def load_probe(folder):
    """The probe of another folder of bench/ (each is named probe.py), its
    names as attributes, without running its command line."""
    path = os.path.join(ROOT, "bench", folder, "probe.py")
    return types.SimpleNamespace(**runpy.run_path(path, run_name=folder + "_probe"))


# ---- the process, seen from /proc ---------------------------------------------------

def status_of(pid):
    """The fields of /proc/PID/status, each as its list of words."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            out[k] = v.split()
    return out


def cpu_seconds(pid):
    """User and system CPU the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def figures(pid):
    """CPU seconds, RSS and address space (MiB), open descriptors and threads."""
    st = status_of(pid)
    return {"cpu": cpu_seconds(pid), "rss": int(st["VmRSS"][0]) / 1024, "vm": int(st["VmSize"][0]) / 1024,
            "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": len(os.listdir(f"/proc/{pid}/task"))}


class Peak(threading.Thread):
    """The highest RSS and address space (MiB) of a process while it runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.rss, self.vm, self.running = pid, 0.0, 0.0, True

    def run(self):
        while self.running:
            try:
                f = figures(self.pid)
            except OSError:
                break
            self.rss, self.vm = max(self.rss, f["rss"]), max(self.vm, f["vm"])
            time.sleep(0.05)

    def stop(self):
        """Ends the sampling; the peak RSS (MiB)."""
        self.running = False
        self.join()
        return self.rss


def quiet(pid, seconds):
    """Waits until the process used no CPU for a second (at most seconds)."""
    deadline = time.monotonic() + seconds
    last = cpu_seconds(pid)
    while time.monotonic() < deadline:
        time.sleep(1)
        now = cpu_seconds(pid)
        if now - last < 0.02:
            break
        last = now


# ---- starting and ending processes --------------------------------------------------

def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_accepting(port):
    """Waits (10 s at most) until the port takes connections; whether it did."""
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def wait_line(proc, pattern, seconds=20):
    """The first group of the first output line of proc like pattern (a str)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if isinstance(line, bytes):
            line = line.decode(errors="replace")
        m = re.search(pattern, line)
        if m:
            return m.group(1)
    raise RuntimeError(f"no line like {pattern!r} from {proc.args[0]}")


def stop_all(procs, wait=15):
    """Ends the processes, the last started first; kills what does not end."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def self_signed(folder):
    """A certificate and key made in folder: the INI lines that put the host on TLS 1.2."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                    "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
    return [f"SSLCertificate={cert}", f"SSLKey={key}", "SSLMethod=TLSv1.2"]


class HoldingServer(threading.Thread):
    """A TCP server in the application server's place: accepts every
    connection, keeps it open and never sends a byte."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.accepted, self.held = 0, []

    def run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            self.held.append(c)
            self.took(c)

    def took(self, c):
        """A connection accepted and held; a subclass may serve it."""

    def close(self):
        self.sock.close()
        for c in self.held:
            c.close()


class LoneHost:
    """The host without an application server behind it (or with one on
    app_port), in a folder of its own (its web root the sub-folder tessaro,
    the only one the host serves), on a free port, plain or on TLS 1.2.
    Subclasses plant files in the web root once the host has unpacked its
    front-end there. As a context manager it stops the host at the end."""

    def __init__(self, exe, module=None, settings=(), tls=False, prefix="probe-", app_port=None):
        self.dir = tempfile.mkdtemp(prefix=prefix)
        self.tls = tls
        self.port = free_port()
        self.web = os.path.join(self.dir, "tessaro")
        lines = ["[TESSARO]", f"Port={self.port}", f"root_dir={self.web}/"]
        lines += ["appserver_address=127.0.0.1"] if app_port else []
        if tls:
            lines += self_signed(self.dir)
        ini = os.path.join(self.dir, "tessaro.ini")
        with open(ini, "w") as f:
            f.write("\n".join(lines + list(settings)) + "\n")
        args = [os.path.abspath(exe), "--config", ini, "--appserver-port", str(app_port or 1)]
        args += ["--module", os.path.abspath(module)] if module else []
        self.proc = subprocess.Popen(args, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_accepting(self.port)
        self.plant()
        time.sleep(0.5)

    def plant(self):
        pass

    def figures(self):
        return figures(self.proc.pid)

    def quiet(self, seconds=120):
        """Waits until the host used no CPU for a second (at most seconds); its figures then."""
        quiet(self.proc.pid, seconds)
        return self.figures()

    def connect(self, timeout=60):
        """A new connection to the host, on TLS when the host is."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return tls_client(s) if self.tls else s

    def stop(self):
        stop_all([self.proc], 10)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def host_arguments(argv):
    """(host executable, module or None, the other arguments) of a command line
    that may start with --host PATH and --module PATH."""
    args, host, module = list(argv), DEFAULT_HOST, None
    while args and args[0].startswith("--"):
        if args[0] == "--host":
            host = args[1]
        elif args[0] == "--module":
            module = args[1]
        args = args[2:]
    return host, module, args


# ---- a client's sockets -------------------------------------------------------------

def client_frame(payload, opcode=0x2, mask=b"\x0b\xad\xf0\x0d"):
    """A client's WebSocket frame of payload, masked with mask (four zero
    bytes leave the payload as it is and cost nothing)."""
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    if mask == b"\0\0\0\0":
        return head + mask + payload
    if n < 4096:
        return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    key = int.from_bytes((mask * (n // 4 + 1))[:n], "big")
    return head + mask + (int.from_bytes(payload, "big") ^ key).to_bytes(n, "big")


def client_context():
    """A TLS client's context that takes any certificate."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def tls_client(sock):
    """sock wrapped as a TLS client that takes any certificate."""
    return client_context().wrap_socket(sock)


# ---- a stream's end at the byte level -------------------------------------------------

TLS_ALERT, TLS_DATA = 21, 23
# The most an encrypted alert's record holds (its 2 bytes, a nonce, a tag).
ALERT_MOST = 64
# Bytes of the raw stream kept for a look at its end: more than two records.
WIRE_TAIL = 64 << 10


class Records:
    """The raw bytes of a TLS stream as they came, cut into records by their
    5-byte headers: where the last record began and how far it came, and the
    tail of the stream, so that its end can be told at a record's edge or
    inside one."""

    def __init__(self):
        self.total = 0  # bytes of the stream so far
        self.start = 0  # where the record being read began
        self.need = None  # its length, header included (None: its header not yet whole)
        self.starts = []  # where the last whole records began (a few)
        self.tail = bytearray()  # the stream's last bytes, from tail_at on
        self.tail_at = 0

    def feed(self, data):
        self.tail += data
        self.total += len(data)
        while True:
            have = self.total - self.start
            if self.need is None:
                if have < 5:
                    break
                i = self.start - self.tail_at
                self.need = 5 + int.from_bytes(self.tail[i + 3:i + 5], "big")
            if have < self.need:
                break
            self.starts = self.starts[-3:] + [self.start]
            self.start += self.need
            self.need = None
        # The bytes of the record being read and of the two before it stay.
        keep = (self.starts[-2] if len(self.starts) >= 2 else self.start) - self.tail_at
        drop = min(max(0, len(self.tail) - WIRE_TAIL), keep)
        if drop > 0:
            del self.tail[:drop]
            self.tail_at += drop

    def inside(self):
        """None when the stream stops at a record's edge, else (bytes of the
        last record that came, its length: None when its header did not)."""
        got = self.total - self.start
        return None if got == 0 else (got, self.need)

    def alert_inside(self):
        """Whether a short record's header (an alert's; on TLS 1.3 any record
        type hides one) lies inside the last records, not at a record's edge,
        and that record ends the stream: the close_notify the host wrote right
        after a record it had cut, which a client reads as the rest of the cut
        one (an end inside it, or a record that does not decrypt)."""
        begin = max(0, (self.starts[-2] if len(self.starts) >= 2 else 0) - self.tail_at)
        t = bytes(self.tail)
        edges = {x - self.tail_at for x in self.starts + [self.start]}
        at = t.find(b"\x03\x03", begin + 1)
        while at >= 0:
            h = at - 1
            if (h not in edges and t[h] in (TLS_ALERT, TLS_DATA) and h + 5 <= len(t)
                    and int.from_bytes(t[h + 3:h + 5], "big") <= ALERT_MOST
                    and h + 5 + int.from_bytes(t[h + 3:h + 5], "big") == len(t)):
                return True
            at = t.find(b"\x03\x03", at + 1)
        return False


class RawTls:
    """A TLS client over sock that sees the raw stream: the socket's bytes go
    to the TLS object through memory, their records counted as they come
    (Records). As a socket: recv, send, sendall (and the socket's own calls,
    setblocking and settimeout included); a read raises what a wrapped
    socket's would (SSLEOFError on an end without close_notify, SSLError on
    a record that does not decrypt), an end after the close_notify reads b"".
    wire_end() tells how the stream ended at the byte level."""

    def __init__(self, sock, ctx=None):
        self.sock = sock
        self._in, self._out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = (ctx or client_context()).wrap_bio(self._in, self._out, server_side=False)
        self.records = Records()
        self.outbox = bytearray()
        self.notify = False  # the host's close_notify came
        self.eof = False  # the socket's end came
        self.error = None  # the TLS error a read met (not an end)
        self.reset = None  # the socket's error a read met
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self._flush(wait=True)
                self._take(self.sock.recv(65536))
        self._flush(wait=True)

    def __getattr__(self, name):
        return getattr(self.sock, name)

    def _take(self, data):
        if data:
            self.records.feed(data)
            self._in.write(data)
        else:
            self.eof = True
            self._in.write_eof()

    def _flush(self, wait=False, quiet=False):
        """Sends what the TLS object wrote, as far as the socket takes it
        (wait: all of it); quiet: a send's error is left to the reads."""
        self.outbox += self._out.read()
        try:
            if wait:
                self.sock.sendall(self.outbox)
                del self.outbox[:]
            while self.outbox:
                del self.outbox[:self.sock.send(self.outbox)]
        except (BlockingIOError, InterruptedError, socket.timeout):
            pass
        except OSError:
            if not quiet:
                raise

    def recv(self, n):
        while True:
            self._flush(quiet=True)
            try:
                data = self.tls.read(n)
                # An empty read is the close_notify (an end without it raises).
                self.notify = self.notify or (n > 0 and not data)
                return data
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLZeroReturnError:
                self.notify = True
                return b""
            except ssl.SSLError as e:
                if not isinstance(e, ssl.SSLEOFError):
                    self.error = self.error or e
                # The client's alert goes as a real client's would.
                self._flush(quiet=True)
                raise
            try:
                data = self.sock.recv(65536)
            except (BlockingIOError, InterruptedError, socket.timeout):
                raise
            except OSError as e:
                self.reset = self.reset or e
                raise
            self._take(data)

    def send(self, data):
        self._flush()
        if self.outbox:
            raise BlockingIOError(errno.EAGAIN, "the socket takes no more now")
        self.tls.write(data)
        self._flush()
        return len(data)

    def sendall(self, data):
        data = memoryview(data)
        for at in range(0, len(data), 16384):
            self.tls.write(data[at:at + 16384])
            self._flush(wait=True)

    def wire_end(self):
        """How the stream ended at the byte level (a dict), or None when no
        read came to its end: "tls" the TLS end ("close_notify", "EOF", "reset"
        or "TLS <reason>"), "inside" (bytes got, length) of a record the end cut
        (None: at a record's edge), "alert_inside" whether a close_notify's
        record lies inside the cut record, right at the stream's end."""
        if self.notify:
            how = "close_notify"
        elif self.error is not None:
            how = "TLS " + (self.error.reason or self.error.__class__.__name__)
        elif self.eof:
            how = "EOF"
        elif self.reset is not None:
            how = "reset"
        else:
            return None
        return {"tls": how, "inside": self.records.inside(), "alert_inside": self.records.alert_inside()}


def wire_label(w):
    """A wire_end in words: "close_notify", "EOF at a record's edge", "TLS
    bad record MAC", "EOF inside a record (74 of 149 B), then a
    close_notify's record right after the cut one"; "-" for None."""
    if w is None:
        return "-"
    text = tls_reason(w["tls"])
    if not w["tls"].startswith("TLS ") and (w["tls"] != "close_notify" or w["inside"]):
        cut = w["inside"]
        text += (" at a record's edge" if cut is None
                 else f" inside a record ({cut[0]} of {cut[1] if cut[1] else '?'} B)")
    if w["alert_inside"]:
        text += ", then a close_notify's record right after the cut one"
    return text


def tls_reason(text):
    """A TLS error's reason in short: "TLS bad record MAC", "TLS wrong version"."""
    return {"TLS DECRYPTION_FAILED_OR_BAD_RECORD_MAC": "TLS bad record MAC",
            "TLS WRONG_VERSION_NUMBER": "TLS wrong version"}.get(text, text)


def wire_kind(w):
    """A wire_end's kind, for counts: "close_notify", "EOF at edge", "EOF
    inside record", "reset inside record", "TLS <reason>", ... with " +
    close_notify after cut" when a close_notify's record came right after
    a cut record."""
    if w is None:
        return None
    if w["tls"] == "close_notify" and not w["inside"]:
        kind = "close_notify"
    elif w["tls"].startswith("TLS "):
        # Where the records stop means little once one did not decrypt.
        kind = tls_reason(w["tls"])
    else:
        kind = w["tls"] + (" inside record" if w["inside"] else " at edge")
    return kind + (" + close_notify after cut" if w["alert_inside"] else "")


def frame_cut(data):
    """Where a server's WebSocket frames in data (after the upgrade's answer)
    stop: None at a frame's edge, else (bytes of the last frame that came,
    its length, header included; None when its header did not come whole)."""
    at = 0
    while at < len(data):
        if len(data) - at < 2:
            return len(data) - at, None
        n, head = data[at + 1] & 0x7F, 2
        if n >= 126:
            head = 4 if n == 126 else 10
            if len(data) - at < head:
                return len(data) - at, None
            n = int.from_bytes(data[at + 2:at + head], "big")
        if len(data) - at < head + n:
            return len(data) - at, head + n
        at += head + n
    return None


def counts(kinds):
    """Kinds counted, "close_notify 6, EOF inside record 2" (Nones left out)."""
    by = {}
    for k in kinds:
        if k is not None:
            by[k] = by.get(k, 0) + 1
    return ", ".join(f"{k} {v}" for k, v in sorted(by.items(), key=lambda kv: (-kv[1], kv[0])))


def send_ending(sock, data):
    """Sends all of data: None when it went, else ending_of the error met."""
    try:
        sock.sendall(data)
        return None
    except OSError as e:
        return ending_of(e)


class Sender(threading.Thread):
    """Sends data on a socket beside its reader, started at once; ending:
    ending_of the error its send met (None: none)."""

    def __init__(self, sock, data):
        super().__init__(daemon=True)
        self.sock, self.data, self.ending = sock, data, None
        self.start()

    def run(self):
        self.ending = send_ending(self.sock, self.data)


def send_quietly(sock, data):
    """Whether all of data went out; a peer that closed is no error here."""
    return send_ending(sock, data) is None


TCP_CLOSE = 7  # a socket's state once its peer's reset came
# The errors of a peer's reset: ECONNRESET, or EPIPE (ECONNABORTED) for a
# send once another call took the reset's own error.
RESETS = (errno.ECONNRESET, errno.EPIPE, errno.ECONNABORTED)
# What the reads of a stream see once a send took its reset's error: the
# kernel gives them an end (on TLS an EOF without close_notify).
ENDS = ("end", "EOF without close_notify")


def reset_seen(sock):
    """Whether sock's kernel saw its peer's reset (its state CLOSE, from
    TCP_INFO)."""
    try:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0] == TCP_CLOSE
    except OSError:
        return False


def ending_of(e, sock=None):
    """How a stream ended, told by the error e a send or a read met:
    "reset", "time-out", "EOF without close_notify" (TLS), "TLS <reason>",
    else the error's text. On TLS a reset reads as an EOF without
    close_notify: given sock, its kernel tells which it was."""
    if isinstance(e, socket.timeout):
        return "time-out"
    if isinstance(e, ssl.SSLEOFError):
        return "reset" if sock is not None and reset_seen(sock) else "EOF without close_notify"
    if isinstance(e, ssl.SSLError):
        return "TLS " + (e.reason or e.__class__.__name__)
    if e.errno in RESETS:
        return "reset"
    return os.strerror(e.errno) if e.errno else str(e)


def stream_end(read_end, send_end=None, complete=False):
    """How a stream ended: read_end as its reads saw it ("end": an EOF, or
    ending_of their error), unless a send met a reset first (send_end: its
    ending_of) and the stream is not complete: a reset's error goes to the
    first call after it, and a send that took it leaves the reads an end,
    which is then that reset, never an orderly end. (complete: every byte
    came, so the FIN came before any reset.)"""
    if send_end == "reset" and read_end in ENDS and not complete:
        return "reset"
    return read_end


def cuts(clients):
    """Clients not whole, in short: [(bytes got, ending)] grouped by how
    they ended, "reset at 364, 377 KiB; orderly end (short) at 900 KiB"
    (more than six of a kind: "reset x12 at 364-377 KiB")."""
    words = {"end": "orderly end (short)", "connect": "no connection"}
    by = {}
    for got, ending in sorted(clients, key=lambda c: c[0]):
        by.setdefault(words.get(ending, ending), []).append(round(got / 1024))
    # Many of one kind: their count and range.
    return "; ".join(f"{k} at {', '.join(map(str, v))} KiB" if len(v) <= 6 else f"{k} x{len(v)} at {v[0]}-{v[-1]} KiB"
                     for k, v in sorted(by.items()))


def read_ending(sock, marker=b"\r\n\r\n", got=b""):
    """What sock gives until marker came or the stream ended, and how it
    ended (None: the marker came; "end", or ending_of the error)."""
    try:
        while marker not in got:
            chunk = sock.recv(4096)
            if not chunk:
                return got, "end"
            got += chunk
    except OSError as e:
        return got, ending_of(e)
    return got, None


def read_until(sock, marker=b"\r\n\r\n", got=b""):
    """What sock gives until marker came, the peer closed or a read failed (its time-out)."""
    return read_ending(sock, marker, got)[0]


def upgrade_request(host="127.0.0.1", origin="http://127.0.0.1"):
    """A browser's WebSocket upgrade of /ws (origin None: no Origin line)."""
    line = f"Origin: {origin}\r\n" if origin else ""
    return (f"GET /ws HTTP/1.1\r\nHost: {host}\r\n{line}Upgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


# ---- probes of several builds ---------------------------------------------------------

class Results:
    """The rows (probe, measure, value) of one build, each printed as it comes in line's form."""

    def __init__(self, line="  {what}: {value}"):
        self.rows, self.line = [], line

    def add(self, probe, what, value):
        self.rows.append((probe, what, value))
        print(self.line.format(probe=probe, what=what, value=value), flush=True)


def builds_parser(doc):
    """The parser of a probe's command line: the build folders, then the probe's own options."""
    a = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    a.add_argument("builds", nargs="+", help="build folders (holding host/ and appserver/)")
    return a


def run_then_stop(host, res, name, probe, failures):
    """Runs probe(), then stops the host; a failure of the kinds given is the
    probe's row "failed" in res."""
    try:
        probe()
    except failures as e:
        res.add(name, "failed", str(e))
    finally:
        host.stop()


def probe_builds(args, run):
    """Runs run(build, args) for each build folder named and prints one table of them all."""
    print_summary(args.builds, [run(b, args) for b in args.builds])
    return 0


def print_summary(builds, results):
    """One table of the rows (probe, measure, value) of each build's results, a column per build."""
    print("\n=== summary")
    keys = []
    for r in results:
        for probe, what, _ in r.rows:
            if (probe, what) not in keys:
                keys.append((probe, what))
    values = [{(p, w): v for p, w, v in r.rows} for r in results]
    print("| probe | measure | " + " | ".join(builds) + " |")
    print("|" + "---|" * (2 + len(builds)))
    for probe, what in keys:
        print(f"| {probe} | {what} | " + " | ".join(str(v.get((probe, what), "")) for v in values) + " |")
