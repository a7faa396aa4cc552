#!/usr/bin/env bash
# Concurrent browser sessions through the gateway, each running the stand-in's
# dialog round trip (click, message box, answer, completion) as fast as it
# can: round trips per second, p50 and p99 of the round trip, and the host's
# resident memory per session, at 100 and 1,000 sessions. The same round trip
# straight against the stand-in gives the latency the gateway adds.
#
#   BENCH_SESSIONS   session counts (default "100 1000")
#   BENCH_SECONDS    length of each measurement (default 10)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

counts="${BENCH_SESSIONS:-100 1000}"
seconds="${BENCH_SECONDS:-10}"

bash tools/setup.sh python3
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESSARO_BENCHMARKS=ON >/dev/null
cmake --build build/bench -j "$(nproc)" --target tessaro-host tessaro-appserver sessions_bench >/dev/null
bin=build/bench
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

tmp="$(mktemp -d /tmp/tessaro-sessions-bench.XXXXXX)"
pids=()
# The host gives each open program a second to end, all at once; how long
# the stop took is printed, and after 10 s it is killed.
stop_all() {
  local waited=0
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 1 100); do
    local alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
    waited=$((waited + 1))
  done
  [ "${#pids[@]}" -gt 0 ] && echo "stop: $((waited / 10)).$((waited % 10)) s (killed after 10 s)"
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

run_one() {  # <sessions>
  local n="$1"
  "$bin/appserver/tessaro-appserver" --port 0 >"$tmp/appserver.log" 2>&1 &
  pids+=($!)
  local app_port
  app_port="$(port_of "$tmp/appserver.log" 'listening on 127\.0\.0\.1:[0-9]+')"

  echo "--- $n sessions, straight to the stand-in"
  "$bin/bench/sessions/sessions_bench" --direct --port "$app_port" --sessions "$n" --seconds "$seconds" | tee "$tmp/direct.txt"

  mkdir -p "$tmp/host"
  printf '[TESSARO]\nPort=-1\nroot_dir=%s/host/tessaro/\n' "$tmp" >"$tmp/host.ini"
  "$bin/host/tessaro-host" --config "$tmp/host.ini" --appserver-port "$app_port" --workdir "$tmp/host" \
    >"$tmp/host.log" 2>&1 &
  local host_pid=$!
  pids+=($host_pid)
  local port
  port="$(port_of "$tmp/host.log" 'serving on port [0-9]+')"

  echo "--- $n sessions through the gateway"
  "$bin/bench/sessions/sessions_bench" --port "$port" --sessions "$n" --seconds "$seconds" --host-pid "$host_pid" |
    tee "$tmp/gateway.txt"
  python3 - "$tmp/direct.txt" "$tmp/gateway.txt" <<'EOF'
import re, sys
def read(p):
    return dict(re.findall(r"(\w+)=([-\d.]+)", open(p).read()))
d, g = read(sys.argv[1]), read(sys.argv[2])
if d and g:
    print(f"added by the gateway: p50 {float(g['p50_us']) - float(d['p50_us']):.0f} us, "
          f"p99 {float(g['p99_us']) - float(d['p99_us']):.0f} us")
EOF
  stop_all
}

for n in $counts; do
  run_one "$n"
done
