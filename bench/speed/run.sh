#!/usr/bin/env bash
# CPU per request and per message of two builds side by side: an earlier one
# (A) against the current tree (B), on the same machine in the same minutes.
#
#   files  the host on TLS 1.2 serves kept (cached) files of 32 KiB to
#          512 KiB to wrk, 16 connections, BENCH_SECONDS a run: the host's
#          CPU time (user and system, all threads) per request;
#   ws     an echo on the framework's WebSocket layer (ws_echo.cpp, every
#          frame read, checked, reassembled and echoed by the layer) with
#          Debian's python3-websockets as the peer, text messages of 1 MiB,
#          4 MiB and 16 MB one after another, each whole in one frame and
#          fragmented in frames of 4 KiB, 64 KiB and 1 MiB (those smaller
#          than the message): the server's CPU time and minor page faults
#          per message.
#
# The servers run on two CPUs, the clients on two others; the builds take
# turns in ABBA order (A B B A A B ...), BENCH_ROUNDS runs each per case.
# Printed per case: the medians of A and B with their spread (lowest-highest),
# and last the ratio B/A of the medians.
#
#   bench/speed/run.sh [A [B]]
#
# A and B: a commit (checked out with git archive under build/speed/ and built
# there with the release flags, once) or a build folder that holds
# host/tessaro-host and bench/speed/speed_ws_echo (a folder without the echo
# skips the ws cases). Default A: 039c8f9 (the build before the memory bounds
# of the file and WebSocket roads); default B: the current tree, built in
# build/speed/tree.
#
#   BENCH_SECONDS  length of each wrk run (default 5)
#   BENCH_ROUNDS   runs per build and case (default 4)
#   BENCH_PARTS    "files ws" (default), or one of them
#   BENCH_SIZES    the files' sizes in KiB (default "32 64 128 256 512")
#   BENCH_WS_SIZES the messages' sizes in bytes (default "1048576 4194304 16000000")
#   BENCH_WS_FRAMES the frames' sizes in bytes, 0 for whole messages
#                  (default "0 4096 65536 1048576")
#   BENCH_CPUS     "server-cpus client-cpus" (default "0-1 2-3")
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

seconds="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-4}"
parts="${BENCH_PARTS:-files ws}"
read -r server_cpus client_cpus <<<"${BENCH_CPUS:-0-1 2-3}"
tick="$(getconf CLK_TCK)"
python_ws=/usr/bin/python3  # Debian's interpreter, where python3-websockets lies

bash tools/setup.sh wrk openssl python3-websockets >/dev/null
. "$root/bench/common.sh"
. "$root/tools/release_config.sh"

# The build folder of a commit or folder ("tree": the current tree).
build_of() {
  local ref="$1" src out sha
  if [ -x "$ref/host/tessaro-host" ] || [ -x "$ref/bench/speed/speed_ws_echo" ]; then
    (cd "$ref" && pwd)
    return
  fi
  if [ "$ref" = tree ]; then
    src="$root"
    out="$root/build/speed/tree"
  else
    sha="$(git rev-parse -q --verify --short=9 "$ref^{commit}")" ||
      { echo "bench: $ref is neither a build folder nor a commit" >&2; exit 1; }
    src="$root/build/speed/src-$sha"
    out="$root/build/speed/$sha"
    if [ ! -f "$src/CMakeLists.txt" ]; then
      mkdir -p "$src"
      git archive "$sha" | tar -x -C "$src"
    fi
    # The echo is this tree's, with the serving loop it includes: the
    # earlier one may have neither.
    rm -rf "$src/bench/speed"
    cp -r "$root/bench/speed" "$src/bench/speed"
    cp "$root/bench/serve_http.h" "$src/bench/serve_http.h"
  fi
  echo "bench: building $ref in $out" >&2
  cmake -S "$src" -B "$out" -G Ninja "${release_cfg[@]}" -DTESSARO_BENCHMARKS=ON >/dev/null
  cmake --build "$out" -j4 --target "${targets[@]}" >/dev/null
  echo "$out"
}

