#!/usr/bin/env python3
"""Whether clients keep their careful close beside a crowd of slow downloads
that the host ends after their answers and that fill its lingering table,
measured over real sockets against the host of each build given, the builds
at the same time (each its own host, IdleTimeout 4, and addresses of its
own 127.NET.x.y, NET from --net on; --serial: one after another), plain.

  The crowd: --crowd downloads (HTTP/1.0 GETs of a --crowd-kib KiB file:
  the host ends each after its answer) from --crowd-addresses addresses in
  turn, the system's receive buffers (--crowd-rcvbuf), segments of
  --crowd-mss bytes (16 KiB: the loopback's 64 KiB ones open a slow
  reader's window in steps 4 s apart, and a host that lets such a reader
  go fills no table), each reading --crowd-rate KiB a second (a read every
  second) and sending nothing (--crowd-talks: a byte a second for as long
  as it reads), opening again once its stream ended; their first openings
  spread over --ramp seconds, so that they come and go at a steady pace.
  Beside it, from --warmup seconds (40) after its first opening, --waves
  waves (12), one every 5 s: in each, one client of each kind, each from an
  address of its own:
    a. a GET of a 900 KiB file and one of a small file with
       "Connection: close" in one write, read at 800 KiB a second (16 KiB
       every 20 ms), nothing sent after;
    b. the same, then a GET every 50 ms for as long as it reads;
    d. a pipelining client: the file, then a GET of a missing file (the
       host's error page ends the connection), then a GET every 50 ms;
    w. a /ws reader that the idle rule ends: 300 pings in one go, nothing
       more until a ping 1 s after its idle end (5 s after its pings), read
       at 4 KiB a second (2 KiB every 0.5 s) through a 4 KiB buffer.
  Whole: for a, b, d both answers, every byte (as a client reading at once
  gets them), then an orderly end; for w every pong, the close frame, the
  host's FIN and no reset. For the others: how they ended (a reset; an
  orderly end, short; a time-out) and at how many KiB (the readers: the
  pongs they got and how their late ping went).
  The tables (--table), each with a crowd that fills it on a host that
  keeps its quiet downloads lingering as long as they take (d13c454):
    256: the host's descriptor limit 1,024; 500 downloads of 512 KiB from
         63 addresses (8 or fewer each, under an address's share) at
         16 KiB a second; 36 s of ramp, the clients from +40 s;
    1024: 4,096; 1,700 of 512 KiB from 110 addresses (16 or fewer each) at
         16 KiB a second, the builds one after another (three such crowds
         at once would hold more TCP memory than the machine allows before
         it presses);
    4096: the shell's limit; 4,400 of 48 KiB from 70 addresses (64 or
         fewer each) at 1 KiB a second, each sending a byte a second (a
         512 KiB file there would need some 2 GB of TCP memory a host);
         40 s of ramp, the clients from +45 s.
  Each option given overrides the table's choice.
  For each build: the clients whole of each kind, the crowd's downloads
  whole (the median and the slowest one's time, and how many a second of
  the crowd's life: a run ends with its last client) and how the others
  ended, the peak of the host's lingering sockets
  (its side shut, its descriptor held; counted every 0.5 s), how long the
  table was full, the lingering sockets at the waves' starts (least-most),
  and, once the clients are done (the crowd still reading), the sockets of
  its port that the kernel alone holds (TIME-WAIT aside) with the bytes
  queued in them, and their peak. --runs repeats the whole (the figures
  summed; the load at each run's start given).

  bench/closing/downloads.py BUILD_DIR [BUILD_DIR ...] [--table 256|1024|4096]
                             [--crowd N] [--crowd-addresses K] [--crowd-rate KiB/s]
                             [--crowd-kib K] [--crowd-rcvbuf B] [--crowd-mss B]
                             [--crowd-talks | --crowd-silent] [--nofile N] [--ramp S]
                             [--warmup S] [--waves N] [--runs N] [--net NET]
                             [--serial | --together]
                             [--summary]

bench/closing/downloads_sweep.sh runs the three tables. The figures are
observed, never asserted.
"""
import argparse
import heapq
import math
import multiprocessing
import os
import resource
import socket
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)
import probe_host  # noqa: E402
import flood  # noqa: E402
import slow  # noqa: E402  (its import makes flood's clients take their thread's address)
import answers  # noqa: E402

