#!/usr/bin/env python3
"""What browsers can make a gateway host keep on its disk, measured over real
sockets against the host and the application-server stand-in of a build.

  (A) a browser runs "files" (which stores /cache/tcp/env/logo.png), then sends
      its own file calls (33113 create, 33124 write, 33111 close) naming the
      web root's cache: whether the shared picture was rewritten and whether
      cache/evil.html was made;
  (B) one upload of --slices slices of 1 MiB (with MaxBodySize=1048576), then
      uploads of 1 MiB files until --uploads were sent (with MaxUploadMB=64):
      the size of the sliced file and of upload/;
  (C) one browser writes files of 1 MiB (in 45 KiB writes) through its file calls for --seconds
      (with MaxUserFolderMB=32): the MB in its user folder, and the writes
      refused;
  (D) for --seconds, WebSockets each start a session, run "files" with a new
      communication value and close: the folders and MB under cache/ at the
      end, and after the sessions were swept (session_timeout 3,
      garbage_timeout 1);
  (E) "files" run with communication/environment values holding a blank,
      "?", "%" and non-ASCII letters: the status of the image URL the page got;
  (F) an upload named it's.txt: the reply's Content-Type and text;
  (G) with MinFreeDiskMB=2000000000 (more than any disk): an upload and a file
      written through the browser's calls, and the log lines naming the key.

  bench/disk/probe.py BUILD_DIR [BUILD_DIR ...]

The figures are observed, never asserted.
"""
import base64
import os
import runpy
import socket
import struct
import sys
import time
import urllib.parse
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scaleout"))
sys.path.insert(0, os.path.join(HERE, ".."))
from probe_host import builds_parser, probe_builds, run_then_stop  # noqa: E402
from browser import METHOD_CALL, Failure, In, Out, read_body, read_head  # noqa: E402

folders = runpy.run_path(os.path.join(HERE, "..", "folders", "probe.py"))
bounds = runpy.run_path(os.path.join(HERE, "..", "bounds", "probe.py"))
Host, Results, Socket, release = bounds["Host"], bounds["Results"], bounds["Socket"], bounds["release"]
connect_frame, start_frame, messages = folders["connect_frame"], folders["start_frame"], folders["messages"]
run_files, get, directories = folders["run_files"], folders["get"], folders["directories"]
SET_IMG_DICT, SEND_FILE = 0x03F1, 0x845E

SETTINGS = {"session_timeout": 3, "garbage_timeout": 1, "MaxBodySize": 1048576, "MaxUploadMB": 64,
            "MaxUserFolderMB": 32}
MIB = 1 << 20


def megabytes(path):
    total = 0
    for top, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(top, f)).st_size
            except OSError:
                pass
    return total / 1e6


def file_call(ws, session, thread, method, params, count, wait=True):
    """Sends the browser's file call; its answer's numbers (None: none came)."""
    o = Out().u8(2).u8(2).text(session).text(thread).text("f" + uuid.uuid4().hex[:8]).u16(1).u16(0x842A)
    o.b += struct.pack("<ii", method, count) + params
    ws.send(bytes(o.b))
    if not wait:
        return None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        f = ws.next(max(0.0, deadline - time.monotonic()))
        if f is None or f[0] != 0x2:
            continue
        r = In(f[1])
        r.i16(), r.text()
        kind = r.u8()
        if kind not in (1, 2):
            continue
        th, ident = r.text(), r.text()
        release(ws, session, th, ident)
        if kind == 2:
            continue
        for _ in range(r.u32()):
            code, _comp = r.u16(), r.u16()
            if code != METHOD_CALL:
                break
            m = struct.unpack("<i", r.take(4))[0]
            numbers = []
            for _ in range(r.u32()):
                t = r.u8()
                if t in b"CID":
                    r.text()
                elif t == ord("N"):
                    numbers.append(struct.unpack("<d", r.take(8))[0])
                elif t == ord("L"):
                    r.take(1)
            if m == method:
                return numbers
    return None


def text_param(s):
    data = s.encode("latin-1") if isinstance(s, str) else s
    return bytes([ord("C")]) + struct.pack("<I", len(data)) + data


def number_param(n):
    return bytes([ord("N")]) + struct.pack("<d", n)


def create(ws, session, thread, name):
    n = file_call(ws, session, thread, 33113, text_param(name), 1)
    return int(n[-1]) if n else 0


