#!/usr/bin/env python3
"""What pages under other names and ports, forwarded addresses with ports and
client text in the framework log get from a host, build by build.

  names.py BUILD_DIR [BUILD_DIR ...]

Each probe starts the build's host alone (no application server) on a free
port and prints what it saw:
  rebinding  Host rebind.test:P with Origin http://rebind.test:P (a name pointed
             at the host) on /ws, /passthrough, /start and a program site's
             start; the same through localhost for comparison
  ports      a Host without a port: a page of https on the plain host, a page
             of http on the TLS host
  log        30 starts and 5 upgrades of a page of another origin: lines of
             tessaro.log that tell of them; warnings for AllowedOrigins entries
  forwarded  6 clients behind a trusted proxy whose X-Forwarded-For entries
             carry a port or a zone, MaxSessionsPerClient=1: sessions started
  framelog   ToskelLogLevel=127 and requests with line ends in a path, a field
             and a raw request: lines of tessaro_<time>.txt not starting with
             the log's head
Figures are observed, never asserted.
"""
import glob
import os
import re
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402

START = b'{"action":"start","sessions":[]}'


def ask(host, raw, tls=False):
    s = socket.create_connection(("127.0.0.1", host.port), timeout=10)
    if tls:
        s = probe_host.tls_client(s)
    probe_host.send_quietly(s, raw)
    got = probe_host.read_until(s)
    head, _, rest = got.partition(b"\r\n\r\n")
    m = re.search(rb"content-length: *(\d+)", head, re.I)
    if m:
        rest = probe_host.read_until(s, b"\x00" * 64, rest) if len(rest) < int(m.group(1)) else rest
    s.close()
    status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "closed"
    code = re.search(rb'"code"\s*:\s*(\d+)', rest)
    return status + (f"/{code.group(1).decode()}" if code else "")


def upgrade(host, path, host_field, origin, tls=False):
    return ask(host, (f"GET {path} HTTP/1.1\r\nHost: {host_field}\r\nOrigin: {origin}\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n\r\n").encode(), tls)


def start(host, path, host_field, origin, fields="", tls=False):
    line = f"Origin: {origin}\r\n" if origin else ""
    return ask(host, (f"POST {path} HTTP/1.1\r\nHost: {host_field}\r\n{line}{fields}Content-Type: text/plain\r\n"
                      f"Content-Length: {len(START)}\r\n\r\n").encode() + START, tls)


def module_log(exe):
    """The module log, which lies beside the host executable."""
    path = os.path.join(os.path.dirname(exe), "tessaro.log")
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def rebinding(exe):
    for mode, settings in (("WebSocket", []), ("JSON", ["DisableWebSocket=1", "obfuscate_protocol=0"])):
        h = probe_host.LoneHost(exe, settings=settings, prefix="names-")
        try:
            p = h.port
            for name in ("rebind.test", "localhost"):
                hf, origin = f"{name}:{p}", f"http://{name}:{p}"
                if mode == "WebSocket":
                    print(f"  {mode:9} {name:11} /ws {upgrade(h, '/ws', hf, origin)}, "
                          f"/passthrough {upgrade(h, '/passthrough', hf, origin)}")
                else:
                    site = start(h, "/p1/start", f"localhost:{p}", f"http://localhost:{p}")
                    print(f"  {mode:9} {name:11} /start {start(h, '/start', hf, origin)}, "
                          f"/p1/start {start(h, '/p1/start', hf, origin)} (site made by localhost: {site})")
        finally:
            h.stop()


