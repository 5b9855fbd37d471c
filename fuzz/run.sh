#!/usr/bin/env bash
# Runs each fuzz target of the fuzz preset for the given number of seconds (default 60),
# starting from the seed corpus in fuzz/corpus/<target>; the seeds are never modified.
# Exits non-zero on the first finding; the input that shows it is kept in
# build/fuzz/findings/. Usage: fuzz/run.sh [seconds] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_document round_trip dom_ops)

cmake --preset fuzz
cmake --build --preset fuzz
mkdir -p build/fuzz/findings
for target in "${targets[@]}"; do
  work="build/fuzz/work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="build/fuzz/findings/$target-")
  [ "$target" = dom_ops ] || options+=(-dict=fuzz/xml.dict)
  echo "== fuzzing $target for $seconds s"
  "build/fuzz/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target"
done
