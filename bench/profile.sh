#!/usr/bin/env bash
# Profiles our parse and round trip on one input with perf: builds the benchmarks with
# optimisation, debug information and frame pointers into build/bench-prof, records
# bench_xml running only our benchmark, and prints the hottest functions, both by their
# own time and with their callees.
#
# Usage: bench/profile.sh [Parse|RoundTrip] [input, default config_8m.xml]
# Needs the inputs of bench/run.sh (build/bench/inputs) and perf (Debian linux-perf).
set -euo pipefail
cd "$(dirname "$0")/.."

KIND=${1:-Parse}
INPUT=${2:-config_8m.xml}
BUILD=build/bench-prof
INPUTS=build/bench/inputs
OUT=$BUILD/perf
[ -f "$INPUTS/$INPUT" ] || python3 bench/gen_inputs.py "$INPUTS"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DDIRPIN_BUILD_BENCH=ON \
  -DDIRPIN_BUILD_TESTS=OFF -DCMAKE_CXX_FLAGS="-g -fno-omit-frame-pointer" >/dev/null
cmake --build "$BUILD" --target bench_xml -j6 >/dev/null
mkdir -p "$OUT"

DATA=$OUT/$KIND-$INPUT.data
perf record -q -F 1999 -g -o "$DATA" -- "$BUILD/bench/bench_xml" --inputs="$INPUTS" \
  --skip-check --benchmark_filter="^$KIND/dirpin/$INPUT/" --benchmark_min_time=3 >/dev/null
echo "== $KIND/dirpin/$INPUT: self time"
perf report -i "$DATA" --no-children --sort symbol --percent-limit 0.7 --stdio 2>/dev/null |
  grep -E '^ +[0-9]' | head -40
echo "== $KIND/dirpin/$INPUT: with callees"
perf report -i "$DATA" --children --sort symbol --percent-limit 3 --stdio 2>/dev/null |
  grep -E '^ +[0-9]' | head -40
