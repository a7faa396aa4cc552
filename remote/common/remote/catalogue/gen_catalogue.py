#!/usr/bin/env python3
"""Generates the message classes, both factories and the name table from
messages.tsv. Python 3 standard library only; run by CMake at build time.

    gen_catalogue.py --table messages.tsv --out DIR --chunks N

Writes, under DIR/remote/:
  msgcodes.h           constexpr code constants MS_<NAME> (full codes, flag bits included)
  messages.h           every message class (includes msgclasses_<k>.h)
  msgclasses_<k>.h     the class declarations of chunk k
  msgclasses_<k>.cpp   their out-of-line destructors (the vtables live there) and makers
  catalogue_table.cpp  the code index, the names, both factories, getMsgString

The input is checked against the totals of the protocol before anything is
written, so that a slip in the table fails the build. Columns are found by
name; the fields of a message go into the columns from_server and to_server
("key type; key type", or "-"), and the column optional says whether the
fields from the server are read without the required flag. The column route
tags the messages that the module routes by code (the web agent's set, the
messages that name a file handle, the modal ones); msgcodes.h and messages.h
get one function per tag, so
that no source keeps its own list of codes. Keys are checked
so that no generated member hides a member of the base classes.

Each side of a row becomes one constant list of field descriptors (key, type,
member offset) in the chunk's source; that one list drives the three codec
operations of its side (remote/fieldcodec.h), so the three forms of a side
carry the same members in the same order by construction. Files whose content
does not change are not rewritten, so an unchanged table rebuilds nothing.
"""

import argparse
import os
import re
import sys

END = 0x4000
COMMIT = 0x8000
NUMBER = 0x3FFF

# Totals of the protocol: every check below must hold for the table.
EXPECT = {
    "classes": 1205,
    "recv": 1014,
    "recv flags 0": 665,
    "recv flags 2": 53,
    "recv flags 6": 296,
    "send": 191,
    "send flag 1": 166,
    "send flag 0": 25,
    "names": 1316,
    "names without class": 115,
    "names without suffix": 895,
    "names with | BIT_COMMIT": 417,
    "names with | BIT_END": 1,
    "names with | BIT_END | BIT_COMMIT": 3,
    "names MS_": 1281,
    "names RAS_": 31,
    "names SMC_": 4,
    "named numbers 0x001-0x4D4": 1101,
    "named numbers 0x2199-0x2270": 215,
    "classes MS_": 1170,
    "classes RAS_": 31,
    "classes SMC_": 4,
    "class numbers 0x001-0x4D3": 992,
    "class numbers 0xA8C-0xA8F": 4,
    "class numbers 0x2199-0x2270": 209,
    "recv with BIT_END": 0,
    "recv with BIT_COMMIT": 252,
    "recv with BIT_COMMIT, no reply": 21,
    "recv without BIT_COMMIT, reply": 118,
    "send without flag bits": 63,
    "send with BIT_COMMIT alone": 126,
    "send with BIT_END | BIT_COMMIT": 2,
    "rows with fields": 1071,
    "rows with both sides": 257,
    "rows with fields from the server only": 634,
    "rows with fields to the server only": 180,
    "rows optional": 47,
    "rows with TMemoryStream from the server": 14,
    "routes agent": 18,
    "routes file_handle": 6,
    "routes modal": 7,
}
UNNAMED_CLASSES = {0x8A8C, 0x8A8D, 0x8A8E, 0x8A8F}

# Per catalogue group: receive flags 0, 2, 6, then send flag 1, 0.
GROUPS = {
    "form": (74, 11, 9, 23, 3),
    "input": (125, 4, 10, 7, 2),
    "container": (79, 6, 4, 5, 1),
    "browse": (78, 6, 15, 24, 0),
    "calendar": (46, 0, 19, 1, 0),
    "charmode": (49, 0, 52, 0, 0),
    "diagram": (154, 3, 3, 21, 5),
    "session": (11, 5, 11, 73, 5),
    "file": (27, 16, 77, 12, 3),
    "network": (22, 2, 96, 0, 6),
}

