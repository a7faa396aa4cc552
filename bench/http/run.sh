#!/usr/bin/env bash
# Static files over loopback: our server (the host with tessaro.so) against
# nginx, same files, same number of workers, keep-alive, 64 connections; then
# the same over TLS with one self-signed certificate and one cipher for both,
# and a 2 KB script asked for with gzip (nginx sends a ready .gz file). The
# two are measured in turns, BENCH_ROUNDS times each, so that a change of
# load on the machine meets both alike; the servers run on the first half of
# the CPUs and wrk on the other half. Prints the median requests per second
# and CPU time per request (user and system, all threads) of each with their
# spread (lowest-highest), and the ratios ours/nginx.
#
#   BENCH_SECONDS       length of each wrk run (default 5)
#   BENCH_ROUNDS        runs per server, protocol and file (default 3)
#   BENCH_CONNECTIONS   open connections (default 64)
#   BENCH_WORKERS       nginx worker processes (default: the engine threads
#                       our server runs after a warm-up under this load)
#   BENCH_CIPHER        TLS 1.3 cipher suite of both (default TLS_AES_256_GCM_SHA384, the
#                       first our server prefers)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"

seconds="${BENCH_SECONDS:-5}"
rounds="${BENCH_ROUNDS:-3}"
connections="${BENCH_CONNECTIONS:-64}"
workers="${BENCH_WORKERS:-}"
cipher="${BENCH_CIPHER:-TLS_AES_256_GCM_SHA384}"
cpus="$(nproc)"
half=$((cpus / 2 > 0 ? cpus / 2 : 1))
server_cpus="0-$((half - 1))"
client_cpus="$half-$((cpus - 1))"
[ "$cpus" -gt 1 ] || client_cpus=0
threads="$((cpus - half > 0 ? cpus - half : 1))"
tick="$(getconf CLK_TCK)"

bash tools/setup.sh wrk nginx openssl curl
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$cpus" --target tessaro-host >/dev/null
host="$root/build/release/host/tessaro-host"
[ -x "$host" ] || { echo "bench: $host is not built" >&2; exit 1; }

tmp="$(mktemp -d /tmp/tessaro-http-bench.XXXXXX)"
chmod 755 "$tmp"
host_pid=""
nginx_pid=""
stop_host() {
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null || true
    wait "$host_pid" 2>/dev/null || true
    host_pid=""
  fi
}
cleanup() {
  stop_host
  if [ -n "$nginx_pid" ]; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

. "$root/bench/common.sh"

mkdir -p "$tmp/www" "$tmp/host" "$tmp/nginx/logs"
head -c 768 /dev/urandom | base64 -w 0 >"$tmp/www/1k.txt"
head -c 76800 /dev/urandom | base64 -w 0 >"$tmp/www/100k.txt"
python3 -c 'import sys; sys.stdout.write("".join("function f%d(a, b) { return a + b * %d; } // padding text\n" % (i, i) for i in range(40))[:2048])' >"$tmp/www/app.js"
gzip -9 -k -n "$tmp/www/app.js"
chmod 644 "$tmp/www/"*

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null
chmod 644 "$tmp/key.pem" "$tmp/cert.pem"

port_http="$(free_port)"
port_https="$(free_port)"
nginx_http="$(free_port)"
nginx_https="$(free_port)"

# Our server is held to TLS 1.3 and picks its preferred suite; nginx is held
# to the same protocol and to $cipher; the run stops if the two differ.
start_host() {  # port [tls]
  {
    printf '[TESSARO]\nPort=%s\nroot_dir=%s/tessaro/\n' "$1" "$tmp"
    if [ "${2:-}" = tls ]; then
      printf 'SSLMethod=TLSv1.3\nSSLCertificate=%s\nSSLKey=%s\n' "$tmp/cert.pem" "$tmp/key.pem"
    fi
  } >"$tmp/host/tessaro.ini"
  taskset -c "$server_cpus" "$host" --config "$tmp/host/tessaro.ini" >>"$tmp/host/out.log" 2>&1 &
  host_pid=$!
  wait_port "$1" "$host_pid" || { echo "bench: our server did not start" >&2; cat "$tmp/host/out.log" >&2; exit 1; }
  # The host serves only a web root named tessaro/, emptied for its front-end at start.
  cp -p "$tmp/www/"* "$tmp/tessaro/"
}

# Our engine adds threads under load: warm it up and give nginx as many workers.
engine_threads() { engine_threads_of "$host_pid"; }
start_host "$port_http"
taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d 3s "http://127.0.0.1:$port_http/1k.txt" >/dev/null
[ -n "$workers" ] || workers="$(engine_threads)"

cat >"$tmp/nginx/nginx.conf" <<EOF
worker_processes $workers;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  keepalive_requests 100000000;
  default_type application/octet-stream;
  types { text/plain txt; application/javascript js; }
  gzip_static on;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  ssl_protocols TLSv1.3;
  ssl_conf_command Ciphersuites $cipher;
  ssl_certificate $tmp/cert.pem;
  ssl_certificate_key $tmp/key.pem;
  server {
    listen 127.0.0.1:$nginx_http;
    listen 127.0.0.1:$nginx_https ssl;
    root $tmp/www;
  }
}
EOF
taskset -c "$server_cpus" nginx -p "$tmp/nginx" -e "$tmp/nginx/logs/error.log" -c "$tmp/nginx/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_port "$nginx_http" "$nginx_pid" || { echo "bench: nginx did not start" >&2; cat "$tmp/nginx/logs/error.log" >&2; exit 1; }

