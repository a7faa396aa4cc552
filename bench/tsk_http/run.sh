#!/bin/sh
# Load comparison on loopback: our HTTP server against nginx serving the same
# files (1 KB and 100 KB), keep-alive, 64 connections, 8 workers each side.
# Usage: bench/tsk_http/run.sh <build dir configured with -DTESSARO_BENCHMARKS=ON>
set -e
BUILD=${1:-build/bench}
DURATION=${DURATION:-10s}
cmake --build "$BUILD" --target tsk_http_bench >/dev/null
WORK=$(mktemp -d)
trap 'kill $OURS $NGINX 2>/dev/null; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/www" "$WORK/nginx"
head -c 1024 /dev/urandom | base64 -w 0 | head -c 1024 > "$WORK/www/1k.txt"
head -c 102400 /dev/urandom | base64 -w 0 | head -c 102400 > "$WORK/www/100k.txt"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P1=$(free_port); P2=$(free_port)
mkfifo "$WORK/hold"
"$BUILD/bench/tsk_http/tsk_http_bench" "$WORK/www" "$P1" < "$WORK/hold" > "$WORK/ours.log" 2>&1 & OURS=$!
exec 3> "$WORK/hold"
cat > "$WORK/nginx/nginx.conf" <<CONF
worker_processes 8;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$P2; root $WORK/www; }
}
CONF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" & NGINX=$!
sleep 1
rate() { wrk -t 8 -c 64 -d "$DURATION" "$1" | awk '/Requests\/sec/ {print $2}'; }
for f in 1k.txt 100k.txt; do
  OUR=$(rate "http://127.0.0.1:$P1/$f")
  THEIR=$(rate "http://127.0.0.1:$P2/$f")
  echo "$f: ours $OUR req/s, nginx $THEIR req/s, ratio $(python3 -c "print(round($OUR/$THEIR, 3))")"
done
exec 3>&-
