#!/usr/bin/env bash
# Clients beside a crowd of slow downloads that fills the host's lingering
# table, side by side for the builds given: bench/closing/downloads.py's
# three tables one after another (each alone on the machine: the crowds of
# the larger two hold thousands of sockets): 256 places (a descriptor limit
# of 1,024), 1,024 (4,096; its builds one after another) and 4,096 (the
# shell's limit). In each, a wave every 5 s of a Connection: close client
# that sends nothing after, one that sends a GET every 50 ms, a pipelining
# client behind a missing file and an idle-ended WebSocket reader that pings
# after its end, each from an address of its own. --runs runs of each
# table (1), --waves waves a run (12). A run of the 256 table takes some
# 2 minutes, of the 1,024 table some 6 (its builds in turn), of the 4,096
# table some 2.5. The logs are kept in a folder under /tmp (printed first);
# at the end a table each, a column per build, with the load at each run's
# start and the time it took.
#
#   bench/closing/downloads_sweep.sh [--runs N] [--waves N] [--tables 256,1024,4096] BUILD_DIR [BUILD_DIR ...]
#
# The figures are observed, never asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
runs=1 waves=12 tables=256,1024,4096
while [ $# -ge 2 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --waves) waves=$2; shift 2 ;;
    --tables) tables=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--runs N] [--waves N] [--tables 256,1024,4096] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
log=$(mktemp -d /tmp/downloads-sweep.XXXXXX)
echo "logs in $log; load: $(cut -d' ' -f1-3 /proc/loadavg); descriptor limit of this shell: $(ulimit -Hn)"
began=$(date +%s)
for t in ${tables//,/ }; do
  echo "--- table $t (started at $(( $(date +%s) - began )) s, load $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$here/downloads.py" "$@" --table "$t" --runs "$runs" --waves "$waves" --summary > "$log/$t.txt" 2>&1
  grep -E "^(=== run|took)" "$log/$t.txt" | cut -c1-400 | sed "s|^|    $t: |"
done
echo
echo "=== $(( $(date +%s) - began )) s in all, load $(cut -d' ' -f1-3 /proc/loadavg): the clients whole of each" \
  "kind (the others: how they ended, at how many KiB; the readers: pongs of 300), the crowd's downloads, the" \
  "host's lingering sockets (peak of the table, seconds full, at the waves' starts) and what the kernel alone" \
  "holds of its port once the clients are done (its peak)"
for t in ${tables//,/ }; do
  echo
  sed -n '/^=== summary/,$p' "$log/$t.txt" | tail -n +2 | grep . || echo "table $t: failed (see $log/$t.txt)"
done
echo "logs in $log"
