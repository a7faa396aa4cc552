#!/usr/bin/env bash
# Concurrent browser sessions through the gateway, each running the stand-in's
# dialog round trip (click, message box, answer, completion), side by side
# with the same round trip played straight to the stand-in (the latency the
# gateway adds is the difference):
#   closed  every session as fast as it can: round trips/s, p50, p99, and the
#           host's resident memory per session;
#   paced   one round trip a second per session: p50 and p99;
#   idle    the sessions open and quiet for a while: the host's CPU and
#           context switches per second (from /proc), then one round trip
#           each, their starts spread over 10 s;
#   storm   N sessions at the message box disconnect their programs at once
#           (and close their sockets) while one more browser clicks every
#           200 ms: its slowest round trip from the storm until the N
#           programs have ended, the seconds until their connections to the
#           application server are gone and until the host's threads are back
#           (-1: not within 10 s more; a worker pool that grew keeps its idle
#           threads for a while);
#   sweep   the same, but the N sessions fall silent and the host's sweep
#           closes them (session_timeout=2, garbage_timeout=3).
#
#   BENCH_SESSIONS      closed-loop session counts (default "100 1000")
#   BENCH_PACED         paced session counts (default "1000")
#   BENCH_IDLE          idle session counts (default "1000 10000"; each is cut
#                       to what the open-file limit lets the host hold: an
#                       idle session costs it two descriptors, the
#                       browser's and the server's sockets (receive
#                       time-outs share one timer per engine pool); one
#                       more while it logs in, for the TLS attempt.
#                       BENCH_PER_SESSION (default 2) overrides the count,
#                       e.g. 3 for a BENCH_COMPARE build from before)
#   BENCH_STORM         storm session counts (default "1000")
#   BENCH_SWEEP         sweep session counts (default "100")
#   BENCH_SECONDS       length of each closed or paced measurement (default 10)
#   BENCH_IDLE_SECONDS  length of the quiet (default 60)
#   BENCH_ROUNDS        runs of every case, alternating (default 1); the
#                       summary gives medians and the spread (min..max)
#   BENCH_COMPARE       another build directory (an earlier commit, say) whose
#                       host runs each case right after this one's
#   BENCH_COMPARE_IDLE_MAX  idle counts above this skip the other build
#                       (default 1000: a polling host at many idle sessions
#                       would hold the machine)
#   BENCH_HOST_SETTINGS more lines of the host's settings, e.g.
#                       "WebSocketPing=0\n" (the idle host's cost is mostly
#                       the sessions' keep-alive pings)
#   BENCH_BUILD         an existing build directory (with the benchmarks) to
#                       use instead of building build/bench
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

closed="${BENCH_SESSIONS-100 1000}"
paced="${BENCH_PACED-1000}"
idle="${BENCH_IDLE-1000 10000}"
storm="${BENCH_STORM-1000}"
sweep="${BENCH_SWEEP-100}"
seconds="${BENCH_SECONDS:-10}"
idle_seconds="${BENCH_IDLE_SECONDS:-60}"
rounds="${BENCH_ROUNDS:-1}"
compare="${BENCH_COMPARE:-}"
compare_idle_max="${BENCH_COMPARE_IDLE_MAX:-1000}"
# Every browser of the benchmark comes from this machine's address: the bounds
# on the sessions and the programs of one client address are lifted.
host_settings="MaxSessionsPerClient=0\nMaxProgramsPerClient=0\n${BENCH_HOST_SETTINGS:-}"

bin="${BENCH_BUILD:-}"
if [ -z "$bin" ]; then
  bash tools/setup.sh python3
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BENCHMARKS=ON >/dev/null
  cmake --build build/bench -j 4 --target tessaro-host tessaro-appserver sessions_bench >/dev/null
  bin=build/bench
fi
# As many descriptors as this process may have (raising the hard limit needs
# a privilege the script may not have).
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
fd_limit="$(ulimit -n)"
per_session="${BENCH_PER_SESSION:-2}"
max_sessions=$(((fd_limit - 200) / per_session))

tmp="$(mktemp -d /tmp/tessaro-sessions-bench.XXXXXX)"
results="$tmp/results.txt"
: >"$results"
pids=()
# The host gives each open program a second to end, all at once; how long
# the stop took is printed, and after 20 s it is killed.
stop_all() {
  local waited=0
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 1 200); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  [ "${#pids[@]}" -gt 0 ] && echo "stop: $((waited / 10)).$((waited % 10)) s (killed after 20 s)"
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$tmp"' EXIT INT TERM

port_of() {  # <log file> <pattern with one (\d+)>
  for _ in $(seq 1 200); do
    if grep -qE "$2" "$1" 2>/dev/null; then
      grep -oE "$2" "$1" | head -1 | grep -oE '[0-9]+$'
      return 0
    fi
    sleep 0.05
  done
  echo "bench: no port in $1" >&2
  cat "$1" >&2
  return 1
}

