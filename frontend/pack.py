#!/usr/bin/env python3
"""Packs the front-end into a ZIP archive and writes it as a C array.

usage: pack.py <site directory> <output .zip> <output .c>

The archive holds one directory entry per folder and the files below them,
in sorted order with a fixed time stamp, so that the same tree always gives
the same bytes.
"""
import os
import sys
import zipfile

STAMP = (2024, 1, 1, 0, 0, 0)


def pack(site, archive):
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        for folder, dirs, files in os.walk(site):
            dirs.sort()
            rel = os.path.relpath(folder, site)
            if rel != ".":
                info = zipfile.ZipInfo(rel.replace(os.sep, "/") + "/", STAMP)
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            for name in sorted(files):
                path = os.path.join(folder, name)
                arc = os.path.relpath(path, site).replace(os.sep, "/")
                info = zipfile.ZipInfo(arc, STAMP)
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read())


def write_c(archive, source):
    data = open(archive, "rb").read()
    lines = []
    for i in range(0, len(data), 16):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 16]) + ",")
    with open(source + ".tmp", "w") as out:
        out.write("/* The front-end archive; generated from frontend/site. */\n")
        out.write('__attribute__((visibility("default"))) const unsigned char xd_data[%d] = {\n' % len(data))
        out.write("\n".join(lines))
        out.write("\n};\n")
        out.write("const unsigned long xd_data_size = %d;\n" % len(data))
    os.replace(source + ".tmp", source)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    pack(sys.argv[1], sys.argv[2])
    write_c(sys.argv[2], sys.argv[3])