SPAWN = multiprocessing.get_context("spawn")
CROWD_GET = b"GET /flood.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"
WAVE = 5.0  # seconds between waves
CLIENT_RATE = 800  # KiB a second the HTTP clients read
KINDS = {"a": "Connection: close, nothing after", "b": "Connection: close, a GET every 50 ms",
         "d": "pipelining: a missing file, a GET every 50 ms", "w": "idle-ended /ws reader, a ping 1 s after its end"}
# table: its crowd's options (and the builds one after another where three
# crowds at once would hold more of the machine's TCP memory than it allows
# before it presses: 1,700 downloads of 512 KiB hold some 550 MB).
TABLES = {
    256: dict(nofile=1024, crowd=500, crowd_addresses=63, crowd_rate=16, crowd_talks=False, crowd_kib=512,
              crowd_mss=16384, ramp=36, warmup=40, serial=False),
    1024: dict(nofile=4096, crowd=1700, crowd_addresses=110, crowd_rate=16, crowd_talks=False, crowd_kib=512,
               crowd_mss=16384, ramp=36, warmup=40, serial=True),
    4096: dict(nofile=0, crowd=4400, crowd_addresses=70, crowd_rate=1, crowd_talks=True, crowd_kib=48,
               crowd_mss=0, ramp=40, warmup=45, serial=False),
}
IDLE = 4


# ---- the crowd, in processes of its own ----------------------------------------------

