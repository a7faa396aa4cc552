#!/usr/bin/env bash
# Checks that the libraries only include downwards. The layers are the folder
# list of the top CMakeLists.txt, bottom up (a library folder nested in one of
# them comes just before it); every quoted include of a source
# is resolved (next to the file, then under the include roots) to the folder
# it lies in, and a header of a later folder than the includer's is refused.
# Prints the include graph between folders; exits 1 on an upward include.
#   tools/check_layers.sh [-q]   (-q: print only the refusals and the verdict)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
exec python3 - "$root" "$@" <<'EOF'
import os
import re
import sys

root = sys.argv[1]
quiet = "-q" in sys.argv[2:]
top = open(os.path.join(root, "CMakeLists.txt")).read()
m = re.search(r"foreach\(dir\s+(.*?)\)", top, re.S)
if not m:
    sys.exit("check_layers: no folder list in CMakeLists.txt")
listed = [d for d in m.group(1).split() if os.path.isfile(os.path.join(root, d, "CMakeLists.txt"))]
# A library folder inside a listed one (tessaro/lib/codec) stands just below it.
layers = []
for d in listed:
    for dirpath, dirs, files in sorted(os.walk(os.path.join(root, d))):
        rel = os.path.relpath(dirpath, root)
        if rel != d and rel not in listed and "CMakeLists.txt" in files and "tessaro_library(" in open(os.path.join(dirpath, "CMakeLists.txt")).read():
            layers.append(rel)
    layers.append(d)
rank = {d: i for i, d in enumerate(layers)}
# The roots quoted includes are written against (include_directories).
roots = [m.strip().replace("${CMAKE_SOURCE_DIR}/", "")
         for m in re.findall(r"\$\{CMAKE_SOURCE_DIR\}/[^\s)]+", re.search(r"^include_directories\((.*?)\)", top, re.S | re.M).group(1))]


def layer_of(rel):
    """The listed folder holding a path (the longest that is a prefix)."""
    best = None
    for d in layers:
        if rel == d or rel.startswith(d + "/"):
            if best is None or len(d) > len(best):
                best = d
    return best


def resolve(src_dir, inc):
    """The folder an include lands in: the file next to the includer, else
    under a root; a generated header counts as its folder's when that folder exists."""
    for base in [src_dir] + roots:
        p = os.path.normpath(os.path.join(base, inc))
        if os.path.isfile(os.path.join(root, p)):
            return layer_of(p)
    for base in roots:
        p = os.path.normpath(os.path.join(base, os.path.dirname(inc)))
        if os.path.dirname(inc) and os.path.isdir(os.path.join(root, p)):
            return layer_of(p)
    return None


include = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
edges = {}
bad = []
for d in layers:
    for dirpath, dirs, files in os.walk(os.path.join(root, d)):
        dirs[:] = sorted(x for x in dirs if x not in ("node_modules", "build"))
        for f in sorted(files):
            if not f.endswith((".h", ".hpp", ".c", ".cc", ".cpp")):
                continue
            rel = os.path.relpath(os.path.join(dirpath, f), root)
            src = layer_of(rel)
            with open(os.path.join(root, rel), errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    mm = include.match(line)
                    if not mm:
                        continue
                    dst = resolve(os.path.dirname(rel), mm.group(1))
                    if dst is None or dst == src:
                        continue
                    edges[(src, dst)] = edges.get((src, dst), 0) + 1
                    if rank[dst] > rank[src]:
                        bad.append(f"{rel}:{n}: {src} includes {mm.group(1)} of {dst}, a later layer")

if not quiet:
    print("layers, bottom up: " + " < ".join(layers))
    for d in layers:
        deps = sorted((rank[b], b, c) for (a, b), c in edges.items() if a == d)
        if deps:
            print(f"  {d} -> " + ", ".join(f"{b} ({c})" for _, b, c in deps))
for b in bad:
    print(b)
if bad:
    print(f"check_layers: {len(bad)} upward include(s)")
    sys.exit(1)
print("check_layers: every include points down")
EOF
