#!/usr/bin/env bash
# Honest slow readers of WebSockets that the idle rule ends, beside crowds
# that fill the host's lingering table and as readers that pause, side by
# side for the builds given: each case is one run of bench/closing/slow.py
# with every build at once (each its own host and addresses), --jobs cases
# at a time (4), but the crowds of 4,200 first, each alone.
#
# Beside a crowd (a*): a host at a descriptor limit of 1,024 (a lingering
# table of 256), IdleTimeout 6; a crowd of 300 WebSockets from 40 addresses
# (7 or 8 each), 2 KiB receive buffers, each sending 40 pings and then
# reading nothing; beside it 4 readers, each from its own address, 4 KiB
# receive buffers, each sending 500 pings 1 s after the crowd's last write
# (their idle end 1 s after the crowd's) and reading 2 KiB every 0.5 s; and
# 2 pipelining clients coming at the crowd's idle end. Each dimension goes
# through its values with the others at that middle: the crowd 260 from 33
# addresses (the least that fills the table with none over its share);
# the readers' idle end 4, 8, 30 and 120 s after the crowd's, and 2 s
# before it (2 KiB a second behind 32 KiB, 1,000 pongs), with and without
# 16 clients from other addresses that the host ends 1 s after the crowd's
# idle end with answers they have not read (a full table makes room for
# them); readers at 2, 4 and 16 KiB a second behind 4 and 32 KiB (2,000
# pongs at 16 KiB a second, so that the idle end leaves some queued), and
# 16 KiB a second behind 64 KiB at 30 s and 120 s; the relay road (128 KiB
# written by its server); TLS; and the shell's descriptor limit: 4,200
# from 66 addresses at a limit of 20,000 (a table of 4,096), IdleTimeout
# 30, readers of 2,000 pongs (plain and TLS; on TLS also 10 s after the
# crowd's: a host on a loaded machine may take seconds to end 4,200 TLS
# WebSockets, and readers 1 s after them may come before the table fills).
# Readers that pause (b*): 2 readers, 4 KiB receive buffers, all their
# pings at once, reading every second but reading nothing for 20 or 50 s
# from 2 s (before their idle end), 6 s (at it) or 10 s (after it) after
# their pings; 768 bytes a second with 200 pings and 1 KiB a second with
# 300; plain and TLS; IdleTimeout 6. Beside those, no reads from 8 to 58 s
# at 768 bytes a second and from 1 to 21 s at 1 KiB a second.
# Beside a crowd that took its buffers' worth (c*): the middle of a*, but
# the crowd from the system's receive buffers (none set), 2,000 pings each:
# each takes what its buffers hold of their pongs and stops, the rest
# queued at the host. Plain, TLS, the relay road (64 KiB written by its
# server; plain and TLS), and the shell's limit as in a19 (4,200 from 66
# addresses, IdleTimeout 30, readers of 2,000 pongs; its builds one after
# another: three hosts at once would hold more than the machine's TCP
# memory allows before it presses, when the kernel ends orphans itself).
# Readers that pause beside it (d*): c01's readers reading nothing for
# 10, 20 and 50 s from 2 s after their pings (across their idle end),
# plain and TLS.
# Long pauses, no crowd (e*): 2 readers at 1 KiB a second (1 KiB every
# second) through 8 KiB receive buffers, 500 pings, reading nothing for 1,
# 2 and 4 minutes from 10 s after their pings; and 512 bytes a second
# through 4 KiB pausing 2 minutes; plain and TLS.
# Each case's limit: the readers' bytes at their pace, IdleTimeout, the
# pause and 30 s from their pings.
#
# The logs are kept in a folder under /tmp (printed first); at the end the
# tables: readers beside a crowd, what was beside them (the lead observed,
# the crowd's sockets and what of them the host or the kernel alone holds at
# the end, the pipelining clients whole), the same two for c*, readers that
# pause (b*, d*, e*; a column per build: its readers, a reader that got
# less than all in bold, its pipelining clients and the sockets of the
# host's port the kernel alone holds at the end), and the window's steps.
#
#   bench/closing/crowd_sweep.sh [--jobs N] [--only a01,b03,...] BUILD_DIR [BUILD_DIR ...]
#
# --only runs the cases of those names (the tables' order) alone.
#
# The figures are observed, never asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
jobs=4 only=
while [ $# -ge 2 ]; do
  case $1 in
    --jobs) jobs=$2; shift 2 ;;
    --only) only=,$2,; shift 2 ;;
    *) break ;;
  esac
