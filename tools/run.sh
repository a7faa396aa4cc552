#!/usr/bin/env bash
# Sets up the machine, builds the module and runs the gateway: the host with
# tessaro.so on "Port" of the configuration (8080 by default), and the
# application-server stand-in when it is built.
#
#   TESSARO_CONFIG   configuration file (default: build/release/host/tessaro-host.ini,
#                    made with the defaults when missing)
#   APPSERVER_PORT   port of the application server (default 5025)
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
appserver=build/release/appserver/tessaro-appserver
if [ -x "$appserver" ]; then
  # A session of its own: Ctrl+C signals the terminal's whole foreground
  # group, and the stand-in must outlive the host, whose open programs it
  # still serves while the host stops them. The clean-up below ends it.
  setsid "$appserver" --port "$appserver_port" &
  appserver_pid=$!
  trap 'kill "$appserver_pid" 2>/dev/null || true' EXIT
fi
# The host runs in the folder that holds its web root ("tessaro/" beside it
# unless the configuration's root_dir says otherwise): the front-end is
# unpacked there and served from there.
"$host" --config "$config" --appserver-port "$appserver_port" "$@" &
host_pid=$!
# Whichever way the stop comes (Ctrl+C reaches the host too), the host stops
# first, then the stand-in.
stop() {
  kill -TERM "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
  if [ -n "${appserver_pid:-}" ]; then
    kill "$appserver_pid" 2>/dev/null || true
    wait "$appserver_pid" 2>/dev/null || true
  fi
}
trap stop EXIT INT TERM HUP
wait "$host_pid"