# Both must answer 200 with the file itself before they are measured.
check() {  # url file
  local body="$tmp/check.out" code
  code="$(curl -sk --tlsv1.3 --tls13-ciphers "$cipher" -o "$body" -w '%{http_code}' "$1")"
  if [ "$code" != 200 ] || ! cmp -s "$body" "$2"; then
    echo "bench: $1 answered $code or a different body" >&2
    exit 1
  fi
}

# CPU ticks (user and system, all threads) of a process and its children.
ticks() {  # pid...
  local t=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}

measure() {  # url server-pid [header] -> "req/s us-per-request"
  local out before after requests extra=()
  [ -n "${3:-}" ] && extra=(-H "$3")
  before="$(ticks "$2")"
  out="$(taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d "${seconds}s" "${extra[@]}" "$1")"
  after="$(ticks "$2")"
  if grep -q -E 'Non-2xx|Socket errors' <<<"$out"; then
    echo "bench: errors against $1:" >&2
    echo "$out" >&2
  fi
  requests="$(awk '/ requests in / { print $1 }' <<<"$out")"
  awk -v r="$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")" -v n="$requests" -v t=$((after - before)) -v hz="$tick" \
    'BEGIN { printf "%s %.1f\n", r, (n > 0 ? t * 1e6 / hz / n : 0) }'
}

declare -A runs cpu
files_of() { if [ "$1" = http ]; then echo "1k.txt 100k.txt app.js"; else echo "1k.txt 100k.txt"; fi; }
run_set() {  # label scheme our-port nginx-port
  local f r m header
  for f in 1k.txt 100k.txt; do
    check "$2://127.0.0.1:$3/$f" "$tmp/www/$f"
    check "$2://127.0.0.1:$4/$f" "$tmp/www/$f"
  done
  for r in $(seq 1 "$rounds"); do
    for f in $(files_of "$1"); do
      header=""
      [ "$f" = app.js ] && header="Accept-Encoding: gzip, deflate"
      m="$(measure "$2://127.0.0.1:$3/$f" "$host_pid" "$header")"
      runs["$1 $f ours"]+=" ${m% *}"
      cpu["$1 $f ours"]+=" ${m#* }"
      m="$(measure "$2://127.0.0.1:$4/$f" "$nginx_pid" "$header")"
      runs["$1 $f nginx"]+=" ${m% *}"
      cpu["$1 $f nginx"]+=" ${m#* }"
    done
  done
}
spread() { tr ' ' '\n' | grep -v '^$' | sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%s-%s", lo, hi }'; }

run_set http http "$port_http" "$nginx_http"
stop_host
start_host "$port_https" tls
suite() { openssl s_client -connect "127.0.0.1:$1" </dev/null 2>/dev/null | awk '/^New, / { print $NF }'; }
negotiated="$(suite "$port_https")"
if [ "$negotiated" != "$cipher" ] || [ "$(suite "$nginx_https")" != "$cipher" ]; then
  echo "bench: suites differ: ours $negotiated, nginx $(suite "$nginx_https"), wanted $cipher" >&2
  exit 1
fi
run_set https https "$port_https" "$nginx_https"
stop_host

echo
echo "wrk: $threads threads on CPUs $client_cpus, servers on CPUs $server_cpus, $connections connections, keep-alive, ${seconds}s per run, $rounds runs each in turns (medians, lowest-highest)"
echo "workers: ours $workers engine threads after warm-up, nginx $workers worker processes"
echo "TLS: TLSv1.3 $cipher on both"
printf '%-6s %-9s %12s %12s %6s %10s %10s %6s\n' proto file "ours req/s" "nginx req/s" ratio "ours us/r" "nginx us/r" ratio
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
for proto in http https; do
  for f in $(files_of "$proto"); do
    ours="$(median <<<"${runs["$proto $f ours"]}")"
    theirs="$(median <<<"${runs["$proto $f nginx"]}")"
    ours_cpu="$(median <<<"${cpu["$proto $f ours"]}")"
    theirs_cpu="$(median <<<"${cpu["$proto $f nginx"]}")"
    printf '%-6s %-9s %12s %12s %6s %10s %10s %6s\n' "$proto" "$f" "$ours" "$theirs" "$(ratio "$ours" "$theirs")" \
      "$ours_cpu" "$theirs_cpu" "$(ratio "$ours_cpu" "$theirs_cpu")"
    printf '       spread req/s ours %s nginx %s, us/r ours %s nginx %s\n' "$(spread <<<"${runs["$proto $f ours"]}")" \
      "$(spread <<<"${runs["$proto $f nginx"]}")" "$(spread <<<"${cpu["$proto $f ours"]}")" \
      "$(spread <<<"${cpu["$proto $f nginx"]}")"
  done
done
