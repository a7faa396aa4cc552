#!/usr/bin/env python3
"""Scripted browsers against gateway hosts behind a load balancer.

Each browser does what the front-end does: loads the page (the balancer's
affinity cookie comes with it), opens a session in the configured link mode
(a WebSocket with binary frames, or JSON commands and polls over HTTP),
starts the stand-in's program, and runs its dialog round trip: click the
button, answer the message box, get the click's completion. Then it comes
back on a new connection with its session id (status 81) and runs the round
trip again. With --kill the host of the first browser is killed: the other
host's browsers keep working and new pages go to the living host.

Prints every check; exits 1 when one fails, or with --expect-loss when none
did.
"""
import argparse
import base64
import json
import os
import re
import signal
import socket
import struct
import sys
import time

CREATE_DIALOG, CREATE_BUTTON, SET_TEXT, SHOW = 0x0207, 0x0028, 0x00F2, 0x00F7
MESSAGE_BOX, METHOD_CALL, CLICK, REMOTE_STARTED = 0x809C, 0x0429, 0x8021, 0x823E
SET_BOUNDS, SET_FOCUS, SET_ENABLED = 0x00C6, 0x00D6, 0x00D4
REUSING, STARTED, ACCEPTED, POLLING = 81, 91, 92, 94
WAIT = 20.0  # seconds any one answer may take


class Failure(Exception):
    pass


# ---- HTTP through the balancer, one connection per request -------------------

