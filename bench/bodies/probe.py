#!/usr/bin/env python3
"""What request bodies a hostile client sends cost a host, and how they are
answered, over real sockets against the host of a build (no application
server behind it, default settings, an upload/ folder in its web root).

  formup   one form-typed (application/x-www-form-urlencoded) upload POST of
           --upload-mib MiB ("a&a&...") to / with the upload header fields:
           the host's peak and kept RSS growth, its CPU seconds, the answer;
  forms    --clients side by side x --rounds rounds of --form-mib MiB form
           POSTs ("a&a&...") to /start (no session, no Origin): peak and kept
           RSS growth, CPU seconds;
  missing  a script's POST of a start command to a missing file, from a
           foreign Origin under a rebound host name, with a GET pipelined
           after it: the answers that come back;
  origin   an upload in the header form from a foreign Origin, from "null"
           and under a rebound host name: the status and whether the file
           was written;
  huge     an upload declaring 2^63-1 bytes whose chunked body is sent for
           --seconds: the bytes sent before an answer came, the answer;
  fds      with the host's descriptors used up (a soft limit of 1,024 and
           idle connections), GET / and a static file on a connection made
           before: the statuses.

  bench/bodies/probe.py [--probes formup,forms,missing,origin,huge,fds] BUILD_DIR [BUILD_DIR ...]

With two build folders (say, before and after a change) the summary is one
table with a column each. The figures are observed, never asserted.
"""
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import probe_host  # noqa: E402

MiB, Results = probe_host.MiB, probe_host.Results
FORM = "Content-Type: application/x-www-form-urlencoded\r\n"


class Host(probe_host.LoneHost):
    """The host of a build with an upload folder and a small static file."""

    def __init__(self, build, prefix):
        super().__init__(os.path.join(build, "host", "tessaro-host"), os.path.join(build, "tessaro", "lib", "tessaro.so"),
                         prefix=prefix)

    def plant(self):
        os.makedirs(os.path.join(self.web, "upload"), exist_ok=True)
        with open(os.path.join(self.web, "plain.txt"), "w") as f:
            f.write("hello\n")

    def uploaded(self):
        return sorted(os.listdir(os.path.join(self.web, "upload")))


def upload_head(name, size, extra="", host="127.0.0.1"):
    return (f"POST / HTTP/1.1\r\nHost: {host}\r\n{extra}X-REQUESTED-UPLOAD: XMLHttpUpload\r\nfile-name: {name}\r\n"
            f"file-size: {size}\r\nslices: 1\r\n")


def answer(sock, timeout=60):
    """(status, body) of one answer on sock; (0, "") when none came."""
    sock.settimeout(timeout)
    got = probe_host.read_until(sock)
    head, _, body = got.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/"):
        return 0, ""
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    try:
        while len(body) < length:
            chunk = sock.recv(65536)
            if not chunk:
                break
            body += chunk
    except OSError:
        pass
    return int(head.split()[1]), body[:length].decode(errors="replace")


def growth(host, before, send):
    """Peak and kept RSS growth (MB) and CPU seconds of send()."""
    peak = probe_host.Peak(host.proc.pid)
    peak.start()
    cpu0 = probe_host.cpu_seconds(host.proc.pid)
    out = send()
    time.sleep(1.0)
    peak.stop()
    after = host.figures()
    return out, peak.rss - before["rss"], after["rss"] - before["rss"], after["cpu"] - cpu0


def report_growth(res, probe, what, value, peak, kept, cpu):
    res.add(probe, what, value)
    res.add(probe, "peak RSS growth (MB)", f"{peak:.0f}")
    res.add(probe, "kept RSS growth (MB)", f"{kept:.0f}")
    res.add(probe, "host CPU (s)", f"{cpu:.2f}")


