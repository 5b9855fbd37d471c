#!/usr/bin/env bash
# Runs the whole benchmark comparison and writes docs/BENCHMARKS.md: installs the peer
# libraries and tools a fresh Debian machine lacks, builds the bench preset, generates the
# inputs, runs parse / round trip / FindNode (bench_xml), peak memory (one process per
# library), many attributes against many siblings (bench_attributes) and the whole tool
# (hyperfine), then writes the report.
#
# Usage: bench/run.sh            (from anywhere; needs root for apt-get when something is missing)
# BENCH_CODE, when set, says in the report what code was measured (default: the commit).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=build/bench
INPUTS=$BUILD/inputs
RESULTS=$BUILD/results
WORK=$BUILD/work

# The peers by label, with the name and the Debian package each label stands for. This is
# the one place that says which peer is which; the code uses the labels, the report the
# names (and the packages' versions).
PEERS=(
  "A pugixml libpugixml-dev"
  "B TinyXML-2 libtinyxml2-dev"
  "C RapidXML librapidxml-dev"
  "D libxml2 libxml2-dev"
)
# E: the command-line XML editor the whole tool is compared with (name, package and
# command).
EDITOR_NAME=XMLStarlet
EDITOR_PACKAGE=xmlstarlet
EDITOR_COMMAND=xmlstarlet

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

need=()
for package in cmake g++ python3 libbenchmark-dev shared-mime-info hyperfine \
  "$EDITOR_PACKAGE"; do
  installed "$package" || need+=("$package")
done
for peer in "${PEERS[@]}"; do
  package=${peer##* }
  installed "$package" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake --workflow --preset bench

rm -rf "$RESULTS" "$WORK"
mkdir -p "$RESULTS" "$WORK"
python3 bench/gen_inputs.py "$INPUTS"

# Our reader refuses a few constructs by design; the real file must not contain them.
if ! "$BUILD/bench/peakmem_dirpin" "$INPUTS/mime.xml" >/dev/null; then
  echo "our reader refuses $INPUTS/mime.xml: choose another real file in bench/gen_inputs.py" >&2
  exit 1
fi

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)

# Parse, round trip, FindNode and the pieces of the whole tool's time, medians of 5
# repetitions. First one process checks that every library reads every input as ours does;
# then each library runs on each input in a fresh process for every repetition, so that
# no benchmark inherits the heap another one left behind.
BENCH=("$BUILD/bench/bench_xml" --inputs="$INPUTS" --work="$WORK")
REPEAT=(--benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  --benchmark_out_format=json)
"${BENCH[@]}" --check-only
"${BENCH[@]}" --input=config_50k.xml --skip-check --benchmark_filter='^BM_' "${REPEAT[@]}" \
  --benchmark_out="$RESULTS/bench_findnode.json"
# The repetitions of the libraries alternate, one process each, so that a slow phase of
# the machine falls on all of them alike; the report takes each one's median.
ROUNDS=5
for file in config_50k.xml config_1m.xml config_8m.xml config_64m.xml mime.xml; do
  for round in $(seq 1 $ROUNDS); do
    for label in dirpin A B C D; do
      "${BENCH[@]}" --input="$file" --skip-check --benchmark_filter="/$label/" \
        --benchmark_out_format=json --benchmark_out="$RESULTS/bench_${label}_${file}_$round.json"
    done
  done
done

# Ours on one core (the process pinned to one CPU, where it starts no helper thread): the
# single-threaded speed of parse and round trip.
ONE_CORE=$(( $(nproc) - 1 ))
for file in config_50k.xml config_1m.xml config_8m.xml config_64m.xml mime.xml; do
  for round in $(seq 1 $ROUNDS); do
    taskset -c "$ONE_CORE" "${BENCH[@]}" --input="$file" --skip-check \
      --benchmark_filter='^(Parse|RoundTrip)/dirpin/' --benchmark_out_format=json \
      --benchmark_out="$RESULTS/onecore_${file}_$round.json"
  done
done

# Many attributes on one element against as many siblings (ours only), the two taking
# turns, one process each.
for round in $(seq 1 $ROUNDS); do
  for kind in ManyAttributes ManySiblings; do
    "$BUILD/bench/bench_attributes" --benchmark_filter="^$kind/" --benchmark_out_format=json \
      --benchmark_out="$RESULTS/bench_attributes_${kind}_$round.json"
  done
done

# Peak memory: one process per library and file.
for file in config_8m.xml config_64m.xml mime.xml; do
  for label in dirpin a b c d; do
    "$BUILD/bench/peakmem_$label" "$INPUTS/$file" >>"$RESULTS/peakmem.jsonl"
  done
done

# The whole tool on a fresh copy of the file for every run, against a plain copy, a
# durable copy, the floor of a crash-safe edit (the same bytes to a new file, flushed,
# renamed over the old one, the directory flushed) and the command-line editor doing the
# same edit.
NEW_DIRECTORY=/opt/tessaly/bench/
EDIT_PATH=/CONFIG/EnvironmentOptions/TessalyDirectory/@Value
for size in 50k 8m; do
  input=$INPUTS/config_$size.xml
  work=$WORK/config_$size.xml
  # The edit must really happen, or the tool would skip the write.
  cp "$input" "$work"
  "$BUILD/dirpin" "$work" "$NEW_DIRECTORY"
  grep -q "Value=\"$NEW_DIRECTORY\"" "$work" || { echo "dirpin did not edit $work" >&2; exit 1; }
  # The floor gets the very bytes dirpin writes.
  cp "$work" "$WORK/new_$size.xml"
  cp "$input" "$work"
  "$EDITOR_COMMAND" ed -L -u "$EDIT_PATH" -v "$NEW_DIRECTORY" "$work"
  grep -q "Value=\"$NEW_DIRECTORY\"" "$work" || { echo "$EDITOR_NAME did not edit $work" >&2; exit 1; }

  # Rounds of a few runs each, so that the commands take turns through the machine's
  # slow and fast phases; the report joins the rounds.
  for round in $(seq 1 $ROUNDS); do
    hyperfine -N --warmup 3 --runs 8 --prepare "cp $input $work" \
      --export-json "$RESULTS/onecore_tool_${size}_$round.json" \
      -n dirpin "taskset -c $ONE_CORE $BUILD/dirpin $work $NEW_DIRECTORY"
    hyperfine -N --warmup 3 --runs 8 --prepare "cp $input $work" \
      --export-json "$RESULTS/tool_${size}_$round.json" \
      -n dirpin "$BUILD/dirpin $work $NEW_DIRECTORY" \
      -n cp "cp $input $work" \
      -n dd "dd if=$input of=$work bs=1M conv=fsync status=none" \
      -n floor "$BUILD/bench/replace_floor $WORK/new_$size.xml $work" \
      -n E "$EDITOR_COMMAND ed -L -u $EDIT_PATH -v $NEW_DIRECTORY $work"
  done
done

report_peers=()
for peer in "${PEERS[@]}" "E $EDITOR_NAME $EDITOR_PACKAGE"; do
  report_peers+=(--peer "$peer")
done
python3 bench/report.py --results "$RESULTS" --inputs "$INPUTS" --load "$LOAD_BEFORE" \
  --command "bench/run.sh" --code "${BENCH_CODE:-}" "${report_peers[@]}" --out docs/BENCHMARKS.md
echo "wrote docs/BENCHMARKS.md"