# Names of the base classes and of what the generator puts into every class. A
# generated member (a field's wire key) with one of these names would hide it.
RESERVED = {
    "msgFlags", "comp", "msgCode", "done", "waitReply", "pending",
    "hasFlags", "setFlags", "clearFlags", "canFree",
    "read_conn", "write_conn", "read_json", "write_json", "read_buffer", "write_buffer",
    "receiveFlags", "handedOver", "modalLevel", "modalReply", "replyExpected", "replyFromBrowser",
    "hasReceiveFlags", "isModalMessage", "CreateMessage", "kCode",
}
FIELD_COLUMNS = ("from_server", "to_server")  # "key type; key type", or "-"
OPTIONAL_COLUMN = "optional"  # y, n, or - for a row without fields from the server
ROUTE_COLUMN = "route"  # "tag,tag" of ROUTES, or -
# The routing tags: only messages from the server are routed by code; a file
# handle is read from the row's field "handle".
ROUTES = ("agent", "file_handle", "modal")
FILE_HANDLE_FIELD = ("handle", "mshandleF")

# The 24 field types and the member each one declares.
FIELD_TYPES = {
    "msint": "int32_t", "msuint": "uint32_t", "mscolor": "int32_t", "mshandleC": "uint16_t",
    "mshandleF": "int32_t", "mshandleT": "uint32_t", "mshandleW": "uint32_t", "mscoords": "int16_t",
    "mskeycode": "int16_t", "msword": "uint16_t", "mschar": "char", "msboolean": "unsigned char",
    "msint64": "int64_t", "MSFILETIME": "int64_t", "msdouble": "double", "msdatetime": "msdatetime",
    "tString": "tString", "tStringList": "tStringList", "TBinaryBuffer": "TBinaryBuffer",
    "TMemoryStream": "TMemoryStream", "tBinaryList": "tBinaryList", "tVariant": "tVariant",
    "tVariantList": "tVariantList", "TValue": "TValue",
}
# Scalars start at zero, so a short browser request or a missing JSON key
# never sends what the memory held before.
SCALAR_TYPES = set(list(FIELD_TYPES)[:16])
# The browser's envelope keys, and words a member cannot be named.
ENVELOPE_KEYS = {"type", "comp"}
CPP_WORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char char16_t char32_t
class compl const constexpr const_cast continue decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq
nullptr operator or or_eq private protected public register reinterpret_cast return short signed sizeof static
static_assert static_cast struct switch template this thread_local throw true try typedef typeid typename union
unsigned using virtual void volatile wchar_t while xor xor_eq""".split())
# Rows whose fields from the server are read without the required flag besides
# those numbered from OPTIONAL_FROM on.
OPTIONAL_FROM = 0x2230
OPTIONAL_NAMES = {"MS_GETSERVERVERSION", "MS_SETSERVERVERSION"}

REQUIRED_COLUMNS = ("code", "name", "dir", "flags", "named", "group")


class TableError(Exception):
    pass


class Row:
    __slots__ = ("line", "code", "name", "dir", "flags", "named", "group", "extra", "from_server", "to_server",
                 "optional", "routes")

    @property
    def has_class(self):
        return self.dir != "-"

    def display(self):
        suffix = (" | BIT_END" if self.code & END else "") + (" | BIT_COMMIT" if self.code & COMMIT else "")
        return self.name + suffix


def parse(path):
    rows = []
    header = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            text = raw.rstrip("\n")
            if not text.strip() or text.startswith("#"):
                continue
            cells = text.split("\t")
            if header is None:
                header = cells
                missing = [c for c in REQUIRED_COLUMNS if c not in header]
                if missing or len(set(header)) != len(header):
                    raise TableError(f"{path}:{lineno}: header needs the columns {REQUIRED_COLUMNS}")
                continue
            if len(cells) != len(header):
                raise TableError(f"{path}:{lineno}: {len(cells)} cells, the header has {len(header)}")
            rec = dict(zip(header, cells))
            rows.append(make_row(path, lineno, rec))
    if header is None:
        raise TableError(f"{path}: empty table")
    return rows


def make_row(path, lineno, rec):
    where = f"{path}:{lineno}"
    r = Row()
    r.line = where
    if not re.fullmatch(r"0x[0-9A-F]{4}", rec["code"]):
        raise TableError(f"{where}: code {rec['code']!r} is not 0xHHHH")
    r.code = int(rec["code"], 16)
    r.name = rec["name"]
    if not re.fullmatch(r"(MS|RAS|SMC)_[A-Z0-9_]+", r.name):
        raise TableError(f"{where}: bad name {r.name!r}")
    r.dir = rec["dir"]
    r.flags = rec["flags"]
    allowed = {"recv": {"0", "2", "6"}, "send": {"0", "1"}, "-": {"-"}}
    if r.dir not in allowed:
        raise TableError(f"{where}: dir {r.dir!r} is not recv, send or -")
    if r.flags not in allowed[r.dir]:
        raise TableError(f"{where}: flags {r.flags!r} do not fit dir {r.dir}")
    r.flags = 0 if r.flags == "-" else int(r.flags)
    if rec["named"] not in ("y", "n"):
        raise TableError(f"{where}: named must be y or n")
    r.named = rec["named"] == "y"
    if not r.named and not r.has_class:
        raise TableError(f"{where}: a row without a class must be named")
    r.group = rec["group"]
    if r.has_class != (r.group in GROUPS):
        raise TableError(f"{where}: group {r.group!r} does not fit dir {r.dir}")
    r.extra = {k: v for k, v in rec.items() if k not in REQUIRED_COLUMNS}
    r.from_server = check_fields(where, r, r.extra.get("from_server", "-"))
    r.to_server = check_fields(where, r, r.extra.get("to_server", "-"))
    keys = [k.lower() for k, _ in r.from_server + r.to_server]
    if len(set(keys)) != len(keys):
        raise TableError(f"{where}: two keys of the row differ at most in letter case")
    opt = r.extra.get(OPTIONAL_COLUMN, "-")
    if opt not in (("y", "n") if r.from_server else ("-",)):
        raise TableError(f"{where}: optional {opt!r} must be y or n with fields from the server, else -")
    r.optional = opt == "y"
    route = r.extra.get(ROUTE_COLUMN, "-")
    r.routes = set() if route == "-" else set(route.split(","))
    if route != "-" and (len(r.routes) != len(route.split(",")) or not r.routes <= set(ROUTES)):
        raise TableError(f"{where}: route {route!r} is not - or distinct tags of {ROUTES}")
    if r.routes and r.dir != "recv":
        raise TableError(f"{where}: only a message from the server is routed")
    if "file_handle" in r.routes and FILE_HANDLE_FIELD not in r.from_server:
        raise TableError(f"{where}: a file_handle row needs the field {' '.join(FILE_HANDLE_FIELD)} from the server")
    # A stream from the server is read as the rest of the message, so nothing
    # can follow it.
    if any(t == "TMemoryStream" for _, t in r.from_server[:-1]):
        raise TableError(f"{where}: a TMemoryStream field from the server must be the last of its side")
    if r.from_server and r.optional != ((r.code & NUMBER) >= OPTIONAL_FROM or r.name in OPTIONAL_NAMES):
        raise TableError(f"{where}: only rows numbered 0x{OPTIONAL_FROM:04X} or above and "
                         f"{sorted(OPTIONAL_NAMES)} read their fields from the server as optional")
    return r


def check_fields(where, row, text):
    """The (key, type) pairs of a field column."""
    if text.strip() in ("", "-"):
        return []
    if not row.has_class:
        raise TableError(f"{where}: fields on a row without a class")
    fields = []
    for item in text.split(";"):
        parts = item.split()
        if len(parts) != 2 or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", parts[0]):
            raise TableError(f"{where}: bad field {item.strip()!r}")
        if parts[0] in RESERVED or parts[0].endswith("_"):
            raise TableError(f"{where}: field {parts[0]!r} would hide a base member; rename it")
        if parts[0].lower() in ENVELOPE_KEYS or parts[0] in CPP_WORDS:
            raise TableError(f"{where}: field {parts[0]!r} cannot be a key")
        if parts[1] not in FIELD_TYPES:
            raise TableError(f"{where}: unknown field type {parts[1]!r}")
        fields.append((parts[0], parts[1]))
    if len(fields) > 255:
        raise TableError(f"{where}: more than 255 fields")
    return fields


def count(rows, pred):
    return sum(1 for r in rows if pred(r))


def check(rows):
    errors = []
    seen_codes, seen_numbers, seen_names = {}, {}, {}
    for r in rows:
        for table, key, what in ((seen_codes, r.code, "code"), (seen_numbers, r.code & NUMBER, "number"),
                                 (seen_names, r.name, "name")):
            if key in table:
                errors.append(f"{r.line}: {what} {key if isinstance(key, str) else hex(key)} "
                              f"already at {table[key]}")
            table[key] = r.line
    if any(r.code == 0 for r in rows):
        errors.append("code 0x0000 has no message")

    classes = [r for r in rows if r.has_class]
    recv = [r for r in classes if r.dir == "recv"]
    send = [r for r in classes if r.dir == "send"]
    named = [r for r in rows if r.named]
    unnamed = {r.code for r in classes if not r.named}
    if unnamed != UNNAMED_CLASSES:
        errors.append(f"classes without a name are {sorted(map(hex, unnamed))}, "
                      f"expected {sorted(map(hex, UNNAMED_CLASSES))}")

    def num_in(lo, hi):
        return lambda r: lo <= (r.code & NUMBER) <= hi

    got = {
        "classes": len(classes),
        "recv": len(recv),
        "recv flags 0": count(recv, lambda r: r.flags == 0),
        "recv flags 2": count(recv, lambda r: r.flags == 2),
        "recv flags 6": count(recv, lambda r: r.flags == 6),
        "send": len(send),
        "send flag 1": count(send, lambda r: r.flags == 1),
        "send flag 0": count(send, lambda r: r.flags == 0),
        "names": len(named),
        "names without class": count(rows, lambda r: not r.has_class),
        "names without suffix": count(named, lambda r: r.code & (END | COMMIT) == 0),
        "names with | BIT_COMMIT": count(named, lambda r: r.code & (END | COMMIT) == COMMIT),
        "names with | BIT_END": count(named, lambda r: r.code & (END | COMMIT) == END),
        "names with | BIT_END | BIT_COMMIT": count(named, lambda r: r.code & (END | COMMIT) == END | COMMIT),
        "names MS_": count(named, lambda r: r.name.startswith("MS_")),
        "names RAS_": count(named, lambda r: r.name.startswith("RAS_")),
        "names SMC_": count(named, lambda r: r.name.startswith("SMC_")),
        "named numbers 0x001-0x4D4": count(named, num_in(0x001, 0x4D4)),
        "named numbers 0x2199-0x2270": count(named, num_in(0x2199, 0x2270)),
        "classes MS_": count(classes, lambda r: r.name.startswith("MS_")),
        "classes RAS_": count(classes, lambda r: r.name.startswith("RAS_")),
        "classes SMC_": count(classes, lambda r: r.name.startswith("SMC_")),
        "class numbers 0x001-0x4D3": count(classes, num_in(0x001, 0x4D3)),
        "class numbers 0xA8C-0xA8F": count(classes, num_in(0xA8C, 0xA8F)),
        "class numbers 0x2199-0x2270": count(classes, num_in(0x2199, 0x2270)),
        "recv with BIT_END": count(recv, lambda r: r.code & END),
        "recv with BIT_COMMIT": count(recv, lambda r: r.code & COMMIT),
        "recv with BIT_COMMIT, no reply": count(recv, lambda r: r.code & COMMIT and r.flags == 0),
        "recv without BIT_COMMIT, reply": count(recv, lambda r: not r.code & COMMIT and r.flags != 0),
        "send without flag bits": count(send, lambda r: r.code & (END | COMMIT) == 0),
        "send with BIT_COMMIT alone": count(send, lambda r: r.code & (END | COMMIT) == COMMIT),
        "send with BIT_END | BIT_COMMIT": count(send, lambda r: r.code & (END | COMMIT) == END | COMMIT),
        "rows with fields": count(classes, lambda r: r.from_server or r.to_server),
        "rows with both sides": count(classes, lambda r: r.from_server and r.to_server),
        "rows with fields from the server only": count(classes, lambda r: r.from_server and not r.to_server),
        "rows with fields to the server only": count(classes, lambda r: r.to_server and not r.from_server),
        "rows optional": count(classes, lambda r: r.from_server and r.optional),
        "rows with TMemoryStream from the server": count(
            classes, lambda r: any(t == "TMemoryStream" for _, t in r.from_server)),
        "routes agent": count(rows, lambda r: "agent" in r.routes),
        "routes file_handle": count(rows, lambda r: "file_handle" in r.routes),
        "routes modal": count(rows, lambda r: "modal" in r.routes),
    }
    for key, want in EXPECT.items():
        if got[key] != want:
            errors.append(f"{key}: {got[key]}, expected {want}")
    if got["names"] + len(UNNAMED_CLASSES) != got["classes"] + got["names without class"]:
        errors.append("names and classes do not add up")
    for group, want in GROUPS.items():
        g = [r for r in classes if r.group == group]
        have = (count(g, lambda r: r.dir == "recv" and r.flags == 0), count(g, lambda r: r.dir == "recv" and r.flags == 2),
                count(g, lambda r: r.dir == "recv" and r.flags == 6), count(g, lambda r: r.dir == "send" and r.flags == 1),
                count(g, lambda r: r.dir == "send" and r.flags == 0))
        if have != want:
            errors.append(f"group {group}: recv 0/2/6 send 1/0 = {have}, expected {want}")
    if errors:
        raise TableError("the message table fails its checks:\n  " + "\n  ".join(errors))


BANNER = "// Generated by gen_catalogue.py from messages.tsv; edit the table, not this file.\n"


def member_decl(key, type_):
    init = "{}" if type_ in SCALAR_TYPES else ""
    return f"  {FIELD_TYPES[type_]} {key}{init};\n"


def class_parts(r):
    """The declarations of a row's class pair, and its definitions: constructors,
    the descriptor list of each side and the codec operations it drives."""
    m, o = f"MESSAGE_{r.name}", f"ORH_MESSAGE_{r.name}"
    if r.dir == "recv":
        base = "TReceiveMessage"
        init = "TReceiveMessage(comp_, kCode)"
        body = " receiveFlags |= replyExpected; " if r.flags & 2 else ""
        orh_body = " receiveFlags |= replyFromBrowser; " if r.flags & 4 else ""
    else:
        base = "TSendMessage"
        init = f"TSendMessage(comp_, kCode, {r.flags})"
        body = orh_body = ""
    # Members: the fields to the server first, then those from the server.
    members = "".join(member_decl(k, t) for k, t in r.to_server + r.from_server)
    m_ops = ((["  void read_conn(TConnectionReader* reader) override;\n"] if r.from_server else [])
             + (["  void write_conn(TConnectionReader* reader) override;\n"] if r.to_server else []))
    o_ops = ((["  void write_buffer(orh::codec::BufferFieldWriter* writer) override;\n",
               "  void write_json(orh::codec::JsonFieldWriter* writer) override;\n"] if r.from_server else [])
             + (["  void read_buffer(orh::codec::BufferFieldReader* reader) override;\n",
                 "  void read_json(orh::codec::JsonFieldReader* reader) override;\n"] if r.to_server else []))
    # Constructors are out of line so that the header, which many sources
    # include, stays declarations only.
    decl = (f"class {m} : public {base} {{\n public:\n"
            f"  static constexpr uint16_t kCode = 0x{r.code:04X};\n"
            f"  explicit {m}(uint16_t comp_);\n" + "".join(m_ops) + members + "};\n"
            f"class {o} : public {m} {{\n public:\n"
            f"  explicit {o}(uint16_t comp_);\n" + "".join(o_ops) + "};\n")
    defn = (f"{m}::{m}(uint16_t comp_) : {init} {{{body}}}\n"
            f"{o}::{o}(uint16_t comp_) : {m}(comp_) {{{orh_body}}}\n")
    for fields, side, macro, required in ((r.from_server, "from", "ORH_FROM_SERVER", 0 if r.optional else 1),
                                          (r.to_server, "to", "ORH_TO_SERVER", 1)):
        if not fields:
            continue
        items = ", ".join(f"ORH_FIELD({m}, {k}, {t})" for k, t in fields)
        defn += (f"const orh::codec::Field k{side}_{r.name}[] = {{{items}}};\n"
                 f"const orh::codec::Side k{side}Side_{r.name} = {{k{side}_{r.name}, {len(fields)}, {required}}};\n"
                 f"{macro}({r.name}, k{side}Side_{r.name})\n")
    return decl, defn


def maker_decls(nchunks):
    return ("namespace orh {\nnamespace catalogue {\nusing Maker = TMessage* (*)(uint16_t comp);\n"
            + "".join(f"extern const Maker kMakers{k}[];\n" for k in range(nchunks))
            + "}  // namespace catalogue\n}  // namespace orh\n")


def gen_chunk(k, chunk, nchunks):
    parts = [class_parts(r) for r in chunk]
    header = (BANNER + "#pragma once\n\n#include <cstdint>\n\n"
              "#include \"lib_base/list.h\"\n#include \"lib_base/memstream.h\"\n#include \"lib_base/stringz.h\"\n"
              "#include \"lib_base/tbinarybuffer.h\"\n#include \"lib_base/tvalue.h\"\n"
              "#include \"remote/message.h\"\n\n" + "".join(d for d, _ in parts))
    makers = ",\n".join(f"    &make<ORH_MESSAGE_{r.name}>" for r in chunk)
    source = (BANNER + f"#include \"remote/msgclasses_{k}.h\"\n\n#include <cstddef>\n\n"
              "#include \"remote/fieldcodec.h\"\n\n"
              "// The members' offsets in their classes: the classes have no virtual base, so\n"
              "// offsetof is exact even though they are not standard-layout.\n"
              "#pragma GCC diagnostic ignored \"-Winvalid-offsetof\"\n\n" + maker_decls(nchunks)
              + "\nnamespace {\ntemplate <class T>\nTMessage* make(uint16_t comp) { return new T(comp); }\n}  // namespace\n\n"
              + "".join(d for _, d in parts)
              + f"\nconst orh::catalogue::Maker orh::catalogue::kMakers{k}[] = {{\n{makers}}};\n")
    return header, source


def gen_table(rows, where, nchunks):
    rows = sorted(rows, key=lambda r: r.code)
    dir_ids = {"-": "kNameOnly", "recv": "kReceive", "send": "kSend"}
    entries = []
    pages = {}
    for i, r in enumerate(rows):
        chunk, idx = where.get(r.code, (0, 0))
        name = f'"{r.display()}"' if r.named else "nullptr"
        entries.append(f"    {{0x{r.code:04X}, {dir_ids[r.dir]}, {chunk}, {idx}, {name}}},")
        pages.setdefault(r.code >> 8, [0] * 256)[r.code & 0xFF] = i + 1
    page_text = []
    for hi in sorted(pages):
        cells = pages[hi]
        lines = [", ".join(str(v) for v in cells[j:j + 16]) for j in range(0, 256, 16)]
        page_text.append(f"const uint16_t kPage{hi:02X}[256] = {{\n    " + ",\n    ".join(lines) + "};\n")
    ptrs = [f"kPage{hi:02X}" if hi in pages else "nullptr" for hi in range(256)]
    page_ptrs = ",\n    ".join(", ".join(ptrs[j:j + 8]) for j in range(0, 256, 8))
    chunk_ptrs = ", ".join(f"orh::catalogue::kMakers{k}" for k in range(nchunks))
    return (BANNER + "#include <cstdint>\n\n#include \"remote/logmessages.h\"\n#include \"remote/message.h\"\n\n"
            + maker_decls(nchunks) + "\nnamespace {\n"
            "enum : uint8_t { kNameOnly = 0, kReceive = 1, kSend = 2 };\n\n"
            "struct Row {\n  uint16_t code;\n  uint8_t dir;\n  uint8_t chunk;\n  uint16_t index;  // in its chunk's makers\n"
            "  const char* name;  // display name, or null when the name table lacks the code\n};\n\n"
            f"const Row kRows[{len(rows)}] = {{\n" + "\n".join(entries) + "\n};\n\n"
            "// Two-level index: page by the high byte, then row number + 1 (0 = none).\n"
            + "".join(page_text)
            + f"const uint16_t* const kPages[256] = {{\n    {page_ptrs}}};\n\n"
            f"const orh::catalogue::Maker* const kChunks[{nchunks}] = {{{chunk_ptrs}}};\n\n"
            "const Row* find(uint16_t code) {\n"
            "  const uint16_t* page = kPages[code >> 8];\n"
            "  const uint16_t at = page != nullptr ? page[code & 0xFF] : 0;\n"
            "  return at != 0 ? &kRows[at - 1] : nullptr;\n}\n\n"
            "TMessage* make(uint16_t code, uint16_t comp, uint8_t dir) {\n"
            "  const Row* row = find(code);\n"
            "  return row != nullptr && row->dir == dir ? kChunks[row->chunk][row->index](comp) : nullptr;\n}\n"
            "}  // namespace\n\n"
            "// The makers of each direction make only classes of that direction.\n"
            "TSendMessage* orh::SendMessageFactory(unsigned short code, unsigned short comp) {\n"
            "  return static_cast<TSendMessage*>(make(code, comp, kSend));\n}\n\n"
            "TReceiveMessage* orh::ReceiveMessageFactory(unsigned short code, unsigned short comp) {\n"
            "  return static_cast<TReceiveMessage*>(make(code, comp, kReceive));\n}\n\n"
            "const char* TLogMessages::getMsgString(uint16_t code) {\n"
            "  const Row* row = find(code);\n"
            "  return row != nullptr && row->name != nullptr ? row->name : \"MSG_UNKNOWN\";\n}\n")


def code_set(rows, tag, fn, comment):
    cases = "".join(f"    case {r.name}:\n" for r in rows if tag in r.routes)
    return (comment + f"constexpr bool {fn}(uint16_t code) {{\n  switch (code) {{\n" + cases +
            "      return true;\n    default:\n      return false;\n  }\n}\n")


def gen_codes(rows):
    rows = sorted(rows, key=lambda r: r.code)
    lines = [f"constexpr uint16_t {r.name} = 0x{r.code:04X};\n" for r in rows]
    return (BANNER + "// Full message codes, flag bits included, so that both MS_QUIT and\n"
            "// MS_QUIT | BIT_COMMIT are 0x816D, the code the factories and names match.\n"
            "#pragma once\n\n#include <cstdint>\n\n" + "".join(lines)
            + "\nnamespace orh {\n"
            + code_set(rows, "agent", "routedToAgent", "// The messages that the web agent may answer when they address the\n"
                       "// terminal's own handle (route agent).\n")
            + "\n" + code_set(rows, "modal", "isModalCode", "// The messages that the program waits for at a modal level (route modal).\n")
            + "}  // namespace orh\n")


def gen_routes(rows):
    """One function per routing tag, a switch over the tagged codes."""
    rows = sorted(rows, key=lambda r: r.code)
    agent = "".join(f"    case {r.name}:\n" for r in rows if "agent" in r.routes)
    files = "".join(f"    case {r.name}:\n      *handle = static_cast<const MESSAGE_{r.name}*>(msg)->handle;\n"
                    "      return true;\n" for r in rows if "file_handle" in r.routes)
    return ("\nnamespace orh {\n"
            "// The file handle that a message names (route file_handle): true and the\n"
            "// handle for such a message, false for any other.\n"
            "inline bool fileHandleOf(const TMessage* msg, int32_t* handle) {\n  switch (msg->msgCode) {\n" + files +
            "    default:\n      return false;\n  }\n}\n}  // namespace orh\n")


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--table", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--chunks", type=int, default=8)
    args = ap.parse_args(argv)
    try:
        rows = parse(args.table)
        check(rows)
    except TableError as e:
        print(f"gen_catalogue: {e}", file=sys.stderr)
        return 1
    n = max(1, args.chunks)
    classes = sorted((r for r in rows if r.has_class), key=lambda r: r.code)
    chunks = [classes[len(classes) * k // n: len(classes) * (k + 1) // n] for k in range(n)]
    where = {r.code: (k, i) for k, chunk in enumerate(chunks) for i, r in enumerate(chunk)}
    out = os.path.join(args.out, "remote")
    os.makedirs(out, exist_ok=True)
    for k, chunk in enumerate(chunks):
        header, source = gen_chunk(k, chunk, n)
        write_if_changed(os.path.join(out, f"msgclasses_{k}.h"), header)
        write_if_changed(os.path.join(out, f"msgclasses_{k}.cpp"), source)
    write_if_changed(os.path.join(out, "messages.h"),
                     BANNER + "// Every message class MESSAGE_<NAME> with its browser-codec subclass\n"
                     "// ORH_MESSAGE_<NAME>, the code constants and the routing sets.\n#pragma once\n\n#include \"remote/msgcodes.h\"\n"
                     + "".join(f"#include \"remote/msgclasses_{k}.h\"\n" for k in range(n)) + gen_routes(rows))
    write_if_changed(os.path.join(out, "msgcodes.h"), gen_codes(rows))
    write_if_changed(os.path.join(out, "catalogue_table.cpp"), gen_table(rows, where, n))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