def formup_probe(build, a, res):
    host = Host(build, "bodies-formup-")
    size = a.upload_mib * MiB

    def send():
        s = host.connect(120)
        body = (b"a&" * (size // 2))[:size]  # a field every two bytes
        s.sendall((upload_head("form.bin", size, FORM) + f"Content-Length: {size}\r\n\r\n").encode())
        probe_host.send_quietly(s, body)
        out = answer(s, 120)
        s.close()
        return out

    def probe():
        (status, body), peak, kept, cpu = growth(host, host.figures(), send)
        report_growth(res, "formup", f"{a.upload_mib} MiB form-typed upload: status", f"{status} {body[:40]}",
                      peak, kept, cpu)

    probe_host.run_then_stop(host, res, "formup", probe, (OSError,))


def forms_probe(build, a, res):
    host = Host(build, "bodies-forms-")
    size = a.form_mib * MiB
    form = (b"a&" * (size // 2))[:size]
    request = (f"POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\n{FORM}Content-Length: {size}\r\nConnection: close\r\n\r\n"
               ).encode() + form
    statuses, lock = {}, threading.Lock()

    def one():
        try:
            s = host.connect(120)
            probe_host.send_quietly(s, request)
            st, _ = answer(s, 120)
            s.close()
        except OSError:
            st = "error"
        with lock:
            statuses[st] = statuses.get(st, 0) + 1

    def send():
        for _ in range(a.rounds):
            threads = [threading.Thread(target=one) for _ in range(a.clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()

    def probe():
        _, peak, kept, cpu = growth(host, host.figures(), send)
        report_growth(res, "forms", f"{a.clients} x {a.rounds} form POSTs of {a.form_mib} MiB: statuses", statuses,
                      peak, kept, cpu)

    probe_host.run_then_stop(host, res, "forms", probe, (OSError,))


def missing_probe(build, a, res):
    host = Host(build, "bodies-missing-")

    def probe():
        body = b'{"action":"start","sessions":[]}'
        s = host.connect(10)
        s.sendall((f"POST /gone.txt HTTP/1.1\r\nHost: rebind.test\r\nOrigin: http://evil.example\r\n"
                   f"X-Requested-With: XMLHttpRequest\r\nContent-Type: text/plain\r\nContent-Length: {len(body)}"
                   "\r\n\r\n").encode() + body + b"GET /plain.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        answers = []
        while True:
            st, text = answer(s, 5)
            if st == 0:
                break
            answers.append(f"{st}{' (a session)' if 'session' in text else ''}")
        s.close()
        res.add("missing", "answers to a script's start to a missing file", ", ".join(answers) or "none")

    probe_host.run_then_stop(host, res, "missing", probe, (OSError,))


def origin_probe(build, a, res):
    host = Host(build, "bodies-origin-")

    def probe():
        for what, extra, name in (("foreign Origin", "Origin: http://evil.example\r\n", "127.0.0.1"),
                                  ("Origin null", "Origin: null\r\n", "127.0.0.1"),
                                  ("rebound host name", "Origin: http://rebind.test\r\n", "rebind.test")):
            s = host.connect(10)
            s.sendall((upload_head("o.bin", 3, extra, name) + "Content-Length: 3\r\n\r\nabc").encode())
            st, _ = answer(s, 10)
            s.close()
            written = "o.bin" in host.uploaded()
            if written:
                os.remove(os.path.join(host.web, "upload", "o.bin"))
            res.add("origin", f"upload, {what}", f"{st}, {'written' if written else 'not written'}")

    probe_host.run_then_stop(host, res, "origin", probe, (OSError,))


def huge_probe(build, a, res):
    host = Host(build, "bodies-huge-")

    def probe():
        s = host.connect(10)
        s.sendall((upload_head("huge.bin", (1 << 63) - 1) + "Transfer-Encoding: chunked\r\n\r\n").encode())
        got, sent, stop = [], [0], threading.Event()

        def reader():
            got.append(answer(s, a.seconds + 5))
            stop.set()

        t = threading.Thread(target=reader, daemon=True)
        t.start()
        chunk = b"100000\r\n" + b"h" * MiB + b"\r\n"
        t0 = time.monotonic()
        while not stop.is_set() and time.monotonic() - t0 < a.seconds:
            if not probe_host.send_quietly(s, chunk):
                break
            sent[0] += MiB
        stop.wait(5)
        s.close()
        t.join(1)
        status, body = got[0] if got else (0, "")
        res.add("huge", "bytes sent before the answer (MB)", f"{sent[0] / MiB:.0f}")
        res.add("huge", "answer", f"{status} {body}" if status else f"none within {a.seconds:.0f} s")

    probe_host.run_then_stop(host, res, "huge", probe, (OSError,))


def fds_probe(build, a, res):
    # The host raises its soft limit to its hard one: it is started with both at 1,024.
    wrapper = os.path.join(probe_host.tempfile.mkdtemp(prefix="bodies-fds-"), "host")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nulimit -n 1024\nexec {os.path.abspath(os.path.join(build, 'host', 'tessaro-host'))} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    host = probe_host.LoneHost(wrapper, os.path.join(build, "tessaro", "lib", "tessaro.so"), prefix="bodies-fds-")
    with open(os.path.join(host.web, "plain.txt"), "w") as f:
        f.write("hello\n")
    idle = []

    def probe():
        kept = [host.connect(10) for _ in range(2)]
        for k in kept:
            k.sendall(b"GET /plain.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer(k, 10)
        with open(os.path.join(host.web, "other.txt"), "w") as f:
            f.write("other\n")
        while host.figures()["fds"] < 1024 and len(idle) < 1200:
            try:
                idle.append(host.connect(2))
            except OSError:
                break
        time.sleep(1.0)
        res.add("fds", "host descriptors open", host.figures()["fds"])
        for k, path in zip(kept, ("/", "/other.txt")):
            k.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            res.add("fds", f"GET {path} while out", answer(k, 10)[0])

    try:
        probe_host.run_then_stop(host, res, "fds", probe, (OSError,))
    finally:
        for s in idle:
            s.close()


def main():
    p = probe_host.builds_parser(__doc__)
    p.add_argument("--probes", default="formup,forms,missing,origin,huge,fds")
    p.add_argument("--upload-mib", type=int, default=48)
    p.add_argument("--form-mib", type=int, default=4)
    p.add_argument("--clients", type=int, default=12)
    p.add_argument("--rounds", type=int, default=2)
    p.add_argument("--seconds", type=float, default=8)
    a = p.parse_args()
    probes = {"formup": formup_probe, "forms": forms_probe, "missing": missing_probe, "origin": origin_probe,
              "huge": huge_probe, "fds": fds_probe}

    def run(build, args):
        print(f"=== {build}", flush=True)
        res = Results()
        for name in args.probes.split(","):
            probes[name](build, args, res)
        return res

    return probe_host.probe_builds(a, run)


if __name__ == "__main__":
    sys.exit(main())
