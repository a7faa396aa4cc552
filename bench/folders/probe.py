#!/usr/bin/env python3
"""What browsers make a gateway host keep on its disk, and what its file URLs
give away, measured over real sockets against the host and the
application-server stand-in of a build.

  (A) --connects WebSockets each start a session and connect one program whose
      "communication" is 120 random one-letter directories deep and whose
      "environment" is random, with the application server's port pointing
      nowhere (no program starts): the connects refused, the directories
      under cache/ 2 s later and after the sweep closed the sessions, and the
      log lines about it;
  (B) browser A runs the stand-in's program "files": whether the report's URL
      holds A's session id, what the URL serves, and what a fresh connection
      that starts with the URL's folder name is answered (81: A's session);
  (C) two browsers each run "files" --runs times while two fetchers GET
      /cache/logo.png back to back: fetches, answers 200 with an empty or
      short body, other statuses, and the Cache-Control the cache answers carry;
  (D) one anonymous POST /x/start (no Origin) makes a program's site rooted at
      the web root; then 12 URLs of what anyone may have written (user/, cache/,
      upload/, other spellings, an operator's link into user/) are fetched
      through it: how many are active (shown inline as a type that runs script,
      without "Content-Security-Policy: sandbox", or run as a server page);
  (E) --pages pages each start the program "files", then close as Chromium
      does (close frame 1001) while it runs: the blank entries the host printed
      meanwhile ("[TESSARO] " and nothing after it);
  (F) another process (as user nobody when the probe runs as root) opens
      tessaro/ read-only and takes flock(LOCK_EX|LOCK_NB) on it before the host
      starts: whether the host starts, and what GET /.host.lock answers.

  bench/folders/probe.py BUILD_DIR [BUILD_DIR ...]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import fcntl
import os
import random
import re
import runpy
import socket
import shutil
import string
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scaleout"))
sys.path.insert(0, os.path.join(HERE, ".."))
from probe_host import builds_parser, free_port, probe_builds, run_then_stop, stop_all  # noqa: E402
from browser import METHOD_CALL, REMOTE_STARTED, SHOW, Failure, In, Out, read_body, read_head  # noqa: E402

# The host and the WebSocket of the bounds probe.
bounds = runpy.run_path(os.path.join(HERE, "..", "bounds", "probe.py"))
Host, Results, Socket, release = bounds["Host"], bounds["Results"], bounds["Socket"], bounds["release"]

SETTINGS = {"session_timeout": 3, "garbage_timeout": 1}
SET_IMG_DICT, SET_CSS, SEND_FILE, CREATE_DIALOG, SET_TEXT = 0x03F1, 0x03D3, 0x845E, 0x0207, 0x00F2
# The fields of what "files" makes the host send: texts (T), 4 bytes (4).
SHAPES = {SET_IMG_DICT: "TT", SET_CSS: "T", SEND_FILE: "T", CREATE_DIALOG: "4", SET_TEXT: "T", SHOW: "",
          REMOTE_STARTED: ""}
PNG_SIZE = 69  # the stand-in's picture


def connect_frame(session, thread, program, communication, environment, port=0):
    o = Out().u8(2).u8(1).text(session).text(thread).text("ISO-8859-1").text(program)
    o.text(environment).text(communication).text("").u32(port).text("").text("").u32(0).text("").text("").u8(0)
    for v in (768, 1024, 700, 1000, 0):
        o.u32(v)
    return bytes(o.b)


def start_frame(session, thread, program):
    o = Out().u8(2).u8(2).text(session).text(thread).text("p-" + thread).u16(1).u16(REMOTE_STARTED)
    o.u32(1).u32(0).text(program).u32(0).u8(0).text("").text("").u32(0).u16(0).u32(800).u32(600).u32(0)
    return bytes(o.b)


def messages(payload):
    """(kind, thread, id, [(comp, code, texts)]) of a frame; unknown codes end the list."""
    r = In(payload)
    r.i16(), r.text()
    kind = r.u8()
    if kind not in (1, 2):
        return kind, "", "", []
    thread, ident = r.text(), r.text()
    out = []
    if kind == 2:
        r.text()
        r.u16(), r.u16()  # the start message answered: no fields
    for _ in range(r.u32()):
        code, comp = r.u16(), r.u16()
        texts = []
        if code == METHOD_CALL:
            r.u32()
            for _ in range(r.u32()):
                t = r.u8()
                if t in b"CID":
                    texts.append(r.text())
                elif t == ord("L"):
                    r.take(1)
                elif t == ord("N"):
                    r.take(8)
        elif code in SHAPES:
            for f in SHAPES[code]:
                if f == "T":
                    texts.append(r.text())
                else:
                    r.take(4)
        else:
            out.append((comp, code, texts))
            break
        out.append((comp, code, texts))
    return kind, thread, ident, out


def run_files(ws, session, thread, communication="", environment=""):
    """Runs "files" on a new thread; the report URL the host gave."""
    ws.send(connect_frame(session, thread, "files", communication, environment))
    ws.send(start_frame(session, thread, "files"))
    url = ""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        f = ws.next(max(0.0, deadline - time.monotonic()))
        if f is None or f[0] != 0x2:
            continue
        kind, th, ident, msgs = messages(f[1])
        if kind not in (1, 2):
            continue
        release(ws, session, th, ident)
        for comp, code, texts in msgs:
            if code == SEND_FILE and texts:
                url = texts[0]
                ws.send(bytes(Out().u8(2).u8(3).text(session).text(th).text("a-" + ident).u16(comp)
                              .u16(SEND_FILE).u8(1).b))
            if code == METHOD_CALL and texts:
                raise Failure(f"error report: {texts[0]!r}")
            if code == SHOW:
                return url
    raise Failure("no dialog in time")


def get(port, path):
    """(status, headers, body) of one GET on its own connection."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    try:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        status, headers, rest = read_head(s, b"")
        return status, headers, read_body(s, headers, rest)
    finally:
        s.close()


