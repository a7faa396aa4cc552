#!/usr/bin/env bash
# Compiles every source of the default build (no batches, no precompiled
# header, the benchmarks too) as a unit of its own, and every project header
# that no source includes first on its own, syntax only and side by side. The
# test command's builds are batched and share a precompiled header of standard
# headers, which would hide an include a file lacks; this pass does not.
# Exits 1 when any of them fails to compile.
#   tools/compile_each.sh [build-dir]   (default build/each; configured here)
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
dir="${1:-build/each}"
cd "$root"
cmake -S . -B "$dir" -G Ninja -DTESSARO_UNITY_BUILD=OFF -DTESSARO_BENCHMARKS=ON \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON >/dev/null || exit 1
# The generated sources and headers (the message catalogue, the front-end's
# archive); their rules wait for no library.
mapfile -t generated < <(ninja -C "$dir" -t targets all |
  sed -n 's/^\([^/][^:]*\): CUSTOM_COMMAND$/\1/p' | grep -v '^CMakeFiles/\|/CMakeFiles/')
if [ ${#generated[@]} -gt 0 ]; then
  ninja -C "$dir" "${generated[@]}" >/dev/null || { echo "compile_each: generating sources failed"; exit 1; }
fi

# One unit a record, NUL-separated: its file, a tab, and a shell command: the
# source's own compile command
# without its output, or for a header a one-line unit that includes it, with
# the flags of a source that includes it or else of one of its folder.
python3 - "$root" "$dir/compile_commands.json" >"$dir/each.cmds" <<'EOF' || exit 1
import json
import os
import re
import shlex
import subprocess
import sys

root, db = sys.argv[1], sys.argv[2]
entries = json.load(open(db))
roots = [os.path.join(root, d) for d in ("remote/common", "shared", "toskel", "tessaro", "tests")]
include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def flags(entry):
    """The compile command without its output and input."""
    args = shlex.split(entry["command"])
    out = []
    skip = False
    for a in args:
        if skip:
            skip = False
        elif a in ("-o", "-c"):
            skip = True
        elif a != entry["file"]:
            out.append(a)
    return out


def resolve(src, inc):
    for base in [os.path.dirname(src)] + roots:
        p = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(p):
            return p
    return None


units = []
first = set()  # headers some source includes before anything else
by_dir = {}
user = {}  # header -> the flags of a source that includes it
for e in entries:
    f = e["file"]
    args = flags(e)
    units.append(f"{f}\tcd {shlex.quote(e['directory'])} && {shlex.join(args + ['-fsyntax-only', f])}")
    by_dir.setdefault(os.path.dirname(f), args)
    if f.endswith(".c") or not f.startswith(root + "/"):
        continue
    seen_first = False
    with open(f, errors="replace") as fh:
        for line in fh:
            if not re.match(r"^\s*#\s*include\b", line):
                continue
            m = include.match(line)
            p = resolve(f, m.group(1)) if m else None
            if p and not seen_first:
                first.add(p)
            if p:
                user.setdefault(p, args)
            seen_first = True

tracked = subprocess.run(["git", "-C", root, "ls-files", "*.h"], capture_output=True, text=True).stdout.split()
if not tracked:  # not a git checkout: the folders' headers, without the build's
    for d in ("appserver", "bench", "host", "remote", "shared", "tessaro", "tests", "toskel"):
        for dirpath, dirs, files in os.walk(os.path.join(root, d)):
            dirs[:] = sorted(x for x in dirs if x not in ("node_modules", "build"))
            tracked += [os.path.relpath(os.path.join(dirpath, x), root) for x in sorted(files) if x.endswith(".h")]
for rel in tracked:
    h = os.path.join(root, rel)
    # The precompiled headers are no project code; the fuzz targets are
    # compiled unit by unit in the fuzz stage, and the test helpers within the
    # tests that use them (alone as well, they would cost minutes for little).
    if h in first or rel.startswith(("tests/", "cmake/")):
        continue
    # The flags of a source that includes it, else of a source of its folder.
    d = os.path.dirname(h)
    while d.startswith(root) and d not in by_dir:
        d = os.path.dirname(d)
    args = user.get(h) or by_dir.get(d)
    if not args:
        sys.exit(f"compile_each: no source to borrow flags from for {rel}")
    cmd = shlex.join(args + ["-x", "c++", "-fsyntax-only", "-"])
    units.append(f"{h}\tprintf '#include \"%s\"\\n' {shlex.quote(h)} | {cmd}")
sys.stdout.write("\0".join(units))
EOF

n="$(tr -cd '\0' <"$dir/each.cmds" | wc -c)"
echo "compile_each: $((n + 1)) units"
# Each unit's messages together, then a line naming it if it failed.
xargs -0 -P "$(nproc)" -n 1 sh -c '
  tab="$(printf "\t")"
  out="$(eval "${1#*$tab}" 2>&1)"; rc=$?
  [ -z "$out" ] || printf "%s\n" "$out"
  [ $rc -eq 0 ] || { printf "compile_each: FAILED: %s\n" "${1%%$tab*}"; exit 1; }' sh <"$dir/each.cmds"
if [ $? -ne 0 ]; then
  echo "compile_each: a unit does not compile on its own"
  exit 1
fi
echo "compile_each: every unit compiles on its own"