# Only what the parts run is built.
targets=()
[[ " $parts " == *" files "* ]] && targets+=("${run_targets[@]}")
[[ " $parts " == *" ws "* ]] && targets+=(speed_ws_echo)
label_a="${1:-039c8f9}"
label_b="${2:-tree}"
build_a="$(build_of "$label_a")" || exit 1
build_b="$(build_of "$label_b")" || exit 1

tmp="$(mktemp -d /tmp/tessaro-speed.XXXXXX)"
chmod 755 "$tmp"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
sizes_files="${BENCH_SIZES:-32 64 128 256 512}"  # KiB
mkdir -p "$tmp/www"
for k in $sizes_files; do head -c $((k * 1024)) /dev/urandom >"$tmp/www/$k.bin"; done

# CPU ticks (user and system, all threads) and minor faults of a process.
stat_of() { awk '{ print $14 + $15, $10 }' "/proc/$1/stat"; }

declare -A pid_of port_of cpu faults
start_host() {  # name build
  local dir="$tmp/host-$1" port
  port="$(free_port)"
  mkdir -p "$dir"
  printf '[TESSARO]\nPort=%s\nroot_dir=%s/tessaro/\nSSLMethod=TLSv1.2\nSSLCertificate=%s\nSSLKey=%s\n' \
    "$port" "$dir" "$tmp/cert.pem" "$tmp/key.pem" >"$dir/tessaro.ini"
  (cd "$dir" && exec taskset -c "$server_cpus" "$2/host/tessaro-host" --config "$dir/tessaro.ini" --appserver-port 1 \
    >"$dir/out.log" 2>&1) &
  pids+=($!)
  pid_of[$1]=$!
  port_of[$1]=$port
  wait_port "$port" "$!" || { echo "bench: the host of $1 did not start" >&2; cat "$dir/out.log" >&2; exit 1; }
  sleep 0.5  # the front-end is unpacked into the web root first
  cp "$tmp/www/"*.bin "$dir/tessaro/"
}

measure_file() {  # name size-KiB -> "us-per-request"
  local url="https://127.0.0.1:${port_of[$1]}/$2.bin" before after out n
  before="$(stat_of "${pid_of[$1]}")"
  out="$(taskset -c "$client_cpus" wrk -t 2 -c 16 -d "${seconds}s" "$url")"
  after="$(stat_of "${pid_of[$1]}")"
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then echo "bench: errors against $url:" >&2; echo "$out" >&2; fi
  n="$(awk '/ requests in / { print $1 }' <<<"$out")"
  awk -v n="$n" -v t=$((${after% *} - ${before% *})) -v hz="$tick" 'BEGIN { printf "%.1f", (n > 0 ? t * 1e6 / hz / n : 0) }'
}

start_echo() {  # name build
  local port fifo="$tmp/echo-$1.in" hold
  port="$(free_port)"
  mkdir -p "$tmp/echo-$1"
  # The echo serves until its input closes: this script holds it open.
  mkfifo "$fifo"
  exec {hold}<>"$fifo"
  taskset -c "$server_cpus" "$2/bench/speed/speed_ws_echo" "$tmp/echo-$1" "$port" <"$fifo" >"$tmp/echo-$1.log" 2>&1 &
  pids+=($!)
  pid_of[echo-$1]=$!
  port_of[echo-$1]=$port
  wait_port "$port" "$!" || { echo "bench: the echo of $1 did not start" >&2; cat "$tmp/echo-$1.log" >&2; exit 1; }
}

