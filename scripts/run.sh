#!/usr/bin/env bash
# Builds Arvolin and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The app alone: the test and benchmark programs need the test toolchain, which the test command installs.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DARVOLIN_TESTS=OFF -DARVOLIN_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target arvolin
exec ./build/arvolin "$@"
