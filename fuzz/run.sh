#!/usr/bin/env bash
# Runs each fuzz target of the fuzz preset for the given number of seconds (default 60),
# starting from the seed corpus in fuzz/corpus/<target>; the seeds are never modified.
# Exits non-zero on the first finding; the input that shows it is kept in
# build/<preset>/findings/. Usage: fuzz/run.sh [seconds] [target...]; FUZZ_PRESET=fuzz-tsan
# runs the targets built with ThreadSanitizer instead.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${FUZZ_PRESET:-fuzz}"
# A finding's report names its frames and globals through the symbolizer of the clang that
# builds the targets, never one that happens to be on PATH: the suppression of the fuzzer's
# counters below matches only a named global, so without it every run would fail on them.
symbolizer=$(clang++ -print-prog-name=llvm-symbolizer)
if [ ! -x "$symbolizer" ]; then
  echo "fuzz/run.sh: $symbolizer is missing (Debian package llvm-14)" >&2
  exit 1
fi
export ASAN_SYMBOLIZER_PATH="$symbolizer" TSAN_SYMBOLIZER_PATH="$symbolizer"
# Under ThreadSanitizer a race is a finding; the fuzzer's own counters race by design.
[ "$preset" != fuzz-tsan ] ||
  export TSAN_OPTIONS="suppressions=$PWD/fuzz/tsan.supp:halt_on_error=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"

seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(read_document read_pieces round_trip dom_ops oracle_libxml2 layout_copy)

cmake --preset "$preset"
cmake --build --preset "$preset"
mkdir -p "build/$preset/findings"
for target in "${targets[@]}"; do
  work="build/$preset/work/$target"
  rm -rf "$work"
  mkdir -p "$work"
  options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
           -artifact_prefix="build/$preset/findings/$target-")
  [ "$target" = dom_ops ] || options+=(-dict=fuzz/xml.dict)
  echo "== fuzzing $target for $seconds s"
  "build/$preset/fuzz/$target" "${options[@]}" "$work" "fuzz/corpus/$target"
done
