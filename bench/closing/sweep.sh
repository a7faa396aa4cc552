#!/usr/bin/env bash
# The floods of connections the host ends, side by side for the builds
# given (plain): refused WebSockets, WebSockets and relays the idle rule
# ends, unread "Connection: close" answers; each from 40 and from 66
# addresses, at a descriptor limit of 1,024 (a lingering table of 256) and
# at this shell's (4,096 at 16,384 or more). Each case is one run of
# bench/closing/flood.py with every build, the builds in turn; the figure is
# the slow client's rounds (or clients) whole, and beside it the peak of the
# host's lingering sockets and the sockets of its port that only the kernel
# holds at the end (the idle floods still open; the others once closed),
# with the bytes queued in them; for a client not whole, how its stream
# ended (a reset, an orderly end short, a time-out) and at how many KiB. One round a case: whether a client comes whole
# hardly varies, and the idle floods at the shell's limit take a minute a
# build.
#
#   bench/closing/sweep.sh BUILD_DIR [BUILD_DIR ...]
#
# The figures are observed, never asserted.
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
log=$(mktemp -d /tmp/flood-sweep.XXXXXX)
echo "descriptor limit of this shell: $(ulimit -n); load: $(cut -d' ' -f1-3 /proc/loadavg); logs in $log"
began=$(date +%s)

# name | options (the flood addresses and the limit are added)
kinds_1024=(
  "refused WebSockets|--refused-websockets --seconds 10"
  "idle-ended WebSockets (300, IdleTimeout 6)|--idle-websockets 300 --idle-timeout 6"
  "idle-ended relays (300, IdleTimeout 6)|--idle-relays 300 --idle-timeout 6"
  "unread Connection: close (400/s)|--slow-client --flood-rate 400 --flood-kib 8 --flood-rcvbuf 2048 --seconds 8 --hold 6"
)
kinds_default=(
  "refused WebSockets|--refused-websockets --seconds 12"
  "idle-ended WebSockets (4,200, IdleTimeout 30)|--idle-websockets 4200 --idle-timeout 30"
  "idle-ended relays (4,200, IdleTimeout 30)|--idle-relays 4200 --idle-timeout 30"
  "unread Connection: close (1,500/s)|--slow-client --flood-rate 1500 --flood-kib 8 --flood-rcvbuf 2048 --seconds 10 --hold 6"
)

n=0
for limit in 1024 default; do
  if [ "$limit" = 1024 ]; then kinds=("${kinds_1024[@]}"); nofile=(--nofile 1024); else kinds=("${kinds_default[@]}"); nofile=(); fi
  for addresses in 40 66; do
    for kind in "${kinds[@]}"; do
      n=$((n + 1))
      name=${kind%%|*}
      read -r -a opts <<< "${kind#*|}"
      echo "--- $n: $name, $addresses addresses, limit $limit ($(cut -d' ' -f1 /proc/loadavg))"
      { echo "case: $name|$addresses|$limit"
        python3 "$here/flood.py" "$@" --rounds 1 --flood-addresses "$addresses" "${nofile[@]}" "${opts[@]}"
      } > "$log/$n.txt" 2>&1
      grep -E "^(=== /|slow client: rounds whole|slow clients: whole)|not whole| cut: " "$log/$n.txt"
    done
  done
done

echo
echo "=== sweep: the slow client's rounds (clients) whole, the peak lingering sockets in brackets, the kernel's" \
  "alone at the end (KiB queued), how the others ended and at how many KiB;" \
  "$(( $(date +%s) - began )) s in all, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$log" "$@" <<'EOF'
import glob, os, re, sys
log, builds = sys.argv[1], sys.argv[2:]
print("| flood | addresses | limit | " + " | ".join(builds) + " |")
print("|" + "---|" * (3 + len(builds)))
for path in sorted(glob.glob(os.path.join(log, "*.txt")), key=lambda p: int(os.path.basename(p)[:-4])):
    text = open(path).read()
    name, addresses, limit = text.splitlines()[0][len("case: "):].split("|")
    cells = []
    for b in builds:
        # The build's own figure: a build's name may end another's.
        whole = re.search(r"^slow clients?: (?:rounds )?whole: (?:.*?, )?" + re.escape(b) + r" (\d+ of \d+)", text,
                          re.M)
        peak = re.search(r"^=== " + re.escape(b) + r": .*?peak lingering sockets (\d+)", text, re.M)
        alone = re.search(r"^=== " + re.escape(b) + r": .*?kernel alone at end (\d+), kernel alone at end, KiB (\d+)",
                          text, re.M)
        # How the clients not whole ended: reset, orderly end (short), time-out.
        cut = re.findall(r"^(.*?) cut: " + re.escape(b) + r": (.+)$", text, re.M)
        cells.append((whole.group(1) if whole else "failed") + (f" [{peak.group(1)}]" if peak else "")
                     + (f"; kernel alone {alone.group(1)} ({alone.group(2)} KiB)" if alone else "")
                     + "".join(f"; {who} cut: {how}" for who, how in cut if how != "none"))
    print(f"| {name} | {addresses} | {limit} | " + " | ".join(cells) + " |")
EOF