# Messages per run: about 256 MB each way (128 MB in frames of less than
# 64 KiB, which the client takes long to send).
ws_count() {  # size frame
  local total=$((256 << 20))
  [ "$2" -gt 0 ] && [ "$2" -lt 65536 ] && total=$((128 << 20))
  echo $((total / $1 > 4 ? total / $1 : 4))
}
measure_ws() {  # name size-bytes frame-bytes -> "ms-per-message faults-per-message"
  local pid="${pid_of[echo-$1]}" count before after same
  count="$(ws_count "$2" "$3")"
  before="$(stat_of "$pid")"
  same="$(taskset -c "$client_cpus" "$python_ws" "$root/bench/speed/ws_client.py" "${port_of[echo-$1]}" "$2" "$count" "$3")"
  after="$(stat_of "$pid")"
  [ "$same" = "$count" ] || echo "bench: $1 echoed $same of $count messages of $2 bytes (frames $3) whole" >&2
  awk -v n="$count" -v t=$((${after% *} - ${before% *})) -v f=$((${after#* } - ${before#* })) -v hz="$tick" \
    'BEGIN { printf "%.2f %.0f", t * 1e3 / hz / n, f / n }'
}

cases=()
for part in $parts; do
  case "$part" in
    files)
      start_host A "$build_a"
      start_host B "$build_b"
      for k in $sizes_files; do
        for b in A B; do  # warm: the file is read into the cache, the engine grows its threads
          taskset -c "$client_cpus" wrk -t 2 -c 16 -d 1s "https://127.0.0.1:${port_of[$b]}/$k.bin" >/dev/null
        done
        cases+=("files $k")
      done
      ;;
    ws)
      if [ -x "$build_a/bench/speed/speed_ws_echo" ] && [ -x "$build_b/bench/speed/speed_ws_echo" ]; then
        start_echo A "$build_a"
        start_echo B "$build_b"
        for s in ${BENCH_WS_SIZES:-1048576 4194304 16000000}; do
          for f in ${BENCH_WS_FRAMES:-0 4096 65536 1048576}; do
            [ "$f" -lt "$s" ] && cases+=("ws $s $f")
          done
        done
      else
        echo "bench: a build without bench/speed/speed_ws_echo: no ws cases" >&2
      fi
      ;;
  esac
done

for c in "${cases[@]}"; do
  read -r part size frame <<<"$c"
  for r in $(seq 1 "$rounds"); do
    order="A B"
    [ $((r % 2)) -eq 0 ] && order="B A"
    for b in $order; do
      if [ "$part" = files ]; then
        cpu["$c $b"]+=" $(measure_file "$b" "$size")"
      else
        m="$(measure_ws "$b" "$size" "$frame")"
        cpu["$c $b"]+=" ${m% *}"
        faults["$c $b"]+=" ${m#* }"
      fi
    done
  done
done

spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a; else print "-" }'; }
echo
echo "A: $label_a ($build_a)"
echo "B: $label_b ($build_b)"
echo "servers on CPUs $server_cpus, clients on CPUs $client_cpus; $rounds runs each in ABBA order; medians (lowest-highest)"
printf '%-32s %-26s %-26s %-22s %s\n' case "A" "B" "faults/msg A, B" "B/A"
for c in "${cases[@]}"; do
  read -r part size frame <<<"$c"
  a="$(median <<<"${cpu["$c A"]}")"
  b="$(median <<<"${cpu["$c B"]}")"
  if [ "$part" = files ]; then
    name="TLS file ${size} KiB"
    unit="us/req"
    f="-"
  else
    name="ws text $((size / 1000)) kB"
    [ $((size % 1048576)) -eq 0 ] && name="ws text $((size >> 20)) MiB"
    if [ "$frame" -gt 0 ]; then
      name+=" in $((frame >> 10)) KiB"
    else
      name+=" whole"
    fi
    unit="ms/msg"
    f="$(median <<<"${faults["$c A"]}"), $(median <<<"${faults["$c B"]}")"
  fi
  printf '%-32s %-26s %-26s %-22s %s\n' "$name" "$a $unit ($(spread <<<"${cpu["$c A"]}"))" \
    "$b $unit ($(spread <<<"${cpu["$c B"]}"))" "$f" "$(ratio "$a" "$b")"
done
