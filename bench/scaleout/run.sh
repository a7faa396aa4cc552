#!/usr/bin/env bash
# Two gateway hosts, each with its own application-server stand-in, behind
# HAProxy with session affinity (the configuration of docs/scale-out.md), in
# both browser link modes. Scripted browsers (browser.py) check: the browsers
# are spread over the hosts, every session runs the stand-in's dialog, a
# reconnect with the known session id resumes on its own host (81), and a
# killed host leaves the other host's sessions working while new pages go to
# the living one. Then "balance source" (affinity by address) runs the same
# checks without the kill, and plain round robin, which has no affinity,
# shows what it loses (printed, not a failure).
#
#   bench/scaleout/run.sh [build dir]     (default: build/release, built here)
#   SCALEOUT_BROWSERS   browsers per run (default 2)
#
# Installs haproxy from Debian when it is missing. Exits non-zero when a
# check fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
cd "$root"
source bench/common.sh

build="${1:-}"
if [ -z "$build" ]; then
  bash tools/setup.sh
  source tools/release_config.sh
  cmake -S . -B build/release -G Ninja "${release_cfg[@]}" >/dev/null
  cmake --build build/release -j 4 --target tessaro_module tessaro-host tessaro-appserver >/dev/null
  build=build/release
fi
command -v haproxy >/dev/null || bash tools/setup.sh haproxy
haproxy -v | head -1
browsers="${SCALEOUT_BROWSERS:-2}"

tmp="$(mktemp -d /tmp/tessaro-scaleout-XXXXXX)"
pids=()
stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
trap 'stop_all; rm -rf "$tmp"' EXIT

# Waits for a line matching <regex> in <file> and prints its last number.
number_in() {  # file regex
  for _ in $(seq 1 100); do
    if grep -Eq "$2" "$1" 2>/dev/null; then grep -Eo "$2" "$1" | head -1 | grep -Eo '[0-9]+$'; return 0; fi
    sleep 0.1
  done
  echo "scaleout: nothing like '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# Host N in link mode <disable>: its own stand-in, web root and port.
start_host() {  # n disable
  local n="$1" dir="$tmp/h$1"
  mkdir -p "$dir"
  "$build/appserver/tessaro-appserver" --port 0 >"$dir/appserver.log" 2>&1 &
  pids+=($!)
  local app_port
  app_port="$(number_in "$dir/appserver.log" 'listening on 127\.0\.0\.1:[0-9]+')"
  printf '[TESSARO]\nPort=-1\nroot_dir=%s/tessaro/\nDisableWebSocket=%s\n' "$dir" "$2" >"$dir/host.ini"
  "$build/host/tessaro-host" --config "$dir/host.ini" --appserver-port "$app_port" >"$dir/host.log" 2>&1 &
  host_pid[$n]=$!
  pids+=($!)
  host_port[$n]="$(number_in "$dir/host.log" 'serving on port [0-9]+')"
}

# HAProxy in front of both hosts; <balance> is "cookie", "source" or "roundrobin".
start_haproxy() {  # balance
  lb_port="$(free_port)"
  local algorithm=roundrobin affinity=""
  case "$1" in
    cookie) affinity="    cookie SRV insert indirect nocache" ;;
    source) algorithm=source ;;
  esac
  {
    cat <<EOF
global
    maxconn 4096
defaults
    mode http
    timeout connect 5s
    timeout client 300s
    timeout server 300s
    timeout tunnel 1h
    option redispatch
    retries 2
    retry-on conn-failure empty-response response-timeout
frontend gateway
    bind 127.0.0.1:$lb_port
    default_backend hosts
backend hosts
    balance $algorithm
$affinity
    option httpchk GET /settings.json
    http-check expect status 200
EOF
    for n in 1 2; do
      printf '    server h%s 127.0.0.1:%s check inter 1s fall 2 rise 2%s\n' "$n" "${host_port[$n]}" \
        "$([ "$1" = cookie ] && echo " cookie h$n")"
    done
  } >"$tmp/haproxy.cfg"
  haproxy -f "$tmp/haproxy.cfg" -db >"$tmp/haproxy.log" 2>&1 &
  pids+=($!)
  wait_port "$lb_port" "${pids[-1]}" || { cat "$tmp/haproxy.log" >&2; return 1; }
  # Both hosts pass their first health checks before any browser comes.
  sleep 2.5
}

# What each stand-in was told: the browsers' answers to its message box.
replies() { for n in 1 2; do printf 'h%s %s  ' "$n" "$(grep -c 'reply 0x' "$tmp/h$n/appserver.log" || true)"; done; }

status=0
run() {  # label balance mode check ("affinity", "affinity+kill" or "loss")
  local label="$1" balance="$2" mode="$3" check="$4"
  local disable=0
  [ "$mode" = json ] && disable=1
  start_host 1 "$disable"
  start_host 2 "$disable"
  start_haproxy "$balance"
  echo "=== $label: balance $balance, DisableWebSocket=$disable ($mode), $browsers browsers"
  local args=(--port "$lb_port" --mode "$mode" --browsers "$browsers")
  case "$check" in
    affinity+kill) args+=(--spread --kill "h1=${host_pid[1]}" "h2=${host_pid[2]}") ;;
    loss) args+=(--expect-loss) ;;
  esac
  local rc=0
  python3 bench/scaleout/browser.py "${args[@]}" | tee "$tmp/browsers.log" || rc=$?
  echo "  answers that reached each stand-in: $(replies)"
  # With the cookie each browser knows its host: every answer it sent must
  # have reached that host's stand-in, and no other.
  if [ "$balance" = cookie ]; then
    local sent
    sent="$(sed -n 's/^  answers sent per host: //p' "$tmp/browsers.log")"
    for n in 1 2; do
      local want got
      want="$(grep -Eo "h$n=[0-9]+" <<<"$sent" | cut -d= -f2)"
      got="$(grep -c 'reply 0x' "$tmp/h$n/appserver.log" || true)"
      if [ "${want:-0}" = "$got" ]; then
        echo "  ok   h$n's stand-in got the $got answers of h$n's browsers"
      else
        echo "  FAIL h$n's stand-in got $got answers, its browsers sent ${want:-0}"
        rc=1
      fi
    done
  fi
  stop_all
  if [ "$check" = loss ]; then
    [ $rc -eq 0 ] && echo "  without affinity sessions are lost, as expected" || echo "  note: nothing was lost this time"
    return 0
  fi
  return $rc
}

declare -A host_pid host_port
for mode in ws json; do
  run "cookie affinity" cookie "$mode" affinity+kill || status=1
done
for mode in ws json; do
  run "address affinity" source "$mode" affinity || status=1
done
for mode in ws json; do
  run "no affinity" roundrobin "$mode" loss
done
echo "=== scale-out checks $([ $status -eq 0 ] && echo PASSED || echo FAILED)"
exit $status
