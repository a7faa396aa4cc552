#!/usr/bin/env bash
# Honest slow readers of WebSockets that the idle rule ends, side by side for
# the builds given: each case is one run of bench/closing/slow.py with every
# build at once (each its own host), --jobs cases at a time (6; the readers
# sleep most of the time). Each dimension goes through its values with the
# others at their middle (not every combination): paces of 0.5, 1, 2, 4, 8
# and 16 KiB a second; receive buffers of 4, 32 and 128 KiB; 64 KB, 254 KB
# and 1 MB queued (500, 2,000 and 8,000 pongs); IdleTimeout 6 and 30; plain
# and TLS; the middle: "/ws", plain, 4 KiB a second (2 KiB every 0.5 s),
# 32 KiB, 254 KB, IdleTimeout 6. Then the cases beside them: 4 KiB and
# 64 KB (plain and TLS); 1 KiB a second behind 4 KiB and behind 128 KiB;
# readers that read nothing (/ws and the relay, plain and TLS); the relay
# road at the middle (plain and TLS). Two readers a case and build. The
# logs are kept in a folder under /tmp (printed first); at the end a table
# of the cases (a column per build; a reader that got less than all is
# bold) and one of the window's steps each reader's kernel saw.
#
#   bench/closing/slow_sweep.sh [--jobs N] [--only 05,06,...] BUILD_DIR [BUILD_DIR ...]
#
# --only runs the cases of those numbers (the table's order) alone.
#
# The figures are observed, never asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
jobs=6 only=
while [ $# -ge 2 ]; do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    --only) only=,$2,; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--jobs N] [--only 05,06,...] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
log=$(mktemp -d /tmp/slow-sweep.XXXXXX)
echo "logs in $log; load: $(cut -d' ' -f1-3 /proc/loadavg); $jobs cases at a time"
began=$(date +%s)

# number | name | slow.py options beyond the middle (the table keeps the
# numbers' order; the cases start the longest first)
cases=(
  "01|pace 0.5 KiB/s|--pace 0.5"
  "02|pace 1 KiB/s|--pace 1"
  "10|queued 1 MB|--queued 1016000"
  "15|1 KiB/s behind 4 KiB|--pace 1 --rcvbuf 4096"
  "16|1 KiB/s behind 128 KiB|--pace 1 --rcvbuf 131072"
  "03|pace 2 KiB/s|--pace 2"
  "11|IdleTimeout 30|--idle-timeout 30"
  "17|reads nothing, ws plain|--pace 0"
  "18|reads nothing, ws TLS|--pace 0 --tls"
  "19|reads nothing, relay plain|--pace 0 --road relay"
  "20|reads nothing, relay TLS|--pace 0 --road relay --tls"
  "04|middle (pace 4 KiB/s)|"
  "07|rcvbuf 4 KiB|--rcvbuf 4096"
  "08|rcvbuf 128 KiB|--rcvbuf 131072"
  "12|TLS|--tls"
  "21|relay, middle, plain|--road relay"
  "22|relay, middle, TLS|--road relay --tls"
  "05|pace 8 KiB/s|--pace 8"
  "06|pace 16 KiB/s|--pace 16"
  "09|queued 64 KB|--queued 63500"
  "13|4 KiB behind, 64 KB queued, plain|--rcvbuf 4096 --queued 63500"
  "14|4 KiB behind, 64 KB queued, TLS|--rcvbuf 4096 --queued 63500 --tls"
)

# Each case's builds on addresses of their own (127.NET.x.y, NET from
# --net on, one a build), apart from those of the cases beside it.
step=$#
for c in "${cases[@]}"; do
  IFS='|' read -r n name opts <<< "$c"
  [ -z "$only" ] || [[ $only == *",$n,"* ]] || continue
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  echo "--- $n: $name (started at $(( $(date +%s) - began )) s, load $(cut -d' ' -f1 /proc/loadavg))"
  # shellcheck disable=SC2086
  ( nice -n 10 python3 "$here/slow.py" "$@" $opts --net $(( 10 + step * (10#$n % (240 / step)) )) --label "$name" \
      --summary > "$log/$n.txt" 2>&1
    grep -E "^(=== /|took)" "$log/$n.txt" | sed "s|^|    $n: |" ) &
done
wait

echo
echo "=== slow readers: got of all, the close frame, how and when (s from the reader's last write)" \
  "each stream ended; $(( $(date +%s) - began )) s in all, load $(cut -d' ' -f1-3 /proc/loadavg)"
first=$(ls "$log"/*.txt | sort | head -1)
grep -A1 "^| case |" "$first"
for f in $(ls "$log"/*.txt | sort); do
  row=$(grep -A2 "^| case |" "$f" | sed -n 3p)
  echo "${row:-| $(basename "$f" .txt): failed (see $f) |}"
done
echo
echo "=== the window's steps each reader's kernel saw (a second after its first ping on):" \
  "median step [least-most], every (median), steps"
echo "| case | rcvbuf KiB | pace KiB/s | TLS |$(printf ' %s |' "$@")"
echo "|$(printf -- '---|%.0s' $(seq $((4 + $#))))"
for f in $(ls "$log"/*.txt | sort); do
  grep -A1 "^=== steps" "$f" | sed -n 2p
done
echo "logs in $log"
