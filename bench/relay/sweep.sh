#!/usr/bin/env bash
# The relay's dialing sweep and its cases at a descriptor limit, each case on
# every build given in turn (probe.py --dialing-sweep): names of 2, 4, 5 and 8
# addresses whose first or last accepts late; 170 browsers dialing four and
# eight silent addresses at a limit of 1,024 with a GET and a working relay
# beside them; 3,000 at the default limit. One table at the end, a column per
# build; the whole output is kept in LOG (default /tmp/relay-sweep-<time>.log).
# Usage: bench/relay/sweep.sh BUILD_DIR [BUILD_DIR ...]
set -euo pipefail
[ $# -ge 1 ] || { sed -n 's/^# Usage: //p' "$0" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
LOG=${LOG:-${TMPDIR:-/tmp}/relay-sweep-$(date +%Y%m%d-%H%M%S).log}
python3 "$HERE/probe.py" "$@" --dialing-sweep --dialing-at-limit-addresses 4,8 --dialing-crowd 2>&1 | tee "$LOG"
echo "kept in $LOG"
