#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (plus ASan and UBSan; see
# tests/fuzz/CMakeLists.txt) and runs each for a bounded time from its
# committed seeds (tests/fuzz/corpus/<target>) and dictionary
# (tests/fuzz/dict/<target>.dict, where one exists). Exits non-zero when a
# fuzzer finds a crash, a leak or undefined behaviour.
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
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$root/tests/fuzz" -B "$out" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" "${launcher[@]}" >/dev/null

# The runs add what they find to build/fuzz/corpus_<target>, which starts
# from the committed seeds. Each run's output goes to build/fuzz/<target>.log
# and its exit status to build/fuzz/<target>.rc.
run_target() {
  local name="$1"
  shift
  mkdir -p "$out/corpus_$name"
  cp "$root/tests/fuzz/corpus/$name"/* "$out/corpus_$name/"
  local dict=()
  [ -f "$root/tests/fuzz/dict/$name.dict" ] && dict=(-dict="$root/tests/fuzz/dict/$name.dict")
  local rc=0
  (cd "$out" && "./${name}_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "${dict[@]}" "$@" "corpus_$name") > "$out/$name.log" 2>&1 || rc=$?
  echo "$rc" > "$out/$name.rc"
}

# --- targets -------------------------------------------------------------------
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(buffer_reader json_reader http_parser command_parser archives start_command)
for t in "${targets[@]}"; do
  case "$t" in
    buffer_reader | json_reader | command_parser | start_command | http_parser | archives) ;;
    *)
      echo "fuzz: unknown target $t" >&2
      exit 2
      ;;
  esac
done
# One build of them all (they share most objects), then the runs side by side,
# one a core, so the time they take shrinks with more cores.
cmake --build "$out" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"
slots="$(nproc)"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do sleep 0.2; done
  rm -f "$out/$t.rc"
  case "$t" in
    archives)
      # The decoders' refusals go to standard error; libFuzzer keeps its own.
      run_target "$t" -close_fd_mask=2 &
      ;;
    *) run_target "$t" & ;;
  esac
done
wait
failed=0
for t in "${targets[@]}"; do
  echo "--- $t"
  cat "$out/$t.log"
  rc="$(cat "$out/$t.rc" 2>/dev/null || echo 1)"
  if [ "$rc" -ne 0 ]; then
    echo "fuzz: $t failed ($rc)"
    failed=1
  fi
done
exit "$failed"
