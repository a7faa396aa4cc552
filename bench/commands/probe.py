#!/usr/bin/env python3
"""What anonymous commands of a few MiB make a host hold, and whether it gives
the memory back once they are done, measured over real sockets.

Each probe runs against a host of its own (default settings, no application
server behind it); the host's RSS (MiB) is printed before the load, at its
peak, and --settle seconds (30) after the load ended, with the CPU seconds the
load took:

  request  eight connections at once each POST /request a 4 MiB JSON command
           (text/plain, as the front-end sends it) of no session whose extra
           member is an array of small numbers;
  ws_text  one WebSocket sends five 4 MiB text messages of that kind, no start;
  heads    one connection sends 25 MB of pipelined HEAD requests while it
           reads the answers;
  form     eight connections at once each POST /request a 4 MiB
           application/x-www-form-urlencoded body.

  bench/commands/probe.py BUILD_DIR [BUILD_DIR ...]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from probe_host import (LoneHost, Peak, Results, builds_parser, client_frame, probe_builds, read_until,  # noqa: E402
                        upgrade_request)

MIB = 1 << 20


def command_body(size):
    """A JSON command of about size bytes: an execute of no session with an
    array of zeros."""
    head = b'{"action":"execute","event":"send","session":"none","thread":"t","promise":"p1","x":['
    count = (size - len(head) - 2) // 2
    return head + b"0," * (count - 1) + b"0]}"


def post(port, path, body, kind):
    s = socket.create_connection(("127.0.0.1", port), 60)
    try:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {kind}\r\n"
                   f"Content-Length: {len(body)}\r\n\r\n").encode() + body)
        got = read_until(s)
        return got.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        return str(e)
    finally:
        s.close()


def posts_at_once(port, body, kind, n=8):
    """The status lines of n connections that POST body to /request at once."""
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(post(port, "/request", body, kind))) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(set(answers))


def load_request(port):
    return posts_at_once(port, command_body(4 * MIB), "text/plain;charset=UTF-8")


def load_form(port):
    return posts_at_once(port, b"a=" + b"0" * (4 * MIB - 2), "application/x-www-form-urlencoded")


def load_ws_text(port):
    s = socket.create_connection(("127.0.0.1", port), 60)
    s.sendall(upgrade_request())
    head = read_until(s)
    frame = client_frame(command_body(4 * MIB), 0x1)
    got = b""
    try:
        for _ in range(5):
            s.sendall(frame)
        s.settimeout(5)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    except OSError:
        pass
    s.close()
    return [head.split(b"\r\n", 1)[0].decode(errors="replace"), f"{len(got)} bytes back"]


def load_heads(port):
    """Sent without reading (the answers wait in the host), then read."""
    s = socket.create_connection(("127.0.0.1", port), 60)
    request = b"HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    total = 25 * 1000 * 1000
    sent = [0]

    def send():
        batch = request * 2000
        try:
            while sent[0] < total:
                s.sendall(batch)
                sent[0] += len(batch)
        except OSError:
            return

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    # A host that stops reading while its answers wait is read from after a minute.
    sender.join(60)
    got = 0
    s.settimeout(10)
    try:
        while True:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            got += len(chunk)
    except OSError:
        pass
    s.close()
    return [f"{sent[0]} bytes sent, {got} back"]


LOADS = [("request", load_request), ("ws_text", load_ws_text), ("heads", load_heads), ("form", load_form)]


def run(build, args):
    print(f"\n=== {build}", flush=True)
    res = Results("  {probe:8} {what:22} {value}")
    for name, load in LOADS:
        if args.only and name not in args.only:
            continue
        with LoneHost(os.path.join(build, "host", "tessaro-host"), prefix="probe-commands-") as host:
            time.sleep(1)
            before = host.figures()
            peak = Peak(host.proc.pid)
            peak.start()
            t0 = time.monotonic()
            answers = load(host.port)
            took = time.monotonic() - t0
            time.sleep(1)
            peak.stop()
            during = host.figures()
            time.sleep(args.settle)
            after = host.figures()
            res.add(name, "answers", "; ".join(answers)[:80])
            res.add(name, "RSS before MiB", round(before["rss"]))
            res.add(name, "RSS peak MiB", round(peak.rss))
            res.add(name, f"RSS {args.settle}s after MiB", round(after["rss"]))
            res.add(name, "CPU s", round(during["cpu"] - before["cpu"], 1))
            res.add(name, "wall s", round(took, 1))
    return res


def main():
    a = builds_parser(__doc__)
    a.add_argument("--settle", type=int, default=30, help="seconds to wait after a load")
    a.add_argument("--only", nargs="*", help="probes to run (all by default)")
    return probe_builds(a.parse_args(), run)


if __name__ == "__main__":
    sys.exit(main())
