#!/usr/bin/env bash
# Clients that read slowly and send after the answer that ends their
# connection, side by side for the builds given: bench/closing/answers.py's
# four rows (Connection: close and nothing after; a GET every 50 ms; one GET
# 3 s later; a pipelining client whose missing file ends it) at 800, 160,
# 40 and 20 KiB a second, plain and TLS, 4 clients a row and build; and
# bench/closing/slow.py's WebSocket readers that the idle rule ends and that
# send late: 4 KiB a second through a 4 KiB buffer, 500 pings, one more ping
# 10 s after them; 1 KiB a second (1 KiB every second) through 8 KiB, 500
# pings, a ping, a text message or their own close frame 5 s after their
# idle end (IdleTimeout 6); plain and TLS, 2 readers a case. The loopback's
# segments are 64 KiB, so that a slow client's window opens in such steps
# (at 20 KiB a second, one every 3 s): the rows at 20 and 160 KiB a second
# come again with the clients' segments of 1,460 bytes (an Ethernet's).
# Each case is one run with every build at once (each its own host), --jobs
# cases at a time (4). The logs are kept in a folder under /tmp (printed first); at
# the end the two tables, a column per build.
#
#   bench/closing/answers_sweep.sh [--jobs N] BUILD_DIR [BUILD_DIR ...]
#
# The figures are observed, never asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
jobs=4
if [ "${1:-}" = --jobs ]; then jobs=$2; shift 2; fi
[ $# -ge 1 ] || { echo "usage: $0 [--jobs N] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
log=$(mktemp -d /tmp/answers-sweep.XXXXXX)
echo "logs in $log; load: $(cut -d' ' -f1-3 /proc/loadavg); $jobs cases at a time"
began=$(date +%s)

# number | probe | options (the longest first; the tables keep the numbers' order)
cases=(
  "a07|answers|--rate 20"
  "a08|answers|--rate 20 --tls"
  "a09|answers|--rate 20 --mss 1460"
  "a10|answers|--rate 20 --mss 1460 --tls"
  "w3|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late ping --late-after 11"
  "w4|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late ping --late-after 11 --tls"
  "w5|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late text --late-after 11"
  "w6|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late text --late-after 11 --tls"
  "w7|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late close --late-after 11"
  "w8|slow|--pace 1 --tick 1 --rcvbuf 8192 --pings 500 --late close --late-after 11 --tls"
  "a05|answers|--rate 40"
  "a06|answers|--rate 40 --tls"
  "w1|slow|--pace 4 --rcvbuf 4096 --pings 500 --late ping --late-after 10"
  "w2|slow|--pace 4 --rcvbuf 4096 --pings 500 --late ping --late-after 10 --tls"
  "a03|answers|--rate 160"
  "a04|answers|--rate 160 --tls"
  "a11|answers|--rate 160 --mss 1460"
  "a12|answers|--rate 160 --mss 1460 --tls"
  "a01|answers|--rate 800"
  "a02|answers|--rate 800 --tls"
)

# The readers' builds on loopback addresses of their own (127.NET.x.y),
# apart from those of the cases beside them.
k=0
for c in "${cases[@]}"; do
  IFS='|' read -r n probe opts <<< "$c"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  echo "--- $n: $probe $opts (started at $(( $(date +%s) - began )) s, load $(cut -d' ' -f1 /proc/loadavg))"
  net=()
  [ "$probe" = slow ] && net=(--net $(( 10 + k * $# )))
  k=$((k + 1))
  # shellcheck disable=SC2086
  ( python3 "$here/$probe.py" "$@" $opts "${net[@]}" --summary > "$log/$n.txt" 2>&1
    grep -E "^(===|took)" "$log/$n.txt" | grep -vE "^=== (summary|beside|steps)$" | cut -c1-300 \
      | sed "s|^|    $n: |" ) &
done
wait

echo
echo "=== answers: clients whole of 4 (the others: how they ended, at how many KiB), the host's lingering" \
  "sockets' peak, what the kernel alone holds once they are done; $(( $(date +%s) - began )) s in all," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "| KiB/s | scheme | row |$(printf ' %s |' "$@")"
echo "|$(printf -- '---|%.0s' $(seq $((3 + $#))))"
for f in "$log"/a*.txt; do
  rows=$(sed -n '/^=== summary/,$p' "$f" | grep "^| [0-9]")
  echo "${rows:-| $(basename "$f" .txt): failed (see $f) |}"
done
echo
echo "=== WebSocket readers that send late: pongs got of those sent, the close frame, how and when (s from" \
  "the reader's pings) each stream ended, how its late frame went; what the kernel alone holds at the end"
first=$(printf "%s\n" "$log"/w*.txt | head -1)
grep -A1 "^| case |" "$first"
for f in "$log"/w*.txt; do
  row=$(grep -A2 "^| case |" "$f" | sed -n 3p)
  echo "${row:-| $(basename "$f" .txt): failed (see $f) |}"
done
echo "logs in $log"
