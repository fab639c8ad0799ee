#!/usr/bin/env bash
# Runs one fuzz target for a fixed time and prints one line:
#   <name>: <executions> executions, <findings> findings
# followed, when there are findings, by the sanitizer's report and where the
# inputs that caused them were kept.
#
#   run-target.sh BINARY SEEDS SECONDS FINDINGS
#
# BINARY the libFuzzer target, SEEDS its seed corpus (read only; may be
# missing), FINDINGS the directory that keeps inputs that crashed, leaked or
# hung (one file each, named by libFuzzer). New inputs that the run finds
# interesting go to a scratch corpus that is removed afterwards. Exits
# non-zero when the run had findings or the target could not run.
set -uo pipefail

bin=${1:?usage: run-target.sh BINARY SEEDS SECONDS FINDINGS}
seeds=${2:?} seconds=${3:?} findings=${4:?}
name=$(basename "$bin")
name=${name#fuzz-}

if [[ ! -x "$bin" ]]; then
  echo "$name: no fuzz target at $bin (the fuzz tree is built with the normal build, or by tools/run-fuzz.sh)"
  exit 1
fi
mkdir -p "$findings"
corpus=$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz-$name.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
dirs=("$corpus")
[[ -d "$seeds" ]] && dirs+=("$seeds")

count_findings() { find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
before=$(count_findings)
log="$findings/last-run.log"
"$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=20 -rss_limit_mb=2560 \
  -artifact_prefix="$findings/" "${dirs[@]}" >"$log" 2>&1
status=$?
after=$(count_findings)
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
found=$((after - before))
# A sanitizer report without an artifact (the target died another way) is
# a finding too.
if [[ $status -ne 0 && $found -eq 0 ]]; then found=1; fi
echo "$name: ${executions:-0} executions, $found findings"
if [[ $found -ne 0 ]]; then
  grep -E '^(==[0-9]+==|SUMMARY|fuzz target:|fake firmware:|.*runtime error)' "$log" | head -n 20
  echo "$name: log in $log, inputs in $findings/"
  exit 1
fi
exit 0
