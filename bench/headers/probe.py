#!/usr/bin/env python3
"""Probes what reaches response headers and error answers from names and bodies a
client chooses, over real sockets.

  probe.py [--host PATH] [--module PATH]

Starts the host on a fresh web root, plants folders and files with hostile names
there, and prints per case the status, the header lines and what they hold.
"""
import argparse
import os
import socket
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import probe_host  # noqa: E402


class Host(probe_host.LoneHost):
    """The host on a fresh web root; no application server behind it."""

    def __init__(self, host, module):
        super().__init__(host, module, prefix="headers-probe-")


HOSTILE_FOLDER = "x\r\nset-cookie: injected=1"
FILES = ["hello.txt", "a\r\nSet-Cookie: injected=1\r\nX-Injected: 1.txt", 'q"uote;x=y.txt', "b\\s.txt",
         "\u00e9t\u00e9 \u20ac.txt"]


def pct(text):
    return "".join(c if c.isalnum() or c in "-._~/" else "".join("%%%02X" % b for b in c.encode()) for c in text)


def exchange(port, data, wait=5):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(data)
    s.settimeout(wait)
    got = b""
    try:
        while True:
            head_end = got.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in got[:head_end].split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                if len(got) >= head_end + 4 + length:
                    break
            b = s.recv(65536)
            if not b:
                break
            got += b
    except OSError:
        pass
    s.close()
    head, _, body = got.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return lines[0].decode(errors="replace"), [l.decode(errors="replace") for l in lines[1:]], body


def fields(lines, name):
    return [l.split(":", 1)[1].strip() for l in lines if l.lower().startswith(name.lower() + ":")]


def redirect_cases(h):
    os.makedirs(os.path.join(h.web, "cache", "c", HOSTILE_FOLDER), exist_ok=True)
    path = "/cache/c/" + pct(HOSTILE_FOLDER)
    for host in ["127.0.0.1:8080", "evil.example", "", ":8080"]:
        req = f"GET {path} HTTP/1.1\r\nHost: {host}\r\n\r\n"
        status, lines, _ = exchange(h.port, req.encode())
        cookies = [l for l in lines if l.lower().startswith("set-cookie")]
        print(f"  A redirect Host={host!r}: {status!r}; header lines {len(lines)}; set-cookie lines {cookies}; "
              f"Location {fields(lines, 'Location')}")


def download_cases(h):
    for name in FILES:
        with open(os.path.join(h.web, name), "w") as f:
            f.write("x")
        req = f"GET /{pct(name)}?download=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        status, lines, _ = exchange(h.port, req.encode())
        extra = [l for l in lines if l.lower().startswith(("set-cookie", "x-injected"))]
        print(f"  B download {name!r}: {status!r}; Content-Type lines {fields(lines, 'Content-Type')}; "
              f"Content-Disposition {fields(lines, 'Content-Disposition')}; injected lines {extra}")


def deep_json_cases(h):
    deep = b"[" * 100000 + b"]" * 100000
    for body in [deep, b'{"action":"polling"'] :
        status, _, answer = exchange(
            h.port, b"POST /request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body) + body)
        print(f"  C POST {len(body)} bytes: {status!r} {answer[:80]!r}")
        s = socket.create_connection(("127.0.0.1", h.port))
        s.sendall(probe_host.upgrade_request())
        s.settimeout(5)
        got = probe_host.read_until(s)
        first = got.split(b"\r\n", 1)[0]
        got = got.split(b"\r\n\r\n", 1)[1]
        s.sendall(probe_host.client_frame(body, 0x1))
        s.settimeout(3)
        outcome = "no answer, still open"
        try:
            while len(got) < 2:
                b = s.recv(65536)
                if not b:
                    outcome = "closed without answer"
                    break
                got += b
            if len(got) >= 2:
                op = got[0] & 0x0F
                outcome = f"frame opcode {op}: {got[2:90]!r}"
        except socket.timeout:
            pass
        s.close()
        print(f"  C WebSocket {first!r}, text frame {len(body)} bytes: {outcome}")


def folder_404_cases(h):
    for folder in ["user", "cache", "user/1234"]:
        os.makedirs(os.path.join(h.web, folder), exist_ok=True)
        status, _, body = exchange(h.port, f"GET /{folder}/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
        print(f"  D /{folder}/: {status!r}; source path in body: {b'.cpp' in body or probe_host.ROOT.encode() in body}; "
              f"body {body[:100]!r}")
    status, _, body = exchange(h.port, b"GET /nothing.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    print(f"  D /nothing.txt (a plain 404): {status!r}; body {body[:100]!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--host", default=probe_host.DEFAULT_HOST)
    parser.add_argument("--module")
    args = parser.parse_args()
    h = Host(args.host, args.module)
    try:
        redirect_cases(h)
        download_cases(h)
        deep_json_cases(h)
        folder_404_cases(h)
    finally:
        h.stop()


if __name__ == "__main__":
    main()
