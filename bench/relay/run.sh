#!/usr/bin/env bash
# The pass-through relay under load on loopback: 64 connections doing round
# trips of 64 bytes and of 16 KiB to a TCP echo, through the module's relay
# (a WebSocket on "/passthrough"), straight to the echo (the limit here) and,
# when Debian's python3-websockify installs, through websockify to the same
# echo. The three are measured in turns, ROUNDS times each, so that a change
# of load on the machine meets all alike; medians and spread are printed,
# with the relay's CPU time per round trip.
# Usage: bench/relay/run.sh [build dir with tessaro-host, default build/release]
#   DURATION     seconds of one run (default 5)
#   ROUNDS       runs per road and size (default 5)
#   CONNECTIONS  open connections (default 64)
set -euo pipefail
BUILD=$(cd "${1:-build/release}" && pwd)
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-64}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../common.sh"
cmake --build "$BUILD" --target tessaro-host >/dev/null
apt-get install -y python3-websockify >/dev/null 2>&1 || true
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  # websockify may sit on its SIGTERM: a bounded wait, then SIGKILL.
  for _ in $(seq 1 30); do
    alive=0
    for p in "${PIDS[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for p in "${PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
g++ -O2 -std=c++17 -pthread -o "$WORK/load" "$HERE/load.cpp"

ECHO=$(free_port)
"$WORK/load" echo "$ECHO" & PIDS+=($!)
wait_port "$ECHO" "${PIDS[-1]}" || { echo "bench: the echo did not start" >&2; exit 1; }

RELAY=$(free_port)
cat > "$WORK/tessaro.ini" <<INI
[TESSARO]
Port=$RELAY
root_dir=$WORK/tessaro/
appserver_address=127.0.0.1
INI
(cd "$WORK" && exec "$BUILD/host/tessaro-host" --config "$WORK/tessaro.ini" --appserver-port "$ECHO" \
  > "$WORK/host.log" 2>&1) & HOST=$!
PIDS+=($HOST)
wait_port "$RELAY" "$HOST" || { echo "bench: the module did not start" >&2; cat "$WORK/host.log" >&2; exit 1; }
# The host's own process id (the subshell execs it).
cpu() { awk '{print $14 + $15}' /proc/"$HOST"/stat; }

WSF=""
if command -v websockify >/dev/null 2>&1; then
  WSF=$(free_port)
  websockify "127.0.0.1:$WSF" "127.0.0.1:$ECHO" > "$WORK/websockify.log" 2>&1 & PIDS+=($!)
  wait_port "$WSF" "${PIDS[-1]}" || WSF=""
fi
ROADS="direct relay"
[ -n "$WSF" ] && ROADS="$ROADS websockify"

declare -A RT MB CPU
TICK=$(getconf CLK_TCK)
LOAD0=$(cut -d' ' -f1-3 /proc/loadavg)
for size in 64 16384; do
  for r in $(seq 1 "$ROUNDS"); do
    for road in $ROADS; do
      case $road in
        direct) args=(tcp "$ECHO" /) ;;
        relay) args=(ws "$RELAY" /passthrough) ;;
        websockify) args=(ws "$WSF" /) ;;
      esac
      c0=$(cpu)
      read -r rt mb failed < <("$WORK/load" "${args[@]}" "$CONNECTIONS" "$size" "$DURATION")
      c1=$(cpu)
      [ "$failed" = 0 ] || echo "bench: $road $size: $failed connections failed" >&2
      RT[$road$size]+="$rt "
      MB[$road$size]+="$mb "
      # The module's CPU per round trip (microseconds), for the relay only.
      if [ "$road" = relay ]; then
        CPU[$size]+="$(awk -v c="$((c1 - c0))" -v t="$TICK" -v n="$rt" -v d="$DURATION" 'BEGIN {printf "%.2f", c / t * 1e6 / (n * d)}') "
      fi
    done
  done
done

spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {printf "%s..%s", v[1], v[NR]}'; }
echo "machine: $(nproc) cores, load $LOAD0 at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end; $CONNECTIONS connections, $ROUNDS x ${DURATION}s per road"
for size in 64 16384; do
  base=$(echo "${RT[direct$size]}" | median)
  for road in $ROADS; do
    rt=$(echo "${RT[$road$size]}" | median)
    mb=$(echo "${MB[$road$size]}" | median)
    line=$(printf "%6s B %-10s %9.0f round trips/s (%s)  %8.1f MB/s  %5.1f%% of direct" "$size" "$road" "$rt" \
      "$(echo "${RT[$road$size]}" | spread)" "$mb" "$(awk -v a="$rt" -v b="$base" 'BEGIN {print 100 * a / b}')")
    [ "$road" = relay ] && line="$line  relay CPU $(echo "${CPU[$size]}" | median) us/round trip"
    echo "$line"
  done
done