def directories(path):
    return sum(len(dirs) for _, dirs, _ in os.walk(path))


# ---- the probes -------------------------------------------------------------------

def probe_a(host, res, connects):
    cache = os.path.join(host.dir, "tessaro", "cache")
    nowhere = free_port()
    sockets = []
    start = time.monotonic()
    for i in range(connects):
        ws = Socket(host.port)
        status, session = ws.start()
        ws.attach(session)
        deep = "/".join(random.choice(string.ascii_lowercase) for _ in range(120))
        ws.send(connect_frame(session, f"t{i}", "demo", deep, uuid.uuid4().hex, nowhere))
        sockets.append((ws, session))
    sent = time.monotonic() - start
    time.sleep(2)
    refused = 0
    for ws, session in sockets:
        while True:
            f = ws.next(0.01)
            if f is None or f[0] != 0x2:
                break
            kind, th, ident, msgs = messages(f[1])
            if kind == 1:
                release(ws, session, th, ident)
                refused += sum(1 for _, code, t in msgs if code == METHOD_CALL and t and "communication" in t[0])
    res.add("A", f"{connects} connects sent in (s)", f"{sent:.1f}")
    res.add("A", "connects refused", str(refused))
    res.add("A", "directories under cache/ 2 s after", str(directories(cache)))
    for ws, _ in sockets:
        ws.close()
    time.sleep(10)  # session_timeout 3, garbage_timeout 1: every session swept
    res.add("A", "directories under cache/ after the sweep", str(directories(cache)))
    res.add("A", "log lines refusing cache names", str(len(host.log_tail(r"communication or environment"))))


def probe_b(host, res):
    a = Socket(host.port)
    _, session = a.start()
    a.attach(session)
    url = run_files(a, session, "t-a")
    folder = url.split("/")[2] if url.count("/") >= 3 else ""
    res.add("B", "report URL", re.sub(r"[0-9a-f]{32}", "<32 hex>", url))
    res.add("B", "session id in the URL", "yes" if session in url else "no")
    status, _, body = get(host.port, url)
    res.add("B", "URL serves", f"{status}, {len(body)} bytes")
    c = Socket(host.port)
    status, named = c.start([folder])
    res.add("B", "start naming the URL's folder answered",
            f"{status} ({'A' if named == session else 'another'} session)")
    a.close()
    c.close()


