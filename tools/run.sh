#!/usr/bin/env bash
# Sets up the machine, builds the module and runs the gateway.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash tools/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/host/tessaro-host ]; then
  echo "run: the module and its host are not built yet; the libraries built."
  exit 0
fi
exec build/release/host/tessaro-host "$@"
