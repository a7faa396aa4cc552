#!/usr/bin/env bash
# Instructions per request of the whole host (user space, callgrind) for one
# static file over one keep-alive connection: the counters are zeroed after a
# warm-up, BENCH_REQUESTS requests are made, and the counted instructions are
# divided by their number. Prints the total and the functions that cost most.
#
#   BENCH_REQUESTS   requests counted (default 2000)
#   BENCH_FILE       1k.txt (default), 100k.txt or app.js (a 2 KB script, gzip asked)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
requests="${BENCH_REQUESTS:-2000}"
file="${BENCH_FILE:-1k.txt}"

bash tools/setup.sh valgrind
host="$root/build/release/host/tessaro-host"
[ -x "$host" ] || { echo "callgrind: $host is not built (build/release, target tessaro-host)" >&2; exit 1; }
. "$root/bench/common.sh"

tmp="$(mktemp -d /tmp/tessaro-callgrind.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

mkdir -p "$tmp/www" "$tmp/host"
head -c 768 /dev/urandom | base64 -w 0 >"$tmp/www/1k.txt"
head -c 76800 /dev/urandom | base64 -w 0 >"$tmp/www/100k.txt"
python3 -c 'import sys; sys.stdout.write("".join("function f%d(a, b) { return a + b * %d; } // padding text\n" % (i, i) for i in range(40))[:2048])' >"$tmp/www/app.js"
port="$(free_port)"
printf '[TESSARO]\nPort=%s\nroot_dir=%s/tessaro/\n' "$port" "$tmp" >"$tmp/host/tessaro.ini"
valgrind --tool=callgrind --callgrind-out-file="$tmp/cg.out" --dump-instr=no \
  "$host" --config "$tmp/host/tessaro.ini" >"$tmp/host/out.log" 2>&1 &
pid=$!
for _ in $(seq 1 600); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { cat "$tmp/host/out.log" >&2; exit 1; }
  sleep 0.1
done
# The host serves only a web root named tessaro/, emptied for its front-end at start.
cp "$tmp/www/"* "$tmp/tessaro/"

client() {  # count
  python3 - "$port" "$file" "$1" <<'PY'
import socket, sys
port, name, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port))
req = ("GET /%s HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n" % name).encode()
buf = b""
for _ in range(count):
    s.sendall(req)
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, buf = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"):
        sys.exit("callgrind: answer " + head.split(b"\r\n")[0].decode())
    length = int([l.split(b":")[1] for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0])
    while len(buf) < length:
        buf += s.recv(65536)
    buf = buf[length:]
PY
}
client 200
callgrind_control -z "$pid" >/dev/null
client "$requests"
callgrind_control -d "$pid" >/dev/null
sleep 1
dump="$tmp/cg.out.1"
[ -s "$dump" ] || dump="$(ls -t "$tmp"/cg.out.* | head -1)"
total="$(awk '/^(summary|totals):/ { print $2; exit }' "$dump")"
echo "file $file, $requests requests: $total instructions, $((total / requests)) per request"
# The functions by their own instructions (head may close the pipe early).
if [ -z "${BENCH_QUIET:-}" ]; then
  callgrind_annotate --threshold=100 --inclusive=no "$dump" 2>/dev/null | sed -n '/file:function/,$p' | head -40 || true
fi
cp "$dump" "${BENCH_KEEP:-/dev/null}" 2>/dev/null || true