def probe_c(host, res, runs):
    browsers = []
    for name in ("b1", "b2"):
        ws = Socket(host.port)
        _, session = ws.start()
        ws.attach(session)
        browsers.append((ws, session))
    run_files(*browsers[0], "warm")  # the picture exists before the fetchers start
    stop = threading.Event()
    counts = {"fetches": 0, "empty": 0, "short": 0, "other status": 0}
    control = set()
    lock = threading.Lock()

    def fetch():
        while not stop.is_set():
            status, headers, body = get(host.port, "/cache/logo.png")
            with lock:
                counts["fetches"] += 1
                if status != 200:
                    counts["other status"] += 1
                elif not body:
                    counts["empty"] += 1
                elif len(body) < PNG_SIZE:
                    counts["short"] += 1
                control.update(v for k, v in headers if k.lower() == "cache-control")

    def program_runs(ws, session, label):
        for i in range(runs):
            run_files(ws, session, f"{label}{i}")

    fetchers = [threading.Thread(target=fetch) for _ in range(2)]
    runners = [threading.Thread(target=program_runs, args=(ws, s, f"r{k}-")) for k, (ws, s) in enumerate(browsers)]
    for t in fetchers + runners:
        t.start()
    for t in runners:
        t.join()
    stop.set()
    for t in fetchers:
        t.join()
    res.add("C", f"fetches of /cache/logo.png during 2 x {runs} runs", str(counts["fetches"]))
    res.add("C", "200 with 0 bytes", str(counts["empty"]))
    res.add("C", f"200 with fewer than {PNG_SIZE} bytes", str(counts["short"]))
    res.add("C", "other statuses", str(counts["other status"]))
    res.add("C", "Cache-Control", ", ".join(sorted(control)))
    leftovers = [n for n in os.listdir(os.path.join(host.dir, "tessaro", "cache")) if n != "logo.png"]
    res.add("C", "other files left in cache/", str(len(leftovers)))
    for ws, _ in browsers:
        ws.close()


PAGE = "<html><script>alert(document.cookie)</script><%=getJSONParameters()%></html>"
RUNS_SCRIPT = ("text/html", "javascript", "image/svg+xml", "xml")


def active(status, headers, body):
    """Whether a browser would run what the answer holds on the gateway's origin."""
    if status != 200:
        return False
    fields = {k.lower(): v for k, v in headers}
    if "<%=" not in body.decode("latin-1"):
        return True  # run as a server page
    inline = "attachment" not in fields.get("content-disposition", "")
    script = any(t in fields.get("content-type", "") for t in RUNS_SCRIPT)
    return fields.get("content-security-policy", "") != "sandbox" or (inline and script)


def probe_d(host, res):
    web = os.path.join(host.dir, "tessaro")
    token = uuid.uuid4().hex
    for folder in (f"user/{token}", "cache/c1", "upload"):
        os.makedirs(os.path.join(web, folder), exist_ok=True)
    for name in (f"user/{token}/evil.html", f"user/{token}/evil.js", f"user/{token}/evil.svg",
                 "cache/c1/logo.svg", "cache/c1/page.htm", "upload/up.html"):
        with open(os.path.join(web, name), "w") as f:
            f.write(PAGE)
    os.symlink(f"user/{token}", os.path.join(web, "pics"))
    s = socket.create_connection(("127.0.0.1", host.port), timeout=20)
    body = b'{"action":"start","sessions":[]}'
    s.sendall(b"POST /x/start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s"
              % (len(body), body))
    status, _, _ = read_head(s, b"")
    s.close()
    res.add("D", "POST /x/start (no Origin) answered", str(status))
    urls = [f"/x/user/{token}/evil.html", f"/x/user/{token}/evil.js", f"/x/user/{token}/evil.svg",
            "/x/cache/c1/logo.svg", "/x/cache/c1/page.htm", "/x/upload/up.html",
            f"/x//user/{token}/evil.html", f"/x/./user/{token}/evil.html", f"/X/user/{token}/evil.svg",
            f"/x/%75ser/{token}/evil.js", "/pics/evil.html", "/x/pics/evil.svg"]
    hits = [u for u in urls if active(*get(host.port, u))]
    res.add("D", f"of {len(urls)} URLs active", str(len(hits)))
    res.add("D", "active", " ".join(h.replace(token, "<token>") for h in hits) or "none")


