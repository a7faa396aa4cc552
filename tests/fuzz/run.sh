#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (plus ASan and UBSan) and runs
# each for a bounded time. Exits non-zero when a fuzzer finds a crash, a leak
# or undefined behaviour.
#   tests/fuzz/run.sh [seconds per target] [target...]   (default 30, all)
# Targets: buffer_reader json_reader http_parser command_parser archives start_command
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-30}"
shift || true
out="$root/build/fuzz"
mkdir -p "$out"
cxx="${CLANGXX:-clang++}"
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (install clang and libclang-rt-dev)" >&2
  exit 1
fi
flags=(-std=c++17 -O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -I"$root/remote/common" -I"$root/shared" -I"$root/toskel" -I"$root/tessaro")

# --- message codecs ------------------------------------------------------------
# The libraries the browser readers stand on (the message classes' link with
# its TLS client included), instrumented for coverage once and
# shared by both targets; the message catalogue is generated as the build does.
codec_objects() {
  local obj="$out/codec_obj" gen="$out/codec_gen"
  mkdir -p "$obj"
  python3 "$root/remote/common/remote/catalogue/gen_catalogue.py" \
    --table "$root/remote/common/remote/catalogue/messages.tsv" --out "$gen" --chunks 8
  local srcs=("$root"/remote/common/lib_base/*.cpp "$root"/shared/utils/*.cpp "$root"/remote/common/lib_comm/*.cpp
    "$root"/remote/common/security/*.cpp "$root"/remote/common/remote/*.cpp "$root"/tessaro/lib/codec/*.cpp
    "$gen"/remote/*.cpp)
  printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} sh -c '
    src="$1"; shift; o="'"$obj"'/$(echo "$src" | md5sum | cut -c1-12).o"
    [ "$o" -nt "$src" ] || exec "$@" -fsanitize=fuzzer-no-link -I"'"$gen"'" -c "$src" -o "$o"' _ {} "$cxx" "${flags[@]}"
  # The objects of today's sources only: one of a source since moved or removed stays behind.
  local objs=() src
  for src in "${srcs[@]}"; do objs+=("$obj/$(echo "$src" | md5sum | cut -c1-12).o"); done
  codec_libs=("${objs[@]}" -lcjson -lminizip -luuid -lssl -lcrypto -lz -ldl -lpthread)
}

codec_target() {
  local name="$1"
  shift
  [ -n "${codec_libs+x}" ] || codec_objects
  "$cxx" "${flags[@]}" -fsanitize=fuzzer -I"$out/codec_gen" "$root/tests/fuzz/${name}_fuzz.cpp" "$@" \
    "${codec_libs[@]}" -o "$out/${name}_fuzz"
  mkdir -p "$out/corpus_$name"
}

seed_buffer_reader() {
  local c="$out/corpus_buffer_reader"
  # An answer to MS_MESSAGEBOX (0x809C), an MS_APPSTARTED event (0x000B) and a
  # synthetic list of every field type.
  printf '\x01\x9c\x80\x06\x00\x00\x00' >"$c/messagebox"
  printf '\x00\x0b\x00\x01\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00abc\x07\x00\x00\x00\x01\x02\x00\x00\x00\x01\x00\x00\x00x' >"$c/appstarted"
  printf '\x02\x18\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x0a\x00\x00\x0005/03/2024' >"$c/alltypes"
}

seed_json_reader() {
  local c="$out/corpus_json_reader"
  printf '\x01\x9c\x80{"nreturn":6}' >"$c/messagebox"
  printf '\x00\x58\xa2{"methodId":1,"params":[{"type":"C","value":"x"},{"type":"D","value":"05/03/2024"}]}' >"$c/srvmethodcall2"
  printf '\x02\x05\x0f\x10\x11\x16\x17{"msdatetime":"01/01/2000","tString":"a","tStringList":["b"],"tVariantList":[{"type":"N","value":1}],"TValue":{"type":"L","value":true}}' >"$c/alltypes"
}

# The browser's commands: the parser stands on the codec libraries alone.
seed_command_parser() {
  local c="$out/corpus_command_parser"
  # JSON: start, connect, a send of MS_APPSTARTED (0x000B), a respond to
  # MS_MESSAGEBOX (0x809C); binary: the same send and respond, an
  # acknowledgement and a start with its list.
  printf '\x00{"action":"start","sessions":["a","b"]}' >"$c/start"
  printf '\x00{"action":"execute","event":"connect","session":"s","thread":"T","message":{"charset":"CP1251","program":"p","environment":"e","communication":"c","screenHeight":1,"screenWidth":2,"viewportHeight":3,"viewportWidth":4,"scrollbarSize":5,"endpointBroker":true}}' >"$c/connect"
  printf '\x04{"action":"execute","event":"send","session":"s","thread":"T","promise":"P","message":{"comp":1,"type":11,"remotetype":3,"program":"x","parameters":["a"]}}' >"$c/send"
  printf '\x00{"action":"execute","event":"respond","session":"s","thread":"T","message":{"comp":7,"type":32924,"nreturn":6}}' >"$c/respond"
  printf '\x01\x02\x02\x01\x00\x00\x00s\x01\x00\x00\x00T\x02\x00\x00\x00P1\x01\x00\x0b\x00\x03\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00x' >"$c/send_bin"
  printf '\x01\x02\x03\x01\x00\x00\x00s\x01\x00\x00\x00T\x02\x00\x00\x00R1\x07\x00\x9c\x80\x06\x00\x00\x00' >"$c/respond_bin"
  printf '\x01\x02\x06\x01\x00\x00\x00s\x01\x00\x00\x00T\x02\x00\x00\x00id' >"$c/ack_bin"
  printf '\x01\x01\x02\x00\x00\x00\x02\x00\x00\x00s1\x02\x00\x00\x00s2' >"$c/start_bin"
  # Starts at and past the bound of 64 known sessions, with entries past the
  # end of the frame, and a JSON start over the bound.
  { printf '\x01\x01\x40\x00\x00\x00'; for _ in $(seq 64); do printf '\x01\x00\x00\x00s'; done; } >"$c/start_bin_64"
  { printf '\x01\x01\x41\x00\x00\x00'; for _ in $(seq 65); do printf '\x01\x00\x00\x00s'; done; } >"$c/start_bin_65"
  printf '\x01\x01\x10\x00\x00\x00\x02\x00\x00\x00s1' >"$c/start_bin_past_end"
  { printf '\x00{"action":"start","sessions":["a"'; for _ in $(seq 64); do printf ',""'; done; printf ']}'; } >"$c/start_json_65"
}

# The start command alone, each input describing a frame of up to 1 MiB
# (head, a middle piece repeated, tail: see the target).
start_command_target() {
  codec_target start_command "$root/tessaro/lib/orvelle_command_parser.cpp"
}

seed_start_command() {
  local c="$out/corpus_start_command"
  # Binary: 262,143 empty entries in 1 MiB; 64 entries of a session id;
  # a count that names more entries than the frame holds.
  printf '\x01\xff\xff\x05\x15\x01\xff\xff\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$c/bin_1mib"
  printf '\x01\x40\x00\x05\x29\x01\x40\x00\x00\x00\x20\x00\x00\x000123456789abcdef0123456789abcdef' >"$c/bin_64"
  printf '\x01\x01\x00\x0b\x0b\x01\x02\x00\x00\x00\x02\x00\x00\x00s1' >"$c/bin_past_end"
  # JSON: 65,536 ids, and a handful.
  printf '\x00\xff\xff\x21\x24{"action":"start","sessions":["a",""]}' >"$c/json_many"
  printf '\x00\x00\x00\x00\x00{"action":"start","sessions":["s1","s2","s3"]}' >"$c/json_few"
}

# --- HTTP request parser ---------------------------------------------------------
http_parser_target() {
  local srcs=("$root/tests/fuzz/http_parser_fuzz.cpp" "$root"/toskel/tsk/{lp_http_parser,http_fields,url_coding,lp_buffer}.cpp
    "$root"/toskel/tsk/{log,clock,lin_util,util}.cpp)
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "${srcs[@]}" -lhttp_parser -luuid -lpthread -o "$out/http_parser_fuzz"
  mkdir -p "$out/corpus_http_parser"
}

seed_http_parser() {
  # The first byte picks the piece size and the limits; a few well-formed
  # requests start the run past the request line.
  local c="$out/corpus_http_parser"
  printf '\x07GET /a?x=1&y=&z HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\n\r\n' >"$c/get"
  printf '\x03POST /f HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 9\r\n\r\na=1&b=x+y' >"$c/form"
  printf '\x01POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.0\r\n\r\n' >"$c/chunked"
  # Header-section shapes: tabs as optional whitespace, a folded line, a bare CR.
  printf '\x05POST /t HTTP/1.1\r\nHost: h\r\nContent-Length:\t3\t\r\nX-A: a\tb\r\n\r\nabcGET /n HTTP/1.1\r\n\r\n' >"$c/tabs"
  printf '\x02GET /f#x HTTP/1.1\r\nX: 1\r\n folded\r\nY: 2\rZ: 3\r\n\r\n' >"$c/shapes"
}

# --- archives ------------------------------------------------------------------
# The gzip-family decoders and the MSZip table reader, over the base library.
archives_target() {
  local obj="$out/archives_obj"
  mkdir -p "$obj"
  local srcs=("$root"/remote/common/lib_base/*.cpp "$root"/remote/common/lib_gzip/*.cpp)
  printf '%s\n' "${srcs[@]}" | xargs -P "$(nproc)" -I{} sh -c '
    src="$1"; shift; o="'"$obj"'/$(echo "$src" | md5sum | cut -c1-12).o"
    [ "$o" -nt "$src" ] || exec "$@" -fsanitize=fuzzer-no-link -c "$src" -o "$o"' _ {} "$cxx" "${flags[@]}"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/archives_fuzz.cpp" "$obj"/*.o \
    -lminizip -lcrypto -lz -ldl -lpthread -o "$out/archives_fuzz"
  mkdir -p "$out/corpus_archives"
}

seed_archives() {
  local c="$out/corpus_archives" f="$root/tests/unit/archives/fixtures"
  # Members (first byte 0): gzip of "hello, archive\n", a PKZIP entry stored,
  # pack of "aab", LZW and LZH; an MSZip archive (first byte 1) with one
  # stored-name entry.
  printf '\x00\x1f\x8b\x08\x08\x20\xed\xe6\x65\x00\x03hello.txt\x00\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\x2c\x4a\xce\xc8\x2c\x4b\xe5\x02\x00\x20\xd0\x2e\x51\x0f\x00\x00\x00' >"$c/gzip"
  printf '\x00\x50\x4b\x03\x04\x14\x00\x00\x00\x00\x00\x00\x00\x00\x00\xac\x2a\x93\xd8\x02\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x66\x68\x69' >"$c/pkzip"
  printf '\x00\x1f\x1e\x00\x00\x00\x03\x02\x01\x00ab\xc4' >"$c/pack"
  printf '\x00\x1f\xa0\x00\x01\x00\x00\x06\x10\x00\x00\x10\x00\x01\x07\x00\x00\x00' >"$c/lzh"
  { printf '\x00'; head -c 600 "$f/acgt_b12.Z"; } >"$c/lzw"
  printf '\x01\x44\x42\x41\x40\x00\x00\x00\x00\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\x04\x00\x43\xbe\xb7\xe8\x01\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x61\x00\x04\x00\x00\x00\x64\x2f\x61\x00\x08\x00\x00\x00\x1d\x00\x00\x00\x01\x00\x00\x00\x22\x00\x00\x00' >"$c/mszip"
}

run_target() {
  local name="$1"
  cd "$out"
  "./${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 "corpus_$name"
}

# --- targets -------------------------------------------------------------------
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(buffer_reader json_reader http_parser command_parser archives start_command)
for t in "${targets[@]}"; do
  case "$t" in
    buffer_reader | json_reader)
      codec_target "$t"
      "seed_$t"
      run_target "$t"
      ;;
    command_parser)
      codec_target "$t" "$root/tessaro/lib/orvelle_command_parser.cpp"
      seed_command_parser
      run_target "$t"
      ;;
    start_command)
      start_command_target
      seed_start_command
      run_target "$t"
      ;;
    http_parser)
      http_parser_target
      seed_http_parser
      run_target "$t"
      ;;
    archives)
      archives_target
      seed_archives
      # The decoders' refusals go to standard error; libFuzzer keeps its own.
      (cd "$out" && ./archives_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -close_fd_mask=2 \
        -print_final_stats=1 corpus_archives)
      ;;
    *)
      echo "fuzz: unknown target $t" >&2
      exit 2
      ;;
  esac
done
