#!/usr/bin/env bash
# Builds the fuzz targets (the instrumented tree <build>/fuzz) and their
# seed corpora, runs every target for SECONDS (default 300) in parallel and
# prints, per target, how many inputs it ran and how many findings it made.
#
#   tools/run-fuzz.sh [SECONDS] [TARGET...]      e.g. tools/run-fuzz.sh 600 smbios
#
# Findings (the inputs that crashed, leaked or hung, and the last run's log)
# stay in <build>/fuzz-findings/<target>/; each one becomes a host
# regression test with a small fixture. Environment: CORVANE_BUILD_DIR
# (default: build/ at the top of the tree), CORVANE_FUZZ_JOBS (targets run
# at once; default: half the processors). Exits non-zero when any target
# had a finding.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${CORVANE_BUILD_DIR:-$root/build}
seconds=${1:-300}
shift || true
jobs=${CORVANE_FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}

bash "$root/tools/setup.sh"
configure=(cmake -S "$root" -B "$build" -DCORVANE_BUILD_FUZZERS=ON)
[[ -f "$build/CMakeCache.txt" ]] || configure+=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
"${configure[@]}" >/dev/null
cmake --build "$build" --target corvane-fuzz-build corvane-fuzz-seeds

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for bin in "$build"/fuzz/tests/fuzz/fuzz-*; do
    [[ -x "$bin" && -f "$bin" ]] && targets+=("$(basename "$bin" | sed 's/^fuzz-//')")
  done
fi
[[ ${#targets[@]} -gt 0 ]] || { echo "run-fuzz.sh: no fuzz targets in $build/fuzz/tests/fuzz" >&2; exit 1; }

echo "run-fuzz.sh: ${#targets[@]} targets, ${seconds} s each, $jobs at a time"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
running=0
for name in "${targets[@]}"; do
  bash "$root/tests/fuzz/run-target.sh" "$build/fuzz/tests/fuzz/fuzz-$name" "$build/fuzz-seeds/$name" \
    "$seconds" "$build/fuzz-findings/$name" >"$results/$name" 2>&1 &
  running=$((running + 1))
  if [[ $running -ge $jobs ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
for name in "${targets[@]}"; do
  cat "$results/$name"
  head -n 1 "$results/$name" | grep -q ', 0 findings$' || failed=1
done
exit $failed
