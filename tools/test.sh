#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the plain build, the
# front-end's codec tests and the end-to-end road in headless Chromium against
# that build, the ASan+UBSan build of the same tests, and the TSan build of the
# concurrent ones.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash tools/setup.sh clang libclang-rt-dev chromium chromium-driver nodejs || exit 1
command -v npm >/dev/null || bash tools/setup.sh npm || exit 1
jobs="$(nproc)"
# Most tests spend their time waiting on sockets, timers and threads, not
# computing: twice as many at once as there are cores keeps the cores busy.
test_jobs=$((jobs * 2))
start=$SECONDS
status=0
total_passed=0
total_failed=0
failed_names=()
failed_output=""

# Each stage's wall time and the CPU time (user+sys) of all it ran, so a
# slower or busier machine can tell where the time goes.
tick="$(getconf CLK_TCK)"
stages=()
cpu_ticks() { awk '{print $16 + $17}' "/proc/$$/stat"; }  # reaped children's user+sys
stage_begin() { stage_name="$1"; stage_wall=$SECONDS; stage_cpu="$(cpu_ticks)"; }
stage_end() {
  local cpu=$(( ($(cpu_ticks) - stage_cpu) / tick ))
  stages+=("$(printf '%-16s wall %5d s  cpu %6d s' "$stage_name" $((SECONDS - stage_wall)) "$cpu")")
  echo "--- ${stages[-1]}"
}
bash tools/check_layers.sh -q || status=1  # libraries include only downwards

# The builds below are batched and share precompiled standard headers, which
# would hide an include a file lacks: every source (and every header no
# source includes first) also compiles on its own in the default mode,
# syntax only, without them.
mkdir -p build
echo "=== each source on its own"
stage_begin "compile each"
if bash tools/compile_each.sh build/each > build/compile_each.log 2>&1; then
  tail -1 build/compile_each.log
  total_passed=$((total_passed + 1))
else
  grep -E "error|FAILED" build/compile_each.log | head -40
  tail -1 build/compile_each.log
  status=1
  total_failed=$((total_failed + 1))
fi
stage_end

run_build() {  # <dir> <ctest args...> ; cmake args come from $cfg, targets from $build_targets
  local dir="$1"; shift
  echo "=== build $dir"
  stage_begin "build ${dir#build/}"
  cmake -S . -B "$dir" -G Ninja "${cfg[@]}" >/dev/null && cmake --build "$dir" -j "$jobs" --target "${build_targets[@]}"
  local built=$?
  stage_end
  [ $built -eq 0 ] || return 1
  echo "=== tests $dir"
  stage_begin "tests ${dir#build/}"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" "$@" 2>&1 | tee "$dir/ctest.log"
  local rc=${PIPESTATUS[0]}
  stage_end
  # "N% tests passed, F tests failed out of T"
  local line
  line="$(grep -E 'tests failed out of [0-9]+' "$dir/ctest.log" | tail -1)"
  if [ -n "$line" ]; then
    local f t
    f="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")"
    t="$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")"
    total_failed=$((total_failed + f))
    total_passed=$((total_passed + t - f))
  fi
  # The failed tests' names again at the very end, where a short tail shows them.
  while read -r name; do
    failed_names+=("${dir#build/}: $name")
  done < <(sed -n '/The following tests FAILED:/,/^Errors while/p' "$dir/ctest.log" | grep -E '^\s+[0-9]+ - ' | sed -E 's/^\s+[0-9]+ - //')
  # What each failed test printed, shortened, for the end too: a run that
  # only keeps the tail of this output still shows why.
  failed_output+="$(awk -v build="${dir#build/}" '
    /Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ { n = 0; on = 1; sub(/ \.\.\.+.*/, ""); print "--- " build ":" $0; next }
    /^ *[0-9]+\/[0-9]+ Test +#/ || /^ +Start +[0-9]+:/ || /tests passed, / { on = 0 }
    on && !/^\[( RUN|----|====|  PASSED)/ && !/^(Running main|Note: Google Test filter)/ && n++ < 40' "$dir/ctest.log")"$'\n'
  return "$rc"
}

node_tests() {  # <name> <node --test arguments...>; TAP totals join the others
  local name="$1"; shift
  local log="build/$name.log"
  echo "=== $name"
  node --test --test-reporter=tap "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local p f
  p="$(grep -E '^# pass [0-9]+' "$log" | tail -1 | awk '{print $3}')"
  f="$(grep -E '^# fail [0-9]+' "$log" | tail -1 | awk '{print $3}')"
  total_passed=$((total_passed + ${p:-0}))
  total_failed=$((total_failed + ${f:-0}))
  [ "$rc" -ne 0 ] && [ "${f:-0}" -eq 0 ] && total_failed=$((total_failed + 1))
  return "$rc"
}

# Nothing reads the plain build's debug information here; line tables are
# enough for the sanitizers' reports. Each library and test program compiles
# in a few batches: the three builds are most of the command's time. The
# plain build makes everything (the end-to-end road runs its programs), the
# sanitizer builds only the test programs and what they load.
# build/release is the run command's build too (tools/release_config.sh).
source tools/release_config.sh
cfg=("${release_cfg[@]}")
build_targets=(all)
run_build build/release || status=1
build_targets=(tessaro_tests)
# The run command configures and builds this folder as it stands: after the
# build above, nothing may be left for it to do.
if cmake -S . -B build/release -G Ninja "${release_cfg[@]}" >/dev/null &&
  cmake --build build/release --target "${run_targets[@]}" | grep -q "no work to do"; then
  echo "run command's build: nothing left to build"
  total_passed=$((total_passed + 1))
else
  echo "run command's build: FAILED, it would build again"
  status=1
  total_failed=$((total_failed + 1))
fi

# The front-end: its codecs, then the road through the release build in
# headless Chromium (a screenshot of a failure lands in build/e2e-failure.png).
stage_begin frontend
node_tests frontend-tests frontend/test || status=1
stage_end
stage_begin e2e
if (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error); then
  TESSARO_BUILD=build/release node_tests e2e-tests --test-concurrency=1 tests/e2e || status=1
else
  echo "e2e: npm ci failed"
  status=1
  total_failed=$((total_failed + 1))
fi
stage_end

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTESSARO_SANITIZE=address -DTESSARO_UNITY_BUILD=ON)
run_build build/asan || status=1

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tools/tsan.supp"
cfg=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DTESSARO_SANITIZE=thread -DTESSARO_UNITY_BUILD=ON)
run_build build/tsan -L concurrent --no-tests=ignore || status=1

# Bounded fuzz runs of the parsers of outside input (libFuzzer, ASan, UBSan).
echo "=== fuzz"
stage_begin fuzz
if bash tests/fuzz/run.sh "${TESSARO_FUZZ_SECONDS:-15}" > build/fuzz.log 2>&1; then
  grep -E "^Done [0-9]+ runs" build/fuzz.log || true
  echo "fuzz: no fault found"
else
  tail -40 build/fuzz.log
  echo "fuzz: FAILED"
  status=1
fi
stage_end

[ -n "${failed_output//[$'\n']/}" ] && printf '=== what the failed tests printed\n%s' "$failed_output"
printf '%s\n' "${stages[@]}"
[ ${#failed_names[@]} -gt 0 ] && printf 'failed: %s\n' "${failed_names[@]}"

echo "=== all tests took $((SECONDS - start)) s; $([ $status -eq 0 ] && echo PASSED || echo FAILED)"
[ $status -ne 0 ] && [ $total_failed -eq 0 ] && total_failed=1  # a build that failed counts
echo "total: $total_passed passed, $total_failed failed"
exit $status