done
[ $# -ge 1 ] || { echo "usage: $0 [--jobs N] [--only a01,b03,...] BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
builds=("$@")
log=$(mktemp -d /tmp/crowd-sweep.XXXXXX)
echo "logs in $log; load: $(cut -d' ' -f1-3 /proc/loadavg); $jobs cases at a time"
began=$(date +%s)

crowd="--crowd 300 --crowd-addresses 40 --nofile 1024 --readers 4 --rcvbuf 4096 --pings 500 --pace 4 --lead 1"
crowd+=" --clients 2 --margin 30"
before="--lead -2 --pace 2 --rcvbuf 32768 --pings 1000"
whole="--crowd 4200 --crowd-addresses 66 --nofile 20000 --idle-timeout 30 --pings 2000"
pause="--readers 2 --rcvbuf 4096 --tick 1 --margin 30"
took="$crowd --crowd-rcvbuf 0 --crowd-pings 2000"
long="--readers 2 --rcvbuf 8192 --tick 1 --margin 30 --pace 1 --pings 500"

# name | slow.py options beyond the middle of its kind (the tables keep the
# names' order). The crowds of 4,200 run first, each alone: beside other
# cases a host takes longer to end thousands at once, and its table may
# never fill; then the others, the longest first.
alone=(
  "a19|shell's limit: 4,200 from 66, plain|$crowd $whole"
  "a20|shell's limit: 4,200 from 66, TLS|$crowd $whole --tls"
  "a21|shell's limit, TLS, 10 s after the crowd's|$crowd $whole --tls --lead 10"
  "c05|took its buffers' worth: shell's limit, 4,200 from 66, plain|$took $whole --serial"
)
cases=(
  "e03|1 KiB/s through 8 KiB, no reads 10-250 s|$long --pause 10:250"
  "e06|1 KiB/s through 8 KiB, no reads 10-250 s, TLS|$long --pause 10:250 --tls"
  "e02|1 KiB/s through 8 KiB, no reads 10-130 s|$long --pause 10:130"
  "e05|1 KiB/s through 8 KiB, no reads 10-130 s, TLS|$long --pause 10:130 --tls"
  "e07|512 B/s through 4 KiB, no reads 10-130 s|$long --pace 0.5 --rcvbuf 4096 --pause 10:130"
  "e08|512 B/s through 4 KiB, no reads 10-130 s, TLS|$long --pace 0.5 --rcvbuf 4096 --pause 10:130 --tls"
  "e01|1 KiB/s through 8 KiB, no reads 10-70 s|$long --pause 10:70"
  "e04|1 KiB/s through 8 KiB, no reads 10-70 s, TLS|$long --pause 10:70 --tls"
  "d03|beside it, no reads 2-52 s (across the idle end)|$took --pause 2:52"
  "d06|beside it, no reads 2-52 s, TLS|$took --pause 2:52 --tls"
  "d02|beside it, no reads 2-22 s|$took --pause 2:22"
  "d05|beside it, no reads 2-22 s, TLS|$took --pause 2:22 --tls"
  "d01|beside it, no reads 2-12 s|$took --pause 2:12"
  "d04|beside it, no reads 2-12 s, TLS|$took --pause 2:12 --tls"
  "c01|took its buffers' worth, plain|$took"
  "c02|took its buffers' worth, TLS|$took --tls"
  "c03|took its buffers' worth, relay, plain|$took --road relay --pings 0 --queued 65536"
  "c04|took its buffers' worth, relay, TLS|$took --road relay --pings 0 --queued 65536 --tls"
  "a06|readers' idle end 120 s after the crowd's|$crowd --lead 120"
  "a15|16 KiB/s behind 64 KiB, 120 s after|$crowd --lead 120 --pace 16 --rcvbuf 65536 --pings 2000"
  "b05|768 B/s, no reads 10-60 s (after the idle end)|$pause --pace 0.75 --pings 200 --pause 10:60"
  "b11|1 KiB/s, no reads 10-60 s (after the idle end)|$pause --pace 1 --pings 300 --pause 10:60"
  "b17|768 B/s, no reads 10-60 s, TLS|$pause --pace 0.75 --pings 200 --pause 10:60 --tls"
  "b23|1 KiB/s, no reads 10-60 s, TLS|$pause --pace 1 --pings 300 --pause 10:60 --tls"
  "b03|768 B/s, no reads 6-56 s (at the idle end)|$pause --pace 0.75 --pings 200 --pause 6:56"
  "b09|1 KiB/s, no reads 6-56 s (at the idle end)|$pause --pace 1 --pings 300 --pause 6:56"
  "b15|768 B/s, no reads 6-56 s, TLS|$pause --pace 0.75 --pings 200 --pause 6:56 --tls"
  "b21|1 KiB/s, no reads 6-56 s, TLS|$pause --pace 1 --pings 300 --pause 6:56 --tls"
  "b25|768 B/s, no reads 8-58 s|$pause --pace 0.75 --pings 200 --pause 8:58"
  "b01|768 B/s, no reads 2-52 s (before the idle end)|$pause --pace 0.75 --pings 200 --pause 2:52"
  "b07|1 KiB/s, no reads 2-52 s (before the idle end)|$pause --pace 1 --pings 300 --pause 2:52"
  "b13|768 B/s, no reads 2-52 s, TLS|$pause --pace 0.75 --pings 200 --pause 2:52 --tls"
  "b19|1 KiB/s, no reads 2-52 s, TLS|$pause --pace 1 --pings 300 --pause 2:52 --tls"
  "a07|2 s before the crowd's, closers after it|$crowd $before --closers 16"
  "a08|2 s before the crowd's, no closers|$crowd $before"
  "a14|16 KiB/s behind 64 KiB, 30 s after|$crowd --lead 30 --pace 16 --rcvbuf 65536 --pings 2000"
  "a05|readers' idle end 30 s after the crowd's|$crowd --lead 30"
  "b06|768 B/s, no reads 10-30 s (after the idle end)|$pause --pace 0.75 --pings 200 --pause 10:30"
  "b12|1 KiB/s, no reads 10-30 s (after the idle end)|$pause --pace 1 --pings 300 --pause 10:30"
  "b18|768 B/s, no reads 10-30 s, TLS|$pause --pace 0.75 --pings 200 --pause 10:30 --tls"
  "b24|1 KiB/s, no reads 10-30 s, TLS|$pause --pace 1 --pings 300 --pause 10:30 --tls"
  "b04|768 B/s, no reads 6-26 s (at the idle end)|$pause --pace 0.75 --pings 200 --pause 6:26"
  "b10|1 KiB/s, no reads 6-26 s (at the idle end)|$pause --pace 1 --pings 300 --pause 6:26"
  "b16|768 B/s, no reads 6-26 s, TLS|$pause --pace 0.75 --pings 200 --pause 6:26 --tls"
  "b22|1 KiB/s, no reads 6-26 s, TLS|$pause --pace 1 --pings 300 --pause 6:26 --tls"
  "b02|768 B/s, no reads 2-22 s (before the idle end)|$pause --pace 0.75 --pings 200 --pause 2:22"
  "b08|1 KiB/s, no reads 2-22 s (before the idle end)|$pause --pace 1 --pings 300 --pause 2:22"
  "b14|768 B/s, no reads 2-22 s, TLS|$pause --pace 0.75 --pings 200 --pause 2:22 --tls"
  "b20|1 KiB/s, no reads 2-22 s, TLS|$pause --pace 1 --pings 300 --pause 2:22 --tls"
  "b26|1 KiB/s, no reads 1-21 s|$pause --pace 1 --pings 300 --pause 1:21"
  "a09|2 KiB/s behind 4 KiB|$crowd --pace 2"
  "a10|2 KiB/s behind 32 KiB|$crowd --pace 2 --rcvbuf 32768"
  "a16|relay, plain|$crowd --road relay --pings 0 --queued 131072"
  "a17|relay, TLS|$crowd --road relay --pings 0 --queued 131072 --tls"
  "a04|readers' idle end 8 s after the crowd's|$crowd --lead 8"
  "a03|readers' idle end 4 s after the crowd's|$crowd --lead 4"
  "a01|middle: 4 KiB/s behind 4 KiB, 1 s after the crowd's|$crowd"
  "a02|crowd of 260 from 33 addresses|$crowd --crowd 260 --crowd-addresses 33"
  "a11|4 KiB/s behind 32 KiB|$crowd --rcvbuf 32768"
  "a18|TLS|$crowd --tls"
  "a12|16 KiB/s behind 4 KiB|$crowd --pace 16 --pings 2000"
  "a13|16 KiB/s behind 32 KiB|$crowd --pace 16 --rcvbuf 32768 --pings 2000"
)

# Each case's builds on addresses of their own (127.NET.x.y, NET from
# --net on, one a build), apart from those of the cases beside it.
step=$#
slots=$(( 240 / step ))
k=0
run() {  # the case $1 (a line of the arrays above), in the background
  local n name opts
  IFS='|' read -r n name opts <<< "$1"
  k=$((k + 1))
  [ -z "$only" ] || [[ $only == *",$n,"* ]] || return 0
  while [ "$(jobs -rp | wc -l)" -ge "$2" ]; do wait -n; done
  echo "--- $n: $name (started at $(( $(date +%s) - began )) s, load $(cut -d' ' -f1 /proc/loadavg))"
  # shellcheck disable=SC2086
  ( nice -n 10 python3 "$here/slow.py" "${builds[@]}" $opts --net $(( 10 + step * (k % slots) )) --label "$name" \
      --summary > "$log/$n.txt" 2>&1
    grep -E "^(=== /|took)" "$log/$n.txt" | sed "s|^|    $n: |" ) &
}
for c in "${alone[@]}"; do run "$c" 1; done
wait
for c in "${cases[@]}"; do run "$c" "$jobs"; done
wait

# The row of a case's file after the line starting with $2 (its header
# two lines before it), or a failed row.
row() {
  local r
  r=$(grep -A"$3" "^$2" "$1" | sed -n "$(( $3 + 1 ))p")
  echo "${r:-| $(basename "$1" .txt): failed (see $1) |}"
}

files() { ls "$log"/"$1"*.txt 2>/dev/null | sort; }

# The readers' table of the cases named $1*: the header of the first, a row each.
readers() {
  local first f
  first=$(files "$1" | head -1)
  [ -z "$first" ] || grep -A1 "^| case |" "$first"
  for f in $(files "$1"); do row "$f" "| case |" 2; done
}

# The tables of the cases named $1* ($2: what they are): their readers,
# then, beside a crowd, what was beside them.
tables() {
  local f
  [ -n "$(files "$1")" ] || return 0
  echo
  echo "=== $2: got of all, the close frame, how and when (s from the reader's last write) each stream" \
    "ended; the pipelining clients; what the kernel alone holds of the host's port at the end"
  readers "$1"
  [ "${3:-}" = crowd ] || return 0
  echo
  echo "=== beside the readers ($1*): the lead observed (the readers' last write after the crowd's), the crowd" \
    "(answered on plain), the host's lingering sockets while the readers ran, the crowd's sockets at the end," \
    "the pipelining clients and the closers"
  echo "| case |$(printf ' %s |' "${builds[@]}")"
  echo "|$(printf -- '---|%.0s' $(seq $((1 + ${#builds[@]}))))"
  for f in $(files "$1"); do row "$f" "=== beside" 1; done
}

echo
echo "=== $(( $(date +%s) - began )) s in all, load $(cut -d' ' -f1-3 /proc/loadavg)"
tables a "readers beside a crowd" crowd
tables c "readers beside a crowd that took its buffers' worth" crowd
tables b "readers that pause"
tables d "readers that pause beside a crowd that took its buffers' worth"
tables e "readers that pause for minutes, no crowd"
echo
echo "=== the window's steps each reader's kernel saw (a second after its first ping on):" \
  "median step [least-most], every (median), steps"
echo "| case | rcvbuf KiB | pace KiB/s | TLS |$(printf ' %s |' "$@")"
echo "|$(printf -- '---|%.0s' $(seq $((4 + $#))))"
for f in $(files a) $(files b) $(files c) $(files d) $(files e); do row "$f" "=== steps" 1; done
echo "logs in $log"
