#!/usr/bin/env bash
# Sets the machine up, builds everything and runs every test (host and
# emulator tests; the emulator tests boot in parallel).
#
#   tools/run-tests.sh [ctest options...]     e.g. -L host, -R selftest
#
# Environment: CORVANE_BUILD_DIR (default: build/ at the top of the tree),
# CORVANE_BUILD_TYPE (default RelWithDebInfo), CORVANE_JOBS (default: nproc).
# Exits non-zero when set-up, the build or any test fails, or when no test ran.

set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
jobs=${CORVANE_JOBS:-$(nproc)}

bash "$root/tools/setup.sh"

configure=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${CORVANE_BUILD_TYPE:-RelWithDebInfo}")
# Keep whatever generator an existing build directory was made with.
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja)
"${configure[@]}"
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" "$@"