def write(ws, session, thread, handle, data):
    file_call(ws, session, thread, 33124, number_param(handle) + text_param(base64.b64encode(data)), 2)


def close(ws, session, thread, handle):
    file_call(ws, session, thread, 33111, number_param(handle), 1, wait=False)


def browser(host):
    ws = Socket(host.port)
    _, session = ws.start()
    ws.attach(session)
    return ws, session


def upload(port, name, body, slices, size, sock=None):
    own = sock is None
    s = sock or socket.create_connection(("127.0.0.1", port), timeout=60)
    head = (f"POST /file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nX-REQUESTED-UPLOAD: XMLHttpUpload\r\n"
            f"file-name: {name}\r\nfile-size: {size}\r\nslices: {slices}\r\nContent-Length: {len(body)}\r\n\r\n")
    s.sendall(head.encode("latin-1") + body)
    status, headers, rest = read_head(s, b"")
    text = read_body(s, headers, rest)
    if own:
        s.close()
    return status, headers, text


# ---- the probes -------------------------------------------------------------------

def probe_a(host, res):
    ws, session = browser(host)
    run_files(ws, session, "t1", "tcp", "env")
    web = os.path.join(host.dir, "tessaro")
    picture = os.path.join(web, "cache", "tcp", "env", "logo.png")
    before = open(picture, "rb").read()
    for name in (web + "/cache/tcp/env/logo.png", web + "/cache/evil.html"):
        h = create(ws, session, "t1", name)
        write(ws, session, "t1", h, b"<script>alert(1)</script>")
        close(ws, session, "t1", h)
    create(ws, session, "t1", "sync.txt")
    res.add("A", "cache/tcp/env/logo.png rewritten by the browser",
            "yes" if open(picture, "rb").read() != before else "no")
    res.add("A", "cache/evil.html made", "yes" if os.path.exists(os.path.join(web, "cache", "evil.html")) else "no")
    ws.close()


def probe_b(host, res, slices, uploads):
    up = os.path.join(host.dir, "tessaro", "upload")
    os.makedirs(up, exist_ok=True)
    s = socket.create_connection(("127.0.0.1", host.port), timeout=60)
    piece = b"s" * MIB
    first = None
    for _ in range(slices):
        status, _, text = upload(host.port, "sliced.bin", piece, slices, slices * MIB, s)
        first = first or text
    s.close()
    path = os.path.join(up, "sliced.bin")
    res.add("B", f"{slices} slices of 1 MiB (MaxBodySize 1 MiB): file made (MB)",
            f"{os.path.getsize(path) / 1e6:.0f}" if os.path.exists(path) else "none")
    res.add("B", "first slice answered", first.decode(errors="replace")[:70])
    os.path.exists(path) and os.remove(path)
    refused = 0
    start = time.monotonic()
    for i in range(uploads):
        _, _, text = upload(host.port, f"u{i}.bin", piece, 1, MIB)
        refused += text.startswith(b"{status:1")
    res.add("B", f"{uploads} uploads of 1 MiB (MaxUploadMB 64): refused", str(refused))
    res.add("B", "MB in upload/ after them", f"{megabytes(up):.0f}")
    res.add("B", "seconds", f"{time.monotonic() - start:.1f}")


