#!/usr/bin/env python3
"""Whether clients that read slowly get every answer of a connection the host
ends when they send after the answer that ends it, measured over real
sockets against the host of each build given, the builds at the same time
(each its own host), plain or on TLS 1.2 (--tls).

  Each client opens a connection and sends in one write a GET of a 900 KiB
  file and a second request, then reads 16 KiB at a time at --rate KiB a
  second (every 16 / rate s: 800, 160, 40, 20 KiB a second) until the
  stream ends. The rows:
    a. the second request a GET of a small file with "Connection: close";
       nothing sent after it;
    b. the same, then a GET every 50 ms for as long as it reads;
    c. the same, then one GET 3 s after its request (none once it ended);
    d. a pipelining client: the second request a GET of a missing file
       (the host's error page ends the connection), then a GET every 50 ms.
  A send's error is noted and nothing more is sent; the reading goes on.
  --clients clients (4) a row and build, at once; --mss B sets their
  segments' size (the loopback's are 64 KiB: a reader's window then opens
  in such steps). Whole: both answers,
  every byte (as many as a client reading at once gets of the same two
  requests), then an orderly end (on TLS the host's close_notify).
  For each row and build: the clients whole, the KiB the others got and
  how their stream ended (a reset; an orderly end, short; a time-out:
  nothing for 30 s), the peak of the host's lingering sockets (its side
  shut, its descriptor held; every 200 ms) and, once the clients are done,
  the sockets of its port that only the kernel holds (TIME-WAIT aside) with
  the bytes queued in them. Each row on a host of its own.

  bench/closing/answers.py BUILD_DIR [BUILD_DIR ...] [--rate KiB/s] [--tls]
                           [--clients N] [--rows abcd] [--mss B] [--summary]

--summary adds a markdown row a row of the probe (a column per build);
bench/closing/answers_sweep.sh runs them at each rate, plain and TLS, with
slow.py's WebSocket readers that send late. The figures are observed,
never asserted.
"""
import argparse
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import probe_host  # noqa: E402
import flood  # noqa: E402
import probe as closing  # noqa: E402

FILE = b"GET /kept.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CLOSE = flood.closer("/small.txt")[:-len(flood.EXTRA)]
MISSING = b"GET /missing.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
READ = 16 << 10

# row: (what it is, the second request, its sends after the request)
ROWS = {
    "a": ("Connection: close, nothing after", CLOSE, lambda: ()),
    "b": ("Connection: close, a GET every 50 ms", CLOSE, lambda: flood.every(0.05, flood.GET_SMALL)),
    "c": ("Connection: close, one GET 3 s later", CLOSE, lambda: [(3.0, flood.GET_SMALL)]),
    "d": ("pipelining: a missing file, a GET every 50 ms", MISSING, lambda: flood.every(0.05, flood.GET_SMALL)),
}


def expected(port, tls, second):
    """The bytes of both answers, as a client reading at once gets them."""
    s = flood.victim_socket("127.0.0.2", port, tls)
    s.sendall(FILE + second)
    got, _ = flood.read_to_end(s)
    s.close()
    return len(got)


def client(port, tls, row, rate, mss, whole_bytes, out):
    """One client of row (see the top); its bytes got and ending in out."""
    _, second, sends = ROWS[row]
    got, ending, send_end = b"", "connect", None
    try:
        s = flood.victim_socket("127.0.0.2", port, tls, mss)
        s.sendall(FILE + second)
        got, ending, send_end = flood.paced_read(s, sends(), READ, READ / (rate * 1024))
        s.close()
    except OSError:
        pass
    found, left = closing.answers(got)
    complete = len(got) == whole_bytes and left == 0 and len(found) == 2 and found[0] == (200, 900 << 10)
    out.update(bytes=len(got), ending=probe_host.stream_end(ending, send_end, complete),
               send=send_end or "none")
    out["whole"] = complete and out["ending"] == "end"