machine() { echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"; }

# One case through one path: <label> <mode> <sessions> <host build dir or "direct">
run_case() {
  local label="$1" mode="$2" n="$3" build="$4"
  local args=(--sessions "$n")
  case "$mode" in
    closed) args+=(--seconds "$seconds") ;;
    paced) args+=(--seconds "$seconds" --paced) ;;
    idle) args+=(--idle "$idle_seconds") ;;
    storm) args+=(--storm disconnect) ;;
    sweep) args+=(--storm abandon) ;;
  esac
  local settings="$host_settings"
  [ "$mode" = sweep ] && settings="${settings}session_timeout=2\ngarbage_timeout=3\n"
  # A fresh stand-in for every run; it keeps idle clients for as long as the
  # quiet lasts.
  "$bin/appserver/tessaro-appserver" --port 0 --idle-limit $((idle_seconds + 600)) >"$tmp/appserver.log" 2>&1 &
  pids+=($!)
  local app_port
  app_port="$(port_of "$tmp/appserver.log" 'listening on 127\.0\.0\.1:[0-9]+')"
  # A storm's programs have ended once their connections to the stand-in are gone.
  case "$mode" in storm | sweep) args+=(--appserver-port "$app_port") ;; esac
  machine
  local line
  if [ "$build" = direct ]; then
    line="$("$bin/bench/sessions/sessions_bench" --direct --port "$app_port" "${args[@]}" || true)"
  else
    rm -rf "$tmp/host"
    mkdir -p "$tmp/host"
    printf '[TESSARO]\nPort=-1\nroot_dir=%s/host/tessaro/\n%b' "$tmp" "$settings" >"$tmp/host.ini"
    "$build/host/tessaro-host" --config "$tmp/host.ini" --appserver-port "$app_port" \
      >"$tmp/host.log" 2>&1 &
    local host_pid=$!
    pids+=($host_pid)
    local port
    port="$(port_of "$tmp/host.log" 'serving on port [0-9]+')"
    line="$("$bin/bench/sessions/sessions_bench" --port "$port" --host-pid "$host_pid" "${args[@]}" || true)"
  fi
  echo "$label $line"
  echo "$label $line" >>"$results"
  stop_all
}

for round in $(seq 1 "$rounds"); do
  echo "=== round $round of $rounds"
  for n in $closed; do
    run_case "direct" closed "$n" direct
    run_case "gateway" closed "$n" "$bin"
    [ -n "$compare" ] && run_case "compare" closed "$n" "$compare"
  done
  for n in $paced; do
    run_case "direct" paced "$n" direct
    run_case "gateway" paced "$n" "$bin"
    [ -n "$compare" ] && run_case "compare" paced "$n" "$compare"
  done
  for n in $idle; do
    if [ "$n" -gt "$max_sessions" ]; then
      echo "idle: $n sessions need $((per_session * n + 200)) descriptors, the limit is $fd_limit: running $max_sessions"
      n=$max_sessions
    fi
    run_case "direct" idle "$n" direct
    run_case "gateway" idle "$n" "$bin"
    [ -n "$compare" ] && [ "$n" -le "$compare_idle_max" ] && run_case "compare" idle "$n" "$compare"
  done
  for n in $storm; do
    run_case "gateway" storm "$n" "$bin"
    [ -n "$compare" ] && run_case "compare" storm "$n" "$compare"
  done
  for n in $sweep; do
    run_case "gateway" sweep "$n" "$bin"
    [ -n "$compare" ] && run_case "compare" sweep "$n" "$compare"
  done
done

echo "=== summary: median (min..max) over $rounds round(s); added = gateway minus direct medians"
python3 - "$results" <<'EOF'
import re, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    parts = line.split()
    if len(parts) < 3:
        continue
    label, mode = parts[0], parts[2]
    fields = dict(re.findall(r"(\w+)=([-\d.]+)", line))
    if "sessions" not in fields:
        continue
    runs.setdefault((mode, int(fields["sessions"]), label), []).append({k: float(v) for k, v in fields.items()})

def stat(rows, key):
    vals = [r[key] for r in rows if key in r]
    if not vals:
        return None, ""
    m = statistics.median(vals)
    return m, f"{m:.1f} ({min(vals):.1f}..{max(vals):.1f})" if len(vals) > 1 else f"{m:.1f}"

keys = ["rate", "p50_us", "p99_us", "rss_per_session_kib", "idle_cpu_pct", "idle_ctxsw_per_s", "max_rtt_ms",
        "programs_ended_s", "threads_back_s"]
for (mode, n, label) in sorted(runs):
    rows = runs[(mode, n, label)]
    out = [f"{mode:6} {n:6} {label:8}"]
    for k in keys:
        m, text = stat(rows, k)
        if m is not None:
            out.append(f"{k}={text}")
    direct = runs.get((mode, n, "direct"))
    if label != "direct" and direct:
        for k in ["p50_us", "p99_us"]:
            g, _ = stat(rows, k)
            d, _ = stat(direct, k)
            if g is not None and d is not None:
                out.append(f"added_{k}={g - d:.0f}")
        g, _ = stat(rows, "rate")
        d, _ = stat(direct, "rate")
        if mode == "closed" and g and d:
            out.append(f"rate_vs_direct={g / d:.2f}")
    print(" ".join(out))
EOF
