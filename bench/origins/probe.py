#!/usr/bin/env python3
"""Pages of other origins and uploads of one name, against a running host.

  probe.py BUILD_DIR

Starts the build's application-server stand-in and host (JSON link mode), then
prints what each probe saw:
  origins  a page of another origin (text/plain posts only, no preflight) and
           the gateway's own page each start the program and answer 12 message
           boxes; a WebSocket upgrade from another origin and from none
  uploads  two uploads of one name, slices alternating; an upload cut in its
           second slice; 10 bytes announced as other sizes
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scaleout"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import browser  # noqa: E402
from probe_host import read_until, stop_all, upgrade_request  # noqa: E402

ROUND_TRIPS = 12


def number_in(path, pattern):
    for _ in range(200):
        try:
            m = re.search(pattern, open(path).read())
            if m:
                return int(m.group(1))
        except OSError:
            pass
        time.sleep(0.05)
    raise SystemExit(f"nothing like {pattern!r} in {path}")


def start(build, tmp):
    app = subprocess.Popen([f"{build}/appserver/tessaro-appserver", "--port", "0"],
                           stdout=open(f"{tmp}/appserver.log", "w"), stderr=subprocess.STDOUT)
    app_port = number_in(f"{tmp}/appserver.log", r"listening on 127\.0\.0\.1:(\d+)")
    with open(f"{tmp}/host.ini", "w") as f:
        f.write(f"[TESSARO]\nPort=-1\nroot_dir={tmp}/tessaro/\nDisableWebSocket=1\n")
    host = subprocess.Popen([f"{build}/host/tessaro-host", "--config", f"{tmp}/host.ini", "--appserver-port",
                             str(app_port)], stdout=open(f"{tmp}/host.log", "w"), stderr=subprocess.STDOUT)
    port = number_in(f"{tmp}/host.log", r"serving on port (\d+)")
    # The front-end is unpacked into the web root first: the upload folder after.
    os.makedirs(f"{tmp}/tessaro/upload", exist_ok=True)
    return app, host, port


class PageHttp(browser.Http):
    """Requests as a page of `origin` sends them (None: no page, no Origin)."""

    def __init__(self, port, origin):
        super().__init__(port)
        self.origin = origin
        self.statuses = []
        self.allow_origin = set()

    def cookie_header(self):
        return super().cookie_header() + (f"Origin: {self.origin}\r\n" if self.origin else "")

    def request(self, method, path, body=b"", timeout=browser.WAIT):
        status, rest = super().request(method, path, body, timeout)
        self.statuses.append(status)
        return status, rest

    def keep_cookies(self, headers):
        super().keep_cookies(headers)
        self.allow_origin |= {v for k, v in headers if k.lower() == "access-control-allow-origin"}


def drive(port, origin):
    b = browser.Browser("p", port, "json")
    b.http = PageHttp(port, origin)
    boxes, why = 0, ""
    try:
        b.open()
        b.start_program()
        for _ in range(ROUND_TRIPS):
            b.round_trip()
            boxes += 1
    except (browser.Failure, OSError, ValueError, KeyError, StopIteration) as e:
        why = f" ({type(e).__name__}: {e})"
    first = b.http.statuses[0] if b.http.statuses else 0
    allow = ",".join(sorted(b.http.allow_origin)) or "-"
    print(f"  page {origin or '(no Origin)':<22} /start {first}, message boxes read {boxes}/{ROUND_TRIPS}, "
          f"Access-Control-Allow-Origin {allow}{why}")


def upgrade(port, origin):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(upgrade_request(origin=origin))
    got = read_until(s)
    s.close()
    head = got.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    status = head.split(" ", 2)[1] if head else "closed, no answer"
    location = re.search(r"Sec-WebSocket-Location: (.*)", head)
    print(f"  WebSocket upgrade, Origin {origin or '(none)':<20} {status}"
          f"{', Sec-WebSocket-Location ' + location.group(1).strip() if location else ''}")


def slice_request(name, body, slices, size):
    return (f"POST /up HTTP/1.1\r\nHost: 127.0.0.1\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: {name}\r\n"
            f"file-size: {size}\r\nslices: {slices}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


def answer(s):
    status, _, rest = browser.read_head(s, b"")
    return status, rest.decode("latin-1")


def uploads(port, web):
    folder = f"{web}/upload"
    a = socket.create_connection(("127.0.0.1", port), timeout=10)
    b = socket.create_connection(("127.0.0.1", port), timeout=10)
    told = []
    for sock, body in ((a, b"A" * 10), (b, b"B" * 6), (a, b"A" * 10), (b, b"B" * 6)):
        size = 20 if body[:1] == b"A" else 12
        sock.sendall(slice_request("same.bin", body, 2, size))
        told.append(re.search(r"status:(\d+)", answer(sock)[1]).group(1))
    a.close()
    b.close()
    held = open(f"{folder}/same.bin", "rb").read() if os.path.exists(f"{folder}/same.bin") else b""
    print(f"  alternating uploads of same.bin (A 2x10 bytes, B 2x6): statuses {'/'.join(told)}, "
          f"file {len(held)} bytes {held!r}")

    c = socket.create_connection(("127.0.0.1", port), timeout=10)
    c.sendall(slice_request("cut.bin", b"0123456789", 2, 20))
    first = re.search(r"status:(\d+)", answer(c)[1]).group(1)
    second = slice_request("cut.bin", b"0123456789", 2, 20)
    c.sendall(second[:-4])
    time.sleep(0.3)
    c.close()
    time.sleep(0.5)
    g = socket.create_connection(("127.0.0.1", port), timeout=10)
    g.sendall(b"GET /upload/cut.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    served = browser.read_head(g, b"")[0]
    g.close()
    print(f"  upload cut in its second slice: first slice status {first}; GET /upload/cut.bin {served}; "
          f"upload folder now {sorted(os.listdir(folder))}")

    for size in ("10", "5", "-5", str(2 ** 32 + 10), "ten", "20"):
        if os.path.exists(f"{folder}/ten.bin"):
            os.remove(f"{folder}/ten.bin")
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(slice_request("ten.bin", b"0123456789", 1, size))
        text = answer(s)[1]
        s.close()
        kept = os.path.getsize(f"{folder}/ten.bin") if os.path.exists(f"{folder}/ten.bin") else "none"
        print(f"  10 bytes, file-size {size:<11} -> {text[:60]}{'...' if len(text) > 60 else ''}; ten.bin: {kept}")
    print(f"  upload folder at the end: {sorted(os.listdir(folder))}")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/release")
    tmp = tempfile.mkdtemp(prefix="origins-probe-")
    app, host, port = start(build, tmp)
    try:
        print(f"== {build}")
        print("origins:")
        drive(port, "http://evil.example")
        drive(port, "null")
        drive(port, "http://127.0.0.1")
        drive(port, None)
        upgrade(port, "http://evil.example")
        upgrade(port, "http://127.0.0.1")
        upgrade(port, None)
        print("uploads:")
        uploads(port, f"{tmp}/web")
    finally:
        stop_all([app, host], 10)
        subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