def probe_e(host, res, pages):
    before = len(host.lines["host"])
    ended = 0
    for i in range(pages):
        ws = Socket(host.port)
        _, session = ws.start()
        ws.attach(session)
        run_files(ws, session, f"p{i}")
        ws.send(b"\x03\xe9", opcode=0x8)  # 1001: the page goes away
        ws.close()
        ended += 1
    time.sleep(2)
    lines = host.lines["host"][before:]
    blank = [line for line in lines if re.fullmatch(r"\[TESSARO\]( \[Thread \d+\])?\s*", line)]
    res.add("E", "pages closed while their program ran", str(ended))
    res.add("E", "blank entries printed meanwhile", str(len(blank)))


def probe_f(build, res):
    build = os.path.abspath(build)
    folder = tempfile.mkdtemp(prefix="tessaro-lock-")
    web = os.path.join(folder, "tessaro")
    os.makedirs(web)
    os.chmod(folder, 0o755)
    read, write = os.pipe()
    done_r, done_w = os.pipe()
    child = os.fork()
    if child == 0:
        try:
            if os.geteuid() == 0:
                os.setuid(65534)
            fd = os.open(web, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.write(write, b"1")
            os.read(done_r, 1)
        finally:
            os._exit(0)
    os.read(read, 1)
    ini = os.path.join(folder, "host.ini")
    with open(ini, "w") as f:
        f.write(f"[TESSARO]\nPort=-1\nroot_dir={web}/\n")
    host = subprocess.Popen([os.path.join(build, "host", "tessaro-host"), "--config", ini, "--appserver-port", "9"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=folder)
    port, said = 0, []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = host.stdout.readline()
        if not line:
            break
        said.append(line.rstrip())
        m = re.search(r"serving on port (\d+)", line)
        if m:
            port = int(m.group(1))
            break
    os.write(done_w, b"1")
    os.waitpid(child, 0)
    res.add("F", "host starts while another account holds flock on tessaro/", "yes" if port else "no")
    if not port:
        refusal = [line for line in said if "in use" in line]
        res.add("F", "its line", refusal[0] if refusal else "")
    else:
        lock = os.path.join(web, ".host.lock")
        res.add("F", "lock file mode", oct(os.stat(lock).st_mode & 0o777) if os.path.exists(lock) else "none")
        res.add("F", "GET /.host.lock", str(get(port, "/.host.lock")[0]))
    stop_all([host])
    shutil.rmtree(folder, ignore_errors=True)


def run(build, args):
    print(f"\n=== {build}", flush=True)
    res = Results()
    for probe in args.probes:
        if probe == "F":
            probe_f(build, res)
            continue
        host = Host(build, SETTINGS, build)
        run_then_stop(host, res, probe, {"A": lambda: probe_a(host, res, args.connects),
                                         "B": lambda: probe_b(host, res),
                                         "C": lambda: probe_c(host, res, args.runs),
                                         "D": lambda: probe_d(host, res),
                                         "E": lambda: probe_e(host, res, args.pages)}[probe], Failure)
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--connects", type=int, default=500)
    a.add_argument("--runs", type=int, default=15)
    a.add_argument("--pages", type=int, default=10)
    a.add_argument("--probes", default="ABCDEF")
    return probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    sys.exit(main())