def crowd_part(port, members, rate, talks, rcvbuf, mss, whole_bytes, began, ramp, total, out, release):
    """One of the crowd's processes: members (index, address) each download
    in turn until release is set, each first opening at began + ramp *
    index / total; reading rate KiB a second (a read every second), sending
    a byte a second if talks. Puts on out its tally: downloads whole, and
    (bytes, ending) of each that ended otherwise, of those still open."""
    budget = int(rate * 1024)
    state = {}  # index -> [socket, bytes got, when it last got, how a send ended, when it opened]
    whole, cut, unopened, took = 0, [], 0, []
    due = [(began + ramp * i / total, i) for i, _ in members]
    heapq.heapify(due)
    source = dict(members)

    def open_(i):
        s = socket.socket()
        try:
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            if mss:
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
            s.setsockopt(socket.IPPROTO_IP, flood.IP_BIND_ADDRESS_NO_PORT, 1)
            s.bind((source[i], 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
            s.sendall(CROWD_GET)
            s.setblocking(False)
        except OSError:
            s.close()
            return False
        state[i] = [s, 0, time.monotonic(), None, time.monotonic()]
        return True

    def finish(i, ending):
        nonlocal whole
        s, got, _, send_end, opened = state.pop(i)
        s.close()
        complete = got == whole_bytes
        ending = probe_host.stream_end(ending, send_end, complete)
        if complete and ending == "end":
            whole += 1
            took.append(time.monotonic() - opened)
        else:
            cut.append((got, ending))

    while not release.is_set() and due:
        at, i = due[0]
        now = time.monotonic()
        if at > now:
            release.wait(min(at - now, 0.2))
            continue
        heapq.heappop(due)
        if i not in state:
            if not open_(i):
                unopened += 1
            heapq.heappush(due, (now + 1.0, i))
            continue
        st = state[i]
        s, n, ending = st[0], 0, None
        while n < budget:
            try:
                chunk = s.recv(budget - n)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as e:
                ending = probe_host.ending_of(e, s)
                break
            if not chunk:
                ending = "end"
                break
            n += len(chunk)
        st[1] += n
        if n:
            st[2] = now
        elif ending is None and now - st[2] > 30:
            ending = "time-out"
        if ending is None and talks and st[3] is None:
            try:
                s.send(b"x")
            except BlockingIOError:
                pass
            except OSError as e:
                st[3] = probe_host.ending_of(e, s)
        if ending is not None:
            finish(i, ending)
            # Opens again at once.
            heapq.heappush(due, (time.monotonic(), i))
        else:
            heapq.heappush(due, (at + 1.0 if at + 1.0 > now - 1.0 else now + 1.0, i))
    still = len(state)
    for s, *_ in state.values():
        s.close()
    out.put((whole, cut, still, unopened, took))


class Crowd:
    """A build's crowd (see the top), spread over processes of 600 each."""

    def __init__(self, port, net, args, whole_bytes):
        addresses = [f"127.{net}.0.{i + 1}" for i in range(args.crowd_addresses)]
        k = max(1, math.ceil(args.crowd / 600))
        self.out, self.release = SPAWN.Queue(), SPAWN.Event()
        self.began = time.monotonic() + 1.0  # the processes' start taken into account
        members = [(i, addresses[i % len(addresses)]) for i in range(args.crowd)]
        self.procs = [SPAWN.Process(target=crowd_part, daemon=True,
                                    args=(port, members[j::k], args.crowd_rate, args.crowd_talks, args.crowd_rcvbuf,
                                          args.crowd_mss, whole_bytes,
                                          self.began, args.ramp, args.crowd, self.out, self.release))
                      for j in range(k)]
        for p in self.procs:
            p.start()

    def end(self):
        """Closes it: (downloads whole, [(bytes, ending)] of the others, still reading, openings failed,
        [seconds each whole one took])."""
        self.release.set()
        self.life = time.monotonic() - self.began
        whole, cut, still, unopened, took = 0, [], 0, 0, []
        for _ in self.procs:
            try:
                w, c, s, u, t = self.out.get(timeout=60)
            except Exception:  # noqa: BLE001 (a process that failed: what the others tell)
                continue
            whole, cut, still, unopened, took = whole + w, cut + c, still + s, unopened + u, took + t
        for p in self.procs:
            p.join(10)
            if p.is_alive():
                p.kill()
        return whole, cut, still, unopened, took


# ---- the clients ----------------------------------------------------------------------

def http_client(port, source, row, whole_bytes, out):
    """answers.py's client of row (its requests and sends, its test of
    whole) from source, read at 800 KiB a second."""
    _, second, sends = answers.ROWS[row]
    got, ending, send_end = b"", "connect", None
    try:
        s = socket.socket()
        s.bind((source, 0))
        s.settimeout(30)
        s.connect(("127.0.0.1", port))
        s.sendall(answers.FILE + second)
        got, ending, send_end = flood.paced_read(s, sends(), answers.READ, answers.READ / (CLIENT_RATE * 1024))
        s.close()
    except OSError:
        pass
    found, left = answers.closing.answers(got)
    complete = len(got) == whole_bytes and left == 0 and len(found) == 2 and found[0] == (200, 900 << 10)
    out.update(bytes=len(got), ending=probe_host.stream_end(ending, send_end, complete), send=send_end or "none")
    out["whole"] = complete and out["ending"] == "end"


class Options(types.SimpleNamespace):
    """slow.py's options: those not named here are off."""

    def __getattr__(self, name):
        return None


def ws_case():
    """slow.py's case of the readers (w)."""
    ns = Options(
        road="ws", tls=False, pace=4, rcvbuf=4096, idle_timeout=IDLE, readers=1, pings=300, queued=0, margin=30,
        tick=0.5, pause=None, crowd=0, crowd_addresses=0, crowd_rcvbuf=0, crowd_pings=0, crowd_rate=0, nofile=0,
        lead=0, clients=0, closers=0, closer_kib=0, closers_after=0, net=0, late="ping", late_after=IDLE + 1)
    return slow.Case(ns)


def ws_whole(o):
    return o.get("got") == o.get("sent") and o.get("end") in ("orderly", "FIN without close_notify") \
        and not o.get("after_close")


def ws_client(host, case, source, out):
    slow.reader(host, case, out, source)
    out["whole"] = ws_whole(out)
    out["bytes"] = out.get("got", 0) * 127


# ---- a build's run ----------------------------------------------------------------------

def crowd_bytes(port, source):
    """What one download of the crowd's brings, read at once."""
    s = flood.victim_socket(source, port)
    s.sendall(CROWD_GET)
    got, _ = flood.read_to_end(s)
    s.close()
    return len(got)


def count_lingering(port):
    """The host's lingering sockets now (its side shut, its descriptor held)."""
    return slow.Table(port, 0).count()[0]


def run_build(build, index, args, table_size, f):
    """A build's run: its figures in f."""
    net = args.net + index
    host = None
    crowd = None
    table = None
    try:
        host = flood.Host(build, flood_kib=args.crowd_kib, idle=IDLE)
        rows = {r: answers.expected(host.port, False, answers.ROWS[r][1]) for r in "abd"}
        f["expected"] = rows
        whole_crowd = crowd_bytes(host.port, f"127.{net}.9.1")
        table = slow.Table(host.port, table_size)
        table.start()
        crowd = Crowd(host.port, net, args, whole_crowd)
        case = ws_case()
        threads, at_waves = [], []
        start = crowd.began + args.warmup
        for w in range(args.waves):
            time.sleep(max(0.0, start + WAVE * w - time.monotonic()))
            try:
                at_waves.append(count_lingering(host.port))
            except (OSError, ValueError, IndexError):
                pass
            for kind in "abdw":
                o = {}
                f["clients"][kind].append(o)
                source = f"127.{net}.{2 + 'abdw'.index(kind)}.{w + 1}"
                if kind == "w":
                    t = threading.Thread(target=ws_client, args=(host, case, source, o), daemon=True)
                else:
                    t = threading.Thread(target=http_client, args=(host.port, source, kind, rows[kind], o),
                                         daemon=True)
                t.start()
                threads.append(t)
        for t in threads:
            t.join(180)
        f["at waves"] = at_waves
        print(f"  {build}: lingering at the waves' starts {at_waves}", flush=True)
        # What the system holds once the clients are done, the crowd still reading.
        f["system at end"] = slow.host_side(host.port, "127.0.0.0/8")
        f["clients' at end"] = slow.host_side(host.port, f"127.{net}.0.0/16")
    except Exception as e:  # noqa: BLE001 (the run goes on with the other builds)
        f["failed"] = f"{e.__class__.__name__}: {e}"
    finally:
        if table:
            table.stop()
            f["table"] = (table.peak, table.size, table.full, table.filled - crowd.began
                          if table.filled is not None and crowd else None)
            f["kernel peak"] = (table.alone, table.alone_bytes)
            f["tcp mem"] = table.tcp_mem
        if crowd:
            f["crowd"] = crowd.end()
            f["crowd life"] = crowd.life
        if host:
            host.stop()


# ---- figures -----------------------------------------------------------------------------

def merged(runs):
    """A build's figures of all runs in one."""
    m = {"clients": {k: [] for k in "abdw"}, "crowd": [0, [], 0, 0, []], "peaks": [], "full": [], "filled": [],
         "at waves": [], "alone": [], "kernel peak": [], "tcp mem": 0, "failed": [], "life": 0.0}
    for f in runs:
        for k in "abdw":
            m["clients"][k] += f["clients"][k]
        if "crowd" in f:
            for j in range(5):
                m["crowd"][j] += f["crowd"][j]
        if "table" in f:
            m["peaks"].append(f["table"][0])
            m["size"] = f["table"][1]
            m["full"].append(f["table"][2])
            if f["table"][3] is not None:
                m["filled"].append(f["table"][3])
        m["at waves"] += f.get("at waves", [])
        m["life"] += f.get("crowd life", 0.0)
        if "system at end" in f:
            m["alone"].append(f["system at end"][1])
        if "kernel peak" in f:
            m["kernel peak"].append(f["kernel peak"])
        m["tcp mem"] = max(m["tcp mem"], f.get("tcp mem", 0))
        if "failed" in f:
            m["failed"].append(f["failed"])
    return m


def span(values, fmt="{:,}"):
    if not values:
        return "none"
    lo, hi = min(values), max(values)
    return fmt.format(lo) if lo == hi else f"{fmt.format(lo)}-{fmt.format(hi)}"


def kind_cell(m, kind):
    outs = m["clients"][kind]
    whole = sum(1 for o in outs if o.get("whole"))
    text = f"{whole} of {len(outs)}"
    rest = [o for o in outs if not o.get("whole")]
    if not rest:
        return text
    if kind == "w":
        ends = {}
        for o in rest:
            key = f"{o.get('end')}" + (f", late ping {o.get('late')}" if o.get("late") else "")
            ends.setdefault(key, []).append(o.get("got", 0))
        how = "; ".join(f"{k} x{len(v)} at {span(v)} of 300 pongs" for k, v in sorted(ends.items()))
    else:
        how = probe_host.cuts([(o.get("bytes", 0), o.get("ending")) for o in rest])
    return f"**{text}** ({how})"


def crowd_cell(m):
    whole, cut, still, unopened, took = m["crowd"]
    text = f"{whole:,} whole"
    if took:
        took = sorted(took)
        text += f" (in {took[len(took) // 2]:.0f} s, the slowest {took[-1]:.0f} s"
        # Runs end with their last client: a build whose clients end sooner
        # leaves its crowd less time.
        text += f"; {whole / m['life']:.0f} a second of its {m['life']:.0f} s)" if m["life"] else ")"
    text += f", {still:,} still reading at the end"
    if cut:
        text += f"; **{len(cut):,} not whole** ({probe_host.cuts(cut)})"
    if unopened:
        text += f"; {unopened:,} openings failed"
    return text


def table_cell(m):
    size = m.get("size", 0)
    text = f"peak {span(m['peaks'])} of {size:,}, full {span(m['full'], '{:.0f}')} s"
    if m["filled"]:
        text += f" (first at +{span(m['filled'], '{:.0f}')} s)"
    return text + f"; at the waves {span(m['at waves'])}"


def alone_cell(m):
    ends = "; ".join(f"{n:,} ({q / 1024:,.0f} KiB)" for n, q, _ in m["alone"]) or "not seen"
    peaks = "; ".join(f"{n:,} ({q / 1024:,.0f} KiB)" for n, q in m["kernel peak"])
    text = f"{ends}, peak {peaks}"
    if m["tcp mem"] * 2 > slow.tcp_max():
        text += f" (machine's TCP memory peak {m['tcp mem'] * slow.PAGE >> 20:,} MiB)"
    return text


def main():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("builds", nargs="+", help="build folders (holding host/)")
    a.add_argument("--table", type=int, choices=sorted(TABLES), default=256,
                   help="the lingering table: its descriptor limit and crowd (256)")
    a.add_argument("--crowd", type=int, default=None, help="the crowd's downloads at once")
    a.add_argument("--crowd-addresses", type=int, default=None)
    a.add_argument("--crowd-rate", type=float, default=None, help="KiB a second each download reads")
    a.add_argument("--crowd-talks", action="store_true", default=None, help="the crowd sends a byte a second")
    a.add_argument("--crowd-silent", dest="crowd_talks", action="store_false", help="the crowd sends nothing")
    a.add_argument("--crowd-kib", type=int, default=None, help="the size of the crowd's file, KiB")
    a.add_argument("--crowd-rcvbuf", type=int, default=0, help="the crowd's receive buffer (0: the system's)")
    a.add_argument("--crowd-mss", type=int, default=None, help="the crowd's segments' size (0: the loopback's)")
    a.add_argument("--nofile", type=int, default=None, help="the hosts' descriptor limit (0: the shell's)")
    a.add_argument("--ramp", type=float, default=None, help="seconds over which the crowd first opens")
    a.add_argument("--warmup", type=float, default=None, help="seconds from the crowd's first opening to the clients")
    a.add_argument("--waves", type=int, default=12)
    a.add_argument("--runs", type=int, default=1)
    a.add_argument("--net", type=int, default=20, help="the second byte of the first build's addresses (20)")
    a.add_argument("--serial", action="store_true", default=None, help="the builds one after another")
    a.add_argument("--together", dest="serial", action="store_false", help="the builds at once")
    a.add_argument("--summary", action="store_true")
    args = a.parse_args()
    for k, v in TABLES[args.table].items():
        if getattr(args, k) is None:
            setattr(args, k, v)
    if args.net + len(args.builds) > 255 or args.crowd_addresses > 254 or args.waves > 254:
        a.error("too many addresses")
    if args.nofile:
        slow.limit_hosts(args.nofile)
    size = min((args.nofile or resource.getrlimit(resource.RLIMIT_NOFILE)[1]) // 4, 4096)
    label = (f"table {size:,} (descriptors {args.nofile or 'the shell'}'s): {args.crowd:,} downloads of "
             f"{args.crowd_kib} KiB from {args.crowd_addresses} addresses at {args.crowd_rate:g} KiB/s"
             + (", a byte a second" if args.crowd_talks else ", sending nothing")
             + (f", segments of {args.crowd_mss} B" if args.crowd_mss else "")
             + (f", rcvbuf {args.crowd_rcvbuf} B" if args.crowd_rcvbuf else "")
             + (", the builds one after another" if args.serial else ", the builds at once"))
    print(f"case: {label}; {args.waves} waves from +{args.warmup:g} s, {args.runs} run(s)", flush=True)
    began = time.monotonic()
    runs = {b: [] for b in args.builds}
    loads = []
    for r in range(args.runs):
        loads.append(open("/proc/loadavg").read().split()[0])
        t0 = time.monotonic()
        figs = {b: {"clients": {k: [] for k in "abdw"}} for b in args.builds}
        threads = [threading.Thread(target=run_build, args=(b, i, args, size, figs[b]), daemon=True)
                   for i, b in enumerate(args.builds)]
        for t in threads:
            t.start()
            if args.serial:
                t.join()
        for t in threads:
            t.join()
        for b in args.builds:
            runs[b].append(figs[b])
            m = merged([figs[b]])
            print(f"=== run {r + 1} (load {loads[-1]}, {time.monotonic() - t0:.0f} s) {b}: "
                  + " | ".join(f"{k} {kind_cell(m, k)}" for k in "abdw")
                  + f" | crowd {crowd_cell(m)} | lingering {table_cell(m)} | kernel alone at end {alone_cell(m)}"
                  + (f" | **failed: {m['failed']}**" if m["failed"] else ""), flush=True)
    took = time.monotonic() - began
    print(f"took {took:.0f} s; load at the runs' starts {', '.join(loads)}, at the end "
          f"{open('/proc/loadavg').read().split()[0]}")
    if args.summary:
        ms = {b: merged(runs[b]) for b in args.builds}
        print("\n=== summary")
        print(f"| {label} | " + " | ".join(args.builds) + " |")
        print("|" + "---|" * (1 + len(args.builds)))
        for k in "abdw":
            print(f"| {k}. {KINDS[k]} | " + " | ".join(kind_cell(ms[b], k) for b in args.builds) + " |")
        print("| the crowd's downloads | " + " | ".join(crowd_cell(ms[b]) for b in args.builds) + " |")
        print("| lingering sockets | " + " | ".join(table_cell(ms[b]) for b in args.builds) + " |")
        print("| kernel alone at end (peak) | " + " | ".join(alone_cell(ms[b]) for b in args.builds) + " |")
        fails = [b for b in args.builds if ms[b]["failed"]]
        if fails:
            print("| failed | " + " | ".join("; ".join(ms[b]["failed"]) for b in args.builds) + " |")
        print(f"| load at the runs' starts; time | {', '.join(loads)}; {took:.0f} s |" + " |" * (len(args.builds) - 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
