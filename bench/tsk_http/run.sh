#!/usr/bin/env bash
# Load comparison on loopback: our HTTP server against nginx serving the same
# files (1 KB and 100 KB), keep-alive, 64 connections, nginx with as many
# worker processes as our server runs engine threads under this load.
# The two are measured in turns, ROUNDS times each, so that a change of load
# on the machine meets both alike; the medians and their ratio are printed.
# Usage: bench/tsk_http/run.sh <build dir configured with -DTESSARO_BENCHMARKS=ON>
#   DURATION     length of one wrk run (default 5s)
#   ROUNDS       runs per server and file (default 5)
#   CONNECTIONS  open connections (default 64)
set -euo pipefail
BUILD=${1:-build/bench}
DURATION=${DURATION:-5s}
ROUNDS=${ROUNDS:-5}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=$(nproc)
if ! build_log=$(cmake --build "$BUILD" --target tsk_http_bench 2>&1); then
  echo "bench: building tsk_http_bench in $BUILD failed:" >&2
  echo "$build_log" >&2
  exit 1
fi
WORK=$(mktemp -d)
OURS=""
NGINX=""
cleanup() {
  [ -n "$OURS" ] && kill "$OURS" 2>/dev/null || true
  [ -n "$NGINX" ] && kill -QUIT "$NGINX" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$WORK/www/1k.txt"
head -c 102400 /dev/urandom | base64 -w 0 | head -c 102400 > "$WORK/www/100k.txt"
# nginx's workers run as another user: they must be able to read the files.
chmod 755 "$WORK" "$WORK/www"
chmod 644 "$WORK/www/"*
. "$(dirname "$0")/../common.sh"
engine_threads() { engine_threads_of "$OURS"; }
rate() { wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }

P1=$(free_port)
P2=$(free_port)
mkfifo "$WORK/hold"
"$BUILD/bench/tsk_http/tsk_http_bench" "$WORK/www" "$P1" < "$WORK/hold" > "$WORK/ours.log" 2>&1 & OURS=$!
exec 3> "$WORK/hold"
wait_port "$P1" "$OURS" || { echo "bench: our server did not start" >&2; cat "$WORK/ours.log" >&2; exit 1; }
# Our engine adds threads under load (8 to 10): warm it up, then give nginx
# as many workers as it runs.
wrk -t "$THREADS" -c "$CONNECTIONS" -d 3s "http://127.0.0.1:$P1/1k.txt" >/dev/null
WORKERS=$(engine_threads)

cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  types { text/plain txt; }
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$P2; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" & NGINX=$!
wait_port "$P2" "$NGINX" || { echo "bench: nginx did not start" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }

# Both must answer with the file itself before they are measured.
for f in 1k.txt 100k.txt; do
  for p in "$P1" "$P2"; do
    if ! curl -s "http://127.0.0.1:$p/$f" | cmp -s - "$WORK/www/$f"; then
      echo "bench: port $p answered another body for $f:" >&2
      curl -s -D - -o /dev/null "http://127.0.0.1:$p/$f" >&2
      exit 1
    fi
  done
done

declare -A runs
for r in $(seq 1 "$ROUNDS"); do
  for f in 1k.txt 100k.txt; do
    runs["$f ours"]+=" $(rate "http://127.0.0.1:$P1/$f")"
    runs["$f nginx"]+=" $(rate "http://127.0.0.1:$P2/$f")"
  done
done

echo "wrk: $THREADS threads, $CONNECTIONS connections, keep-alive, $DURATION per run, $ROUNDS runs each, in turns"
echo "workers: ours $WORKERS engine threads (now $(engine_threads)), nginx $WORKERS worker processes"
for f in 1k.txt 100k.txt; do
  OUR=$(median <<<"${runs["$f ours"]}")
  THEIR=$(median <<<"${runs["$f nginx"]}")
  echo "$f: ours $OUR req/s, nginx $THEIR req/s (medians), ratio $(python3 -c "print(round($OUR/$THEIR, 3))")"
  echo "  runs ours:${runs["$f ours"]}"
  echo "  runs nginx:${runs["$f nginx"]}"
done
exec 3>&-
