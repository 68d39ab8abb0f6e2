#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the sanitizer builds and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests

# What the installer installed is required: a test that finds a tool missing fails, not skips.
export ARVOLIN_REQUIRE_INSTALLED=1

jobs=$(nproc)
# Many tests wait on child windows and processes, so more of them run at once than there are cores.
test_jobs=$((jobs < 4 ? 4 : jobs))
FUZZ_SECONDS=${ARVOLIN_FUZZ_SECONDS:-30}
# What runs behind the stages (the X server, the benchmark build) ends with the script.
background=()
trap 'for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
# Line tables are all a backtrace or a sanitizer report needs; full debug information doubles the
# compile time of template-heavy files. Line tables carry no variable locations, so GCC's tracking
# of them is work thrown away (the code is the same without it).
lines="-g1 -fno-var-tracking"
# The sanitizer builds (Debug) optimise lightly, as the sanitizers are meant to run: unoptimised,
# their heavy tests took twice the time, for a tenth less compiling.
debug_info=(-DCMAKE_C_FLAGS_DEBUG="-O1 $lines" -DCMAKE_CXX_FLAGS_DEBUG="-O1 $lines"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $lines -DNDEBUG"
  # LLVM's linker links a program in about a third of the time of the default one.
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld
  # A fresh build compiles each test program's sources in batches: their shared headers (the JSON
  # library, GoogleTest) are read and their templates compiled once a batch.
  -DARVOLIN_UNITY_TESTS=ON)

# Window tests need an X display; start a private one when there is none, on a display number no
# other server holds (several runs may share the machine).
if [ -z "${DISPLAY:-}" ]; then
  for number in $(seq 90 189 | shuf); do
    [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
    Xvfb ":$number" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      DISPLAY=":$number" xdpyinfo >/dev/null 2>&1 && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if DISPLAY=":$number" xdpyinfo >/dev/null 2>&1 && kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$number"
      background+=("$xvfb_pid")
      break
    fi
    kill "$xvfb_pid" 2>/dev/null || true
  done
  [ -n "${DISPLAY:-}" ] || { echo "could not start a private X server" >&2; exit 1; }
fi

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${debug_info[@]}" -DARVOLIN_WARNINGS_AS_ERRORS=ON \
  -DARVOLIN_TESTS=ON -DARVOLIN_BENCH=ON >/dev/null
cmake --build build -j"$jobs" --target arvolin test_programs tool_programs
# The benchmark programs are built but no test runs them: they build behind the stages below, at
# the lowest priority, on what the sanitizer builds, the fuzzers and the tests leave idle.
nice -n 19 ninja -C build -j"$jobs" >build/benchmark-build.log 2>&1 &
benchmark_build=$!
background+=("$benchmark_build")

# The sanitizer builds use clang: it compiles instrumented code about twice as fast as GCC. One
# build with the address and undefined-behaviour sanitizers serves both their tests and the
# fuzzers (its code also carries libFuzzer's coverage hooks); each sanitizer build makes only the
# programs its stage runs. Their libraries compile in unity batches too (about a minute less each):
# the normal build above, one file a unit, is the one that finds a missing include.
sanitizer_build=(-DCMAKE_BUILD_TYPE=Debug "${debug_info[@]}" -DCMAKE_UNITY_BUILD=ON -DARVOLIN_BENCH=OFF
  -DARVOLIN_WARNINGS_AS_ERRORS=ON)
echo "== address and undefined-behaviour sanitizers (process, engine, sheet with the manager's window, story, the main window's manager)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja "${sanitizer_build[@]}" \
  -DARVOLIN_SANITIZE=address,undefined -DARVOLIN_FUZZ=ON >/dev/null
# The sheet label holds the manager window's own tests (their child is this build's executable);
# the main window's program adds the manager driven from the main window.
cmake --build build-asan -j"$jobs" --target tests_process tests_engine tests_sheet tests_story main_window_tests fuzzers
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L '^(process|engine|sheet|story)' -j"$test_jobs" --output-on-failure
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L '^main_window$' -R '^(SheetMusicManagerEndToEnd|SheetMusicEditorButton)\.' \
  -j"$test_jobs" --output-on-failure

echo "== thread sanitizer (clock, scheduler, import worker, story jobs and store, the player's and main window's loads)"
CC=clang CXX=clang++ cmake -S . -B build-tsan -G Ninja "${sanitizer_build[@]}" -DARVOLIN_SANITIZE=thread >/dev/null
cmake --build build-tsan -j"$jobs" --target tests_engine_threads tests_sheet_threads tests_story_threads \
  tests_app_threads tests_main_window_threads
if ctest --test-dir build-tsan -N -L '^(engine|sheet|story|app|main_window)-threads$' | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan-suppressions.txt" \
    ctest --test-dir build-tsan -L '^(engine|sheet|story|app|main_window)-threads$' -j"$test_jobs" --output-on-failure
fi

echo "== fuzzers (${FUZZ_SECONDS} s each)"
# Each fuzzer is one process: as many run at once as there are cores. A unit is given a minute:
# side by side on a busy machine, a slow but finite input (a dense MIDI file under the sanitizers)
# can take several seconds, and only a hang is a finding.
run_fuzzer() {
  local fuzzer=$1 name corpus seeds max_len
  name=$(basename "$fuzzer")
  corpus="build-asan/corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  # JSON documents are read whole, so their fuzzers also try large inputs (deep or wide ones).
  max_len=""
  case "$name" in sheet_manifest_fuzz | sheet_score_fuzz | story_json_fuzz | story_answer_fuzz) max_len="-max_len=1048576" ;; esac
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=1024 -timeout=60 $max_len "$corpus" $seeds \
    > "build-asan/$name.log" 2>&1
}
fuzzers=()
for fuzzer in build-asan/tests/fuzz/*_fuzz; do [ -x "$fuzzer" ] && fuzzers+=("$fuzzer"); done
for ((first = 0; first < ${#fuzzers[@]}; first += jobs)); do
  pids=()
  for fuzzer in "${fuzzers[@]:first:jobs}"; do run_fuzzer "$fuzzer" & pids+=($!); done
  failed=""
  for index in "${!pids[@]}"; do wait "${pids[$index]}" || failed+=" ${fuzzers[first + index]}"; done
  for fuzzer in "${fuzzers[@]:first:jobs}"; do
    grep -E '^Done|#[0-9]+.*DONE' "build-asan/$(basename "$fuzzer").log" | tail -n 1 || true
  done
  for fuzzer in $failed; do tail -n 60 "build-asan/$(basename "$fuzzer").log"; done
  [ -z "$failed" ] || exit 1
done

echo "== unit, integration and end-to-end tests"
ctest --test-dir build -j"$test_jobs" --output-on-failure

echo "== benchmark programs"
wait "$benchmark_build" || { tail -n 60 build/benchmark-build.log; exit 1; }
tail -n 1 build/benchmark-build.log
