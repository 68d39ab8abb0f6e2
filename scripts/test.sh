#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the sanitizer builds and the fuzzers.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
FUZZ_SECONDS=${ARVOLIN_FUZZ_SECONDS:-30}

# Window tests need an X display; start a private one when there is none.
if [ -z "${DISPLAY:-}" ]; then
  display=":$((90 + RANDOM % 100))"
  Xvfb "$display" -screen 0 1920x1200x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
  export DISPLAY="$display"
  for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARVOLIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build -j"$jobs"

echo "== address and undefined-behaviour sanitizers (engine, sheet, story)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DARVOLIN_SANITIZE=address,undefined \
  -DARVOLIN_BENCH=OFF -DARVOLIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-asan -j"$jobs" --target tests_engine tests_sheet tests_story
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir build-asan -L '^(engine|sheet|story)' -j"$jobs" --output-on-failure

echo "== thread sanitizer (clock, scheduler, import worker, story jobs and store)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DARVOLIN_SANITIZE=thread \
  -DARVOLIN_BENCH=OFF -DARVOLIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tests_threads
if ctest --test-dir build-tsan -N -L '^(engine|sheet|story)-threads$' | grep -q 'Total Tests: [1-9]'; then
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan -L '^(engine|sheet|story)-threads$' -j"$jobs" --output-on-failure
fi

echo "== fuzzers (${FUZZ_SECONDS} s each)"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DARVOLIN_FUZZ=ON -DARVOLIN_BENCH=OFF -DARVOLIN_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzzers
for fuzzer in build-fuzz/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/${name%_fuzz}"
  [ -d "$seeds" ] || seeds=""
  # JSON documents are read whole, so their fuzzers also try large inputs (deep or wide ones).
  max_len=""
  case "$name" in sheet_manifest_fuzz | story_json_fuzz | story_answer_fuzz) max_len="-max_len=1048576" ;; esac
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=1024 -timeout=5 $max_len "$corpus" $seeds \
    > "build-fuzz/$name.log" 2>&1 || { tail -n 60 "build-fuzz/$name.log"; exit 1; }
  grep -E '^Done|#[0-9]+.*DONE' "build-fuzz/$name.log" | tail -n 1 || true
done

echo "== unit, integration and end-to-end tests"
ctest --test-dir build -j"$jobs" --output-on-failure