def read_head(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise Failure("connection closed before the answer")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = [tuple(x.strip() for x in line.split(":", 1)) for line in lines[1:] if ":" in line]
    return status, headers, rest


def read_body(sock, headers, rest):
    """The body after a head: its Content-Length bytes, or all until the close."""
    length = next((int(v) for k, v in headers if k.lower() == "content-length"), None)
    while length is None or len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return rest[:length] if length is not None else rest


class Http:
    def __init__(self, port):
        self.port = port
        self.cookies = {}

    def connect(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def cookie_header(self):
        if not self.cookies:
            return ""
        return "Cookie: " + "; ".join(f"{k}={v}" for k, v in self.cookies.items()) + "\r\n"

    def keep_cookies(self, headers):
        for name, value in headers:
            if name.lower() == "set-cookie":
                k, _, v = value.split(";", 1)[0].partition("=")
                self.cookies[k.strip()] = v.strip()

    def request(self, method, path, body=b"", timeout=WAIT):
        s = self.connect()
        s.settimeout(timeout)
        try:
            head = (f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n{self.cookie_header()}"
                    f"Content-Type: text/plain;charset=UTF-8\r\nContent-Length: {len(body)}\r\nConnection: close\r\n\r\n")
            s.sendall(head.encode() + body)
            status, headers, rest = read_head(s, b"")
            self.keep_cookies(headers)
            return status, read_body(s, headers, rest)
        finally:
            s.close()


# ---- the binary form ----------------------------------------------------------

class Out:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b += bytes([v])
        return self

    def u16(self, v):
        self.b += struct.pack("<H", v)
        return self

    def u32(self, v):
        self.b += struct.pack("<I", v)
        return self

    def text(self, s):
        data = s.encode()
        self.u32(len(data))
        self.b += data
        return self


class In:
    def __init__(self, b):
        self.b, self.at = b, 0

    def take(self, n):
        if self.at + n > len(self.b):
            raise Failure("short frame")
        v = self.b[self.at:self.at + n]
        self.at += n
        return v

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def i16(self):
        return struct.unpack("<h", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def text(self):
        return self.take(self.u32()).decode("utf-8", "replace")


def skip_fields(r, code):
    """Skips one message's fields; False for a code the program does not send."""
    if code in (CREATE_DIALOG, CREATE_BUTTON):
        r.take(4)
    elif code == SET_TEXT:
        r.text()
    elif code in (SHOW, CLICK, REMOTE_STARTED):
        pass
    elif code == MESSAGE_BOX:
        r.text(), r.text(), r.take(4)
    elif code == SET_BOUNDS:
        r.take(9)
    elif code == SET_FOCUS:
        r.take(2)
    elif code == SET_ENABLED:
        r.take(1)
    elif code == METHOD_CALL:
        r.take(4)
        for _ in range(r.u32()):
            t = r.u8()
            if t in b"CID":
                r.text()
            elif t == ord("L"):
                r.take(1)
            elif t == ord("N"):
                r.take(8)
    else:
        return False
    return True


def decode_frame(payload):
    """(status, text, kind, thread, id, promise, [(comp, code)])"""
    r = In(payload)
    status, text, kind = r.i16(), r.text(), r.u8()
    thread = ident = promise = ""
    codes = []
    if kind in (1, 2):
        thread, ident = r.text(), r.text()
        readable = True
        if kind == 2:
            promise = r.text()
            code, comp = r.u16(), r.u16()
            readable = skip_fields(r, code)
        if readable:
            for _ in range(r.u32()):
                code, comp = r.u16(), r.u16()
                codes.append((comp, code))
                if not skip_fields(r, code):
                    break
    return status, text, kind, thread, ident, promise, codes


class WebSocket:
    def __init__(self, http):
        self.sock = http.connect()
        self.buf = b""
        self.sock.sendall((
            "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            + http.cookie_header() + "\r\n").encode())
        status, _, self.buf = read_head(self.sock, b"")
        if status != 101:
            raise Failure(f"no WebSocket (status {status})")

    def send(self, payload, opcode=0x2):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | opcode])
        head += bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n)
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def frame(self):
        while True:
            while len(self.buf) < 2 or len(self.buf) < self._size():
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise Failure("WebSocket closed by the server")
                self.buf += chunk
            op, payload = self._take()
            if op == 0x8:
                raise Failure("WebSocket closed by the server")
            elif op == 0x2:
                return payload

    def _take(self):
        """The whole frame at the front of the buffer; a ping is answered."""
        size, at = self._size(), self._header()
        op, payload = self.buf[0] & 0x0F, self.buf[at:size]
        self.buf = self.buf[size:]
        if op == 0x9:
            self.send(payload, 0xA)
        return op, payload

    def _header(self):
        n = self.buf[1] & 0x7F
        return 2 if n < 126 else 4 if n == 126 else 10

    def _size(self):
        if len(self.buf) < 2:
            return 2
        n, at = self.buf[1] & 0x7F, self._header()
        if len(self.buf) < at:
            return at
        if n == 126:
            n = struct.unpack(">H", self.buf[2:4])[0]
        elif n == 127:
            n = struct.unpack(">Q", self.buf[2:10])[0]
        return at + n

    def close(self):
        self.sock.close()


# ---- a browser -------------------------------------------------------------------

class Browser:
    def __init__(self, name, port, mode):
        self.name, self.mode = name, mode
        self.http = Http(port)
        self.session = ""
        self.thread = "t-" + name
        self.promises = 0
        self.ws = None
        self.obfuscate = True
        self.answered = 0  # message boxes answered: what the stand-in behind its host was told

    @property
    def server(self):
        return self.http.cookies.get("SRV", "?")

    def load_page(self):
        status, page = self.http.request("GET", "/")
        if status != 200 or b"tessaro.js" not in page:
            raise Failure(f"page: status {status}")
        status, settings = self.http.request("GET", "/settings.json")
        if status != 200:
            raise Failure(f"settings.json: status {status}")
        self.obfuscate = json.loads(settings).get("obfuscateJSON", True)

    def promise(self):
        self.promises += 1
        return f"p{self.promises}"

    # WebSocket: binary frames --------------------------------------------------
    def ws_open(self, sessions):
        self.ws = WebSocket(self.http)
        start = Out().u8(1).u32(len(sessions))
        for s in sessions:
            start.text(s)
        self.ws.send(bytes(start.b))
        status, text, kind, *_ = decode_frame(self.ws.frame())
        if kind != 0 or status not in (STARTED, REUSING):
            raise Failure(f"start answered {status} {text!r}")
        m = re.search(r"'([0-9a-f]+)'", text)
        self.session = m.group(1) if m else self.session
        self.ws.send(bytes(Out().u8(4).text(self.session).b))
        return status

    def ws_until(self, want):
        """Reads (acknowledging responses) until want(kind, promise, codes) holds."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            status, text, kind, thread, ident, promise, codes = decode_frame(self.ws.frame())
            if kind == 0 and status in (90, 99):
                raise Failure(f"session ended: {status} {text!r}")
            if kind in (1, 2):
                self.ws.send(bytes(Out().u8(2).u8(6).text(self.session).text(thread).text(ident).b))
                if any(code == METHOD_CALL for _, code in codes):
                    raise Failure("error report from the gateway")
                if want(kind, promise, codes):
                    return codes
        raise Failure("no answer in time")

    def ws_send(self, comp, code, fields=b""):
        p = self.promise()
        o = Out().u8(2).u8(2).text(self.session).text(self.thread).text(p).u16(comp).u16(code)
        self.ws.send(bytes(o.b) + fields)
        return p

    # JSON: commands and polls -----------------------------------------------------
    def post(self, path, doc, timeout=WAIT):
        status, body = self.http.request("POST", path, json.dumps(doc).encode(), timeout)
        if status != 200:
            raise Failure(f"{path}: status {status}")
        return json.loads(body)

    def wrap(self, message):
        return base64.b64encode(json.dumps(message).encode()).decode() if self.obfuscate else message

    def execute(self, event, message, promise=None):
        doc = {"action": "execute", "event": event, "session": self.session, "thread": self.thread,
               "message": self.wrap(message)}
        if promise:
            doc["promise"] = promise
        code = self.post("/request", doc)["status"]["code"]
        if code != ACCEPTED:
            raise Failure(f"{event} answered {code}")

    def json_until(self, want):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            doc = self.post("/response", {"action": "polling", "session": self.session}, timeout=200)
            code = doc.get("status", {}).get("code")
            if "message" not in doc and "thread" not in doc:
                if code == POLLING:
                    continue
                raise Failure(f"poll answered {code} {doc.get('status', {}).get('description')!r}")
            messages = doc.get("message") or []
            if isinstance(messages, str):
                messages = json.loads(base64.b64decode(messages))
            codes = [(m.get("comp"), m.get("type")) for m in messages]
            if any(code == METHOD_CALL for _, code in codes):
                raise Failure("error report from the gateway")
            promise = (doc.get("result") or {}).get("promise", "")
            if want(2 if promise else 1, promise, codes):
                return codes
        raise Failure("no answer in time")

    def json_open(self, sessions):
        doc = self.post("/start", {"action": "start", "sessions": sessions})
        code = doc["status"]["code"]
        if code not in (STARTED, REUSING):
            raise Failure(f"start answered {code}")
        self.session = doc.get("session") or self.session
        return code

    # the program -----------------------------------------------------------------
    def open(self, sessions=()):
        return self.ws_open(list(sessions)) if self.mode == "ws" else self.json_open(list(sessions))

    def start_program(self):
        shows = lambda kind, promise, codes: any(code == SHOW for _, code in codes)
        fields = Out().u32(1).u32(0).text("demo").u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0)
        if self.mode == "ws":
            connect = Out().u8(2).u8(1).text(self.session).text(self.thread).text("ISO-8859-1").text("demo")
            connect.text("").text("").text("").u32(0).text("").text("").u32(0).text("").text("").u8(0)
            for v in (768, 1024, 700, 1000, 0):
                connect.u32(v)
            self.ws.send(bytes(connect.b))
            self.ws_send(1, REMOTE_STARTED, bytes(fields.b))
            self.ws_until(shows)
        else:
            self.execute("connect", {"charset": "ISO-8859-1", "program": "demo", "environment": "",
                                     "communication": "", "serverAddress": "", "serverPort": 0, "username": "",
                                     "hostname": "", "agentPort": 0, "site": "", "endpointAddress": "",
                                     "endpointBroker": False, "screenHeight": 768, "screenWidth": 1024,
                                     "viewportHeight": 700, "viewportWidth": 1000, "scrollbarSize": 0})
            self.execute("send", {"comp": 1, "type": REMOTE_STARTED, "rtype": 1, "prog": "demo", "env": "",
                                  "sResW": 1024, "sResH": 768}, self.promise())
            self.json_until(shows)

    def round_trip(self):
        box = lambda kind, promise, codes: any(code == MESSAGE_BOX for _, code in codes)
        if self.mode == "ws":
            click = self.ws_send(3, CLICK)
            codes = self.ws_until(box)
            comp = next(c for c, code in codes if code == MESSAGE_BOX)
            o = Out().u8(2).u8(3).text(self.session).text(self.thread).text("a" + click).u16(comp).u16(MESSAGE_BOX).u32(6)
            self.ws.send(bytes(o.b))
            self.answered += 1
            self.ws_until(lambda kind, promise, codes: kind == 2 and promise == click)
        else:
            click = self.promise()
            self.execute("send", {"comp": 3, "type": CLICK}, click)
            codes = self.json_until(box)
            comp = next(c for c, code in codes if code == MESSAGE_BOX)
            self.execute("respond", {"comp": comp, "type": MESSAGE_BOX, "nreturn": 6})
            self.answered += 1
            self.json_until(lambda kind, promise, codes: kind == 2 and promise == click)

    def reconnect(self):
        """A new connection that names the known session: 81 when its host still has it."""
        if self.ws:
            self.ws.close()
        return self.open([self.session])


# ---- the checks ---------------------------------------------------------------------

class Checks:
    def __init__(self):
        self.failed = 0
        self.passed = 0

    def check(self, what, ok, detail=""):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}{(': ' + detail) if detail else ''}", flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok


def attempt(fn):
    try:
        return fn(), ""
    except (Failure, OSError, ValueError, KeyError, StopIteration) as e:
        return None, f"{type(e).__name__}: {e}"


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--port", type=int, required=True, help="the balancer's port")
    a.add_argument("--mode", choices=("ws", "json"), required=True)
    a.add_argument("--browsers", type=int, default=2)
    a.add_argument("--spread", action="store_true", help="the browsers must be spread evenly over the hosts")
    a.add_argument("--kill", nargs="*", default=[], metavar="SERVER=PID",
                   help="host processes by cookie value: the first browser's host is killed")
    a.add_argument("--expect-loss", action="store_true",
                   help="a balancer without affinity: succeed when some session is lost")
    args = a.parse_args()
    c = Checks()

    browsers = [Browser(f"b{i + 1}", args.port, args.mode) for i in range(args.browsers)]
    for b in browsers:
        _, why = attempt(lambda: (b.load_page(), b.open(), b.start_program(), b.round_trip()))
        c.check(f"{b.name} on {b.server}: page, session, program, round trip", not why, why)
    hosts = {}
    for b in browsers:
        hosts[b.server] = hosts.get(b.server, 0) + 1
    spread = " ".join(f"{k}={v}" for k, v in sorted(hosts.items()))
    if args.spread:
        even = len(hosts) == 2 and max(hosts.values()) - min(hosts.values()) <= 1
        c.check(f"browsers spread over both hosts ({spread})", even)
    else:
        print(f"  browsers per host: {spread}")

    for b in browsers:
        status, why = attempt(b.reconnect)
        if status is not None:
            _, why = attempt(b.round_trip)
        c.check(f"{b.name} reconnects with its session id on {b.server} and goes on", status == REUSING and not why,
                why or f"status {status}")

    if args.kill:
        pids = dict(x.split("=", 1) for x in args.kill)
        victim = browsers[0].server
        os.kill(int(pids[victim]), signal.SIGKILL)
        print(f"  killed host {victim} (pid {pids[victim]})", flush=True)
        for b in browsers:
            if b.server == victim:
                continue
            _, why = attempt(b.round_trip)
            c.check(f"{b.name} on {b.server} goes on after {victim} died", not why, why)
        for i in range(2):
            late = Browser(f"new{i + 1}", args.port, args.mode)
            browsers.append(late)
            _, why = attempt(lambda: (late.load_page(), late.open(), late.start_program(), late.round_trip()))
            c.check(f"{late.name}: a new page goes to the living host ({late.server})",
                    not why and late.server not in (victim, "?"), why)

    answers = {}
    for b in browsers:
        answers[b.server] = answers.get(b.server, 0) + b.answered
        if b.ws:
            b.ws.close()
    # run.sh holds this against what each host's stand-in printed.
    print("  answers sent per host: " + " ".join(f"{k}={v}" for k, v in sorted(answers.items())), flush=True)
    print(f"  {c.passed} checks passed, {c.failed} failed", flush=True)
    if args.expect_loss:
        return 0 if c.failed > 0 else 1
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