def one_row(build, tls, row, rate, mss, n):
    """A row's clients on a host of its own: its figures."""
    host = flood.Host(build, tls=tls)
    try:
        whole_bytes = expected(host.port, tls, ROWS[row][1])
        stop, peak = threading.Event(), {}
        sampler = threading.Thread(target=flood.sample, args=(host, [], stop, peak), daemon=True)
        sampler.start()
        outs = [{} for _ in range(n)]
        threads = [threading.Thread(target=client, args=(host.port, tls, row, rate, mss, whole_bytes, o), daemon=True)
                   for o in outs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(900 / rate + 120)
        alone = flood.kernel_alone(host.proc.pid, host.port)
        stop.set()
        sampler.join(5)
        return {"outs": outs, "expected": whole_bytes, "lingering": peak.get("lingering", 0), "alone": alone}
    finally:
        host.stop()


def cell(f):
    """A build's markdown cell of a row."""
    if "failed" in f:
        return f"**failed: {f['failed']}**"
    outs = f["outs"]
    whole = sum(1 for o in outs if o.get("whole"))
    text = f"{whole} of {len(outs)} whole"
    if whole < len(outs):
        text = f"**{text}** ({probe_host.cuts([(o['bytes'], o['ending']) for o in outs if not o.get('whole')])}" \
               f" of {f['expected'] / 1024:.0f} KiB)"
    n, queued = f["alone"]
    return text + f"; lingering peak {f['lingering']}; kernel alone at end {n}" + (
        f" ({queued / 1024:.0f} KiB)" if n else "")


def run_build(build, args, results):
    for row in args.rows:
        try:
            f = one_row(build, args.tls, row, args.rate, args.mss, args.clients)
        except (OSError, RuntimeError) as e:
            f = {"failed": f"{e.__class__.__name__}: {e}"}
        results[row] = f
        lines = [f"client {i + 1}: {o['bytes'] / 1024:.0f}/{f['expected'] / 1024:.0f} KiB, {o['ending']}"
                 f" (send: {o['send']})" for i, o in enumerate(f.get("outs", []))]
        print(f"=== {build} {row}: {cell(f)} | " + " | ".join(lines), flush=True)


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("builds", nargs="+", help="build folders (holding host/)")
    a.add_argument("--rate", type=float, default=160, help="KiB a client reads a second (160)")
    a.add_argument("--tls", action="store_true")
    a.add_argument("--clients", type=int, default=4, help="clients a row and build, at once (4)")
    a.add_argument("--rows", default="abcd", help="the rows to run (abcd)")
    a.add_argument("--mss", type=int, default=0,
                   help="the clients' segment size (1460: an Ethernet's; 0: the loopback's, 64 KiB)")
    a.add_argument("--summary", action="store_true")
    args = a.parse_args()
    if set(args.rows) - set(ROWS):
        a.error(f"rows are of {''.join(ROWS)}")
    scheme = "TLS" if args.tls else "plain"
    print(f"case: {args.rate:g} KiB/s (16 KiB every {READ / (args.rate * 1024):.2f} s), {scheme}, "
          f"{args.clients} clients a row" + (f", segments of {args.mss} B" if args.mss else ""), flush=True)
    began = time.monotonic()
    results = {b: {} for b in args.builds}
    threads = [threading.Thread(target=run_build, args=(b, args, results[b]), daemon=True) for b in args.builds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(f"took {time.monotonic() - began:.0f} s")
    if args.summary:
        print("\n=== summary")
        print("| KiB/s | scheme | row | " + " | ".join(args.builds) + " |")
        print("|" + "---|" * (3 + len(args.builds)))
        for row in args.rows:
            print(f"| {args.rate:g} | {scheme}{f', MSS {args.mss}' if args.mss else ''} | {row}. {ROWS[row][0]} | "
                  + " | ".join(cell(results[b].get(row, {"failed": "not run"})) for b in args.builds) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