def probe_c(host, res, seconds):
    ws, session = browser(host)
    run_files(ws, session, "t1", "tcp", "env")
    user_root = os.path.join(host.dir, "tessaro", "user")
    piece = b"w" * (45 << 10)  # a frame of the probe's WebSocket holds at most 64 KiB
    deadline = time.monotonic() + seconds
    i = 0
    while time.monotonic() < deadline:
        h = create(ws, session, "t1", f"fill{i}.bin")
        for _ in range(MIB // len(piece) + 1):
            write(ws, session, "t1", h, piece)
        close(ws, session, "t1", h)
        i += 1
    create(ws, session, "t1", "sync.txt")
    res.add("C", f"files of 1 MiB written in {seconds} s (MaxUserFolderMB 32)", str(i))
    res.add("C", "MB in the user folder", f"{megabytes(user_root):.0f}")
    ws.close()


def probe_d(host, res, seconds):
    cache = os.path.join(host.dir, "tessaro", "cache")
    deadline = time.monotonic() + seconds
    runs = 0
    while time.monotonic() < deadline:
        ws, session = browser(host)
        try:
            run_files(ws, session, "t", uuid.uuid4().hex[:12], "env")
            runs += 1
        finally:
            ws.close()
    res.add("D", f"sessions that ran \"files\" with a new communication in {seconds} s", str(runs))
    res.add("D", "folders / MB under cache/ at the end", f"{directories(cache)} / {megabytes(cache):.2f}")
    time.sleep(10)  # session_timeout 3, garbage_timeout 1: every session swept
    res.add("D", "folders / MB under cache/ 10 s later", f"{directories(cache)} / {megabytes(cache):.2f}")


def image_url(ws, session, thread, communication, environment):
    ws.send(connect_frame(session, thread, "files", communication, environment))
    ws.send(start_frame(session, thread, "files"))
    deadline, url = time.monotonic() + 20, ""
    while time.monotonic() < deadline:
        f = ws.next(max(0.0, deadline - time.monotonic()))
        if f is None or f[0] != 0x2:
            continue
        kind, th, ident, msgs = messages(f[1])
        if kind not in (1, 2):
            continue
        release(ws, session, th, ident)
        for comp, code, texts in msgs:
            if code == SET_IMG_DICT and len(texts) == 2:
                url = texts[1]
            if code == SEND_FILE:  # answered as the front-end does
                ws.send(bytes(Out().u8(2).u8(3).text(session).text(th).text("a-" + ident).u16(comp)
                              .u16(SEND_FILE).u8(1).b))
            if code == 0x00F7:
                return url
    return url


def probe_e(host, res):
    for communication, environment in (("with blank", "env"), ("what?", "100%"), ("café", "x")):
        ws, session = browser(host)
        url = image_url(ws, session, "t", communication, environment)
        try:
            status = get(host.port, url)[0] if url else "no URL"
        except Exception as e:  # a URL that cannot be requested
            status = type(e).__name__
        res.add("E", f"image URL of {communication!r}/{environment!r}", f"{url[:40]!r}: {status}")
        ws.close()


def probe_f(host, res):
    os.makedirs(os.path.join(host.dir, "tessaro", "upload"), exist_ok=True)
    _, headers, text = upload(host.port, "it's.txt", b"abc", 1, 3)
    res.add("F", "Content-Type of the reply", next((v for k, v in headers if k.lower() == "content-type"), "none"))
    res.add("F", "reply", text.decode(errors="replace")[:40])


def probe_g(host, res):
    os.makedirs(os.path.join(host.dir, "tessaro", "upload"), exist_ok=True)
    _, _, text = upload(host.port, "kept.bin", b"abc", 1, 3)
    res.add("G", "upload with MinFreeDiskMB above the disk's size", text.decode(errors="replace")[:45])
    ws, session = browser(host)
    h = create(ws, session, "t1", "kept.txt") if run_files(ws, session, "t1", "tcp", "env") is not None else 0
    write(ws, session, "t1", h, b"abc")
    close(ws, session, "t1", h)
    create(ws, session, "t1", "sync.txt")
    user = os.path.join(host.dir, "tessaro", "user")
    made = any("kept.txt" in files for _, _, files in os.walk(user))
    res.add("G", "file written through the browser's calls", "made" if made else "refused")
    res.add("G", "log lines naming MinFreeDiskMB", str(sum("MinFreeDiskMB" in line for line in host.lines["host"])))
    ws.close()


def run(build, args):
    print(f"\n=== {build}", flush=True)
    res = Results()
    for probe in args.probes:
        settings = dict(SETTINGS, MinFreeDiskMB=2000000000) if probe == "G" else SETTINGS
        host = Host(build, settings, build)
        run_then_stop(host, res, probe, {"A": lambda: probe_a(host, res),
                                         "B": lambda: probe_b(host, res, args.slices, args.uploads),
                                         "C": lambda: probe_c(host, res, args.seconds),
                                         "D": lambda: probe_d(host, res, args.seconds),
                                         "E": lambda: probe_e(host, res),
                                         "F": lambda: probe_f(host, res),
                                         "G": lambda: probe_g(host, res)}[probe], Failure)
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--slices", type=int, default=400)
    a.add_argument("--uploads", type=int, default=100)
    a.add_argument("--seconds", type=int, default=20)
    a.add_argument("--probes", default="ABCDEFG")
    return probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    sys.exit(main())
