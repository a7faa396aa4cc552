#!/usr/bin/env bash
# Sets up the machine, builds the module and runs the gateway: the host with
# tessaro.so on "Port" of the configuration (8080 by default), and the
# application-server stand-in when it is built.
#
#   TESSARO_CONFIG   configuration file (default: build/release/host/tessaro-host.ini,
#                    made with the defaults when missing)
#   APPSERVER_PORT   port of the application server (default 5025)
#
# The host's lines pass through, followed by the address to open once it
# serves.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash tools/setup.sh
# The test command's build folder and configuration: after either, the other
# has nothing to rebuild. Only what the gateway runs is built here: the module
# (with its embedded front-end), the host and the stand-in.
source tools/release_config.sh
cmake -S . -B build/release -G Ninja "${release_cfg[@]}" >/dev/null
cmake --build build/release -j "$(nproc)" --target "${run_targets[@]}"
host=build/release/host/tessaro-host
config="${TESSARO_CONFIG:-$root/build/release/host/tessaro-host.ini}"
if [ ! -f "$config" ]; then
  printf '[TESSARO]\nPort=8080\n' >"$config"
fi
appserver_port="${APPSERVER_PORT:-5025}"
standin_idle_limit=86400
appserver=build/release/appserver/tessaro-appserver
if [ -x "$appserver" ]; then
  # A session of its own: Ctrl+C signals the terminal's whole foreground
  # group, and the stand-in must outlive the host, whose open programs it
  # still serves while the host stops them. The clean-up below ends it.
  # A page left open keeps its program for a day: the stand-in alone drops a
  # client silent for a minute.
  setsid "$appserver" --port "$appserver_port" --idle-limit "$standin_idle_limit" &
  appserver_pid=$!
  trap 'kill "$appserver_pid" 2>/dev/null || true' EXIT
fi
# Passes the host's lines on and, once it serves, the address to open: on
# its own port (the configured one, or the one the system chose), https when
# the module said it set TLS up. Ctrl+C does not end it: the host's last
# lines still come through.
announce() {
  trap '' INT
  local line scheme=http
  while IFS= read -r line; do
    printf '%s\n' "$line"
    case "$line" in
      *"Server using SSL Method"*) scheme=https ;;
    esac
    if [[ $line =~ ^tessaro-host:\ serving\ on\ port\ ([0-9]+) ]]; then
      printf 'tessaro: open %s://localhost:%s/ in a browser; Ctrl+C stops\n' "$scheme" "${BASH_REMATCH[1]}"
    fi
  done
}
lines="$(mktemp -d)/host-lines"
mkfifo "$lines"
announce <"$lines" &
announce_pid=$!
# The host runs in the folder that holds its web root ("tessaro/" beside it
# unless the configuration's root_dir says otherwise): the front-end is
# unpacked there and served from there.
"$host" --config "$config" --appserver-port "$appserver_port" "$@" >"$lines" &
host_pid=$!
# Ctrl+C in the terminal signals its foreground group: this script, the host
# and the line reader above, not the stand-in in its session of its own. The
# host, though started in the background of a script and so ignoring SIGINT,
# keeps it blocked and takes it with sigwait, so it begins to stop at once;
# the trap below sends it SIGTERM as well (a SIGINT or SIGTERM to this script
# alone reaches the host only this way), waits until the host has ended, then
# ends the stand-in. The terminal's hang-up kills the host at once (it does
# not take SIGHUP); the trap then ends the stand-in.
stop() {
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  # The host's last lines still pass through before the command ends. Polled,
  # not waited for: a wait in a trap may miss the end of a child that died of
  # the same hang-up and never return.
  for _ in {1..50}; do
    kill -0 "$announce_pid" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "$(dirname "$lines")"
  if [ -n "${appserver_pid:-}" ]; then
    kill "$appserver_pid" 2>/dev/null || true
    wait "$appserver_pid" 2>/dev/null || true
  fi
}
trap stop EXIT INT TERM HUP
wait "$host_pid"