def ports(exe):
    plain = probe_host.LoneHost(exe, prefix="names-")
    try:
        print(f"  plain host, Host localhost, Origin https://localhost: /ws "
              f"{upgrade(plain, '/ws', 'localhost', 'https://localhost')}")
    finally:
        plain.stop()
    tls = probe_host.LoneHost(exe, tls=True, prefix="names-")
    try:
        print(f"  TLS host,   Host localhost, Origin http://localhost:  /ws "
              f"{upgrade(tls, '/ws', 'localhost', 'http://localhost', tls=True)}")
        print(f"  TLS host,   Host localhost, Origin https://localhost: /ws "
              f"{upgrade(tls, '/ws', 'localhost', 'https://localhost', tls=True)}")
    finally:
        tls.stop()


def log(exe):
    before = len(module_log(exe))
    h = probe_host.LoneHost(exe, settings=["DisableWebSocket=1", "obfuscate_protocol=0",
                                           "AllowedOrigins=https://ok.example, http://*.x.test, portal.example"],
                            prefix="names-")
    try:
        statuses = [start(h, "/start", "localhost", "http://evil.example") for _ in range(30)]
        statuses += [upgrade(h, "/ws", "localhost", "http://evil.example") for _ in range(5)]
        text = module_log(exe)[before:]
        told = [line for line in text.splitlines() if "evil.example" in line]
        warned = [line for line in text.splitlines() if "AllowedOrigins" in line]
        print(f"  35 refused ({sorted(set(statuses))}): tessaro.log lines naming the origin {len(told)}")
        for line in told[:2]:
            print(f"    {line[:150]}")
        print(f"  AllowedOrigins warnings at start-up: {len(warned)}")
        for line in warned:
            print(f"    {line[:150]}")
    finally:
        h.stop()


def forwarded(exe):
    h = probe_host.LoneHost(exe, settings=["DisableWebSocket=1", "obfuscate_protocol=0", "MaxSessionsPerClient=1",
                                           "TrustedProxies=127.0.0.1"], prefix="names-")
    try:
        entries = ["198.51.100.1:51000", "198.51.100.2:51001", "[2001:db8::1]:51002", "[2001:db8::2]:51003",
                   "fe80::1%eth0", "fe80::2%eth0"]
        got = [start(h, "/start", "localhost", None, f"X-Forwarded-For: {e}\r\n") for e in entries]
        print(f"  6 clients (ports, zones): {sum(g.endswith('/91') for g in got)} sessions started, answers {got}")
    finally:
        h.stop()


def framelog(exe):
    h = probe_host.LoneHost(exe, settings=["ToskelLogLevel=127"], prefix="names-")
    try:
        for raw in (b"GET /a%0aEVIL-1%0d%0aEVIL-2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    b"GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX: a\r\n\x01bad\nEVIL-3\r\n\r\n",
                    b"GARBAGE\nEVIL-4\r\n\r\n",
                    b"GET /missing%0aEVIL-5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                    b"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://evil.example\r\n"
                    b"Content-Length: 2\r\n\r\n{}"):
            ask(h, raw)
        probe_host.stop_all([h.proc], 10)
        lines = []
        # Written beside the executable, as the module log.
        for path in glob.glob(os.path.join(os.path.dirname(exe), "tessaro_*.txt")):
            lines += open(path, errors="replace").read().splitlines()
        foreign = [line for line in lines if not re.match(r"\d{6}_\d{6} ", line)]
        print(f"  framework log: {len(lines)} lines, {len(foreign)} not starting with the head")
        for line in foreign[:6]:
            print(f"    {line[:100]!r}")
    finally:
        h.stop()


def main():
    builds = sys.argv[1:] or ["build/release"]
    for build in builds:
        # A copy of the host in a folder of its own: its module log is written there.
        folder = tempfile.mkdtemp(prefix="names-host-")
        exe = os.path.join(folder, "tessaro-host")
        shutil.copy(os.path.join(os.path.abspath(build), "host", "tessaro-host"), exe)
        print(f"== {build}")
        for name, probe in (("rebinding", rebinding), ("ports", ports), ("log", log), ("forwarded", forwarded),
                            ("framelog", framelog)):
            print(f"{name}:")
            probe(exe)
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
