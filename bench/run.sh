#!/usr/bin/env bash
# Runs the whole benchmark comparison and writes docs/BENCHMARKS.md: installs the peer
# libraries and tools a fresh Debian machine lacks, builds the bench preset, generates the
# inputs, runs parse / round trip / FindNode (bench_xml), peak memory (one process per
# library), many attributes against many siblings (bench_attributes) and the whole tool
# (hyperfine), then the figures against the main peer on one core (parse from the file with
# the tree released, instructions per parse under callgrind, peak memory, the whole tool
# against a floor in C) and the huge-page and background-population machinery in builds
# without it, and writes the report.
#
# Usage: bench/run.sh            (from anywhere; needs root for apt-get when something is missing)
#        bench/run.sh --report   writes docs/BENCHMARKS.md again from the last run's results
#                                (after bench/analysis.md or bench/report.py changed)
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

write_report() {
  local report_peers=() peer
  for peer in "${PEERS[@]}" "E $EDITOR_NAME $EDITOR_PACKAGE"; do
    report_peers+=(--peer "$peer")
  done
  python3 bench/report.py --results "$RESULTS" --inputs "$INPUTS" --load "$(cat "$RESULTS/load")" \
    --started "$(cat "$RESULTS/started")" \
    --command "bench/run.sh" --code "$(cat "$RESULTS/code")" "${report_peers[@]}" \
    --out docs/BENCHMARKS.md
  echo "wrote docs/BENCHMARKS.md"
}
if [ "${1:-}" = --report ]; then
  write_report
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

need=()
for package in cmake g++ gcc python3 libbenchmark-dev shared-mime-info hyperfine valgrind \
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

# Ours built without parts of the memory machinery, for the figures that compare them:
# name, build directory and the options it differs by. Without threads there is no
# background population of pages either; on one core that is the only difference, since
# the pieces of a read or a write take as many threads as the process has processors.
VARIANTS=(
  "default $BUILD"
  "nohuge build/bench-nohuge -DDIRPIN_HUGE_PAGES=OFF"
  "nothreads build/bench-nothreads -DDIRPIN_THREADS=OFF"
  "plain build/bench-plain -DDIRPIN_HUGE_PAGES=OFF -DDIRPIN_THREADS=OFF"
)
for variant in "${VARIANTS[@]:1}"; do
  read -r _ dir options <<<"$variant"
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDIRPIN_BUILD_BENCH=ON \
    -DDIRPIN_BUILD_TESTS=OFF $options >/dev/null
  cmake --build "$dir" --target parsefile_dirpin dirpin -j6 >/dev/null
done
variant_dir() {
  local variant name dir
  for variant in "${VARIANTS[@]}"; do
    read -r name dir _ <<<"$variant"
    [ "$name" = "$1" ] && echo "$dir" && return
  done
}

rm -rf "$RESULTS" "$WORK"
mkdir -p "$RESULTS" "$WORK"
python3 bench/gen_inputs.py "$INPUTS"

# Our reader refuses a few constructs by design; the real file must not contain them.
if ! "$BUILD/bench/peakmem_dirpin" "$INPUTS/mime.xml" >/dev/null; then
  echo "our reader refuses $INPUTS/mime.xml: choose another real file in bench/gen_inputs.py" >&2
  exit 1
fi

cut -d' ' -f1-3 /proc/loadavg >"$RESULTS/load"
date '+%Y-%m-%d %H:%M' >"$RESULTS/started"
echo "${BENCH_CODE:-}" >"$RESULTS/code"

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

# Parse from the file with the tree released, ours against the main peer, one process per
# library, size and round (the first parse of each is that of a fresh process), the two
# taking turns. One core: ours without threads, so that no helper thread (the background
# population of pages does not look at the processors the process may use) competes with
# the parser; all cores: ours as built.
PARSE_FILES=(config_50k.xml:200 config_8m.xml:20 config_64m.xml:5 config_256m.xml:3)
# parse_file OUT ROUND CORES VARIANT PROGRAM FILE COUNT: one process, one line of JSON
# appended to $RESULTS/OUT.
parse_file() {
  local pin=()
  [ "$3" = one ] && pin=(taskset -c "$ONE_CORE")
  local run
  run=$("${pin[@]}" "$5" "$INPUTS/$6" "$7")
  echo "{\"round\": $2, \"cores\": \"$3\", \"variant\": \"$4\", \"run\": $run}" >>"$RESULTS/$1"
}
for round in $(seq 1 $ROUNDS); do
  for entry in "${PARSE_FILES[@]}"; do
    file=${entry%%:*}
    count=${entry##*:}
    for cores in one all; do
      variant=default
      [ $cores = one ] && variant=nothreads
      ours=$(variant_dir $variant)/bench/parsefile_dirpin
      peer=$BUILD/bench/parsefile_a
      # The order alternates from round to round.
      if [ $((round % 2)) = 1 ]; then
        parse_file parsefile.jsonl "$round" $cores $variant "$ours" "$file" "$count"
        parse_file parsefile.jsonl "$round" $cores peer "$peer" "$file" "$count"
      else
        parse_file parsefile.jsonl "$round" $cores peer "$peer" "$file" "$count"
        parse_file parsefile.jsonl "$round" $cores $variant "$ours" "$file" "$count"
      fi
    done
  done
done

# The memory machinery: ours in every variant, one core and all cores, the variants
# taking turns.
MACHINERY_ROUNDS=7
for round in $(seq 1 $MACHINERY_ROUNDS); do
  for entry in config_8m.xml:20 config_64m.xml:5; do
    for cores in one all; do
      for variant in "${VARIANTS[@]}"; do
        read -r name dir _ <<<"$variant"
        parse_file machinery.jsonl "$round" $cores "$name" "$dir/bench/parsefile_dirpin" \
          "${entry%%:*}" "${entry##*:}"
      done
    done
  done
done

# Instructions per parse (callgrind counts them exactly): a run of 3 parses less a run of
# 1, halved, so that start-up and the reading of the program drop out. Ours as on one core.
# The IDE-shaped input (many distinct names) beside the others.
for file in config_50k.xml config_8m.xml config_64m.xml ide_50k.xml; do
  for program in "$(variant_dir nothreads)/bench/parsefile_dirpin" "$BUILD/bench/parsefile_a"; do
    label=$(basename "$program")
    for count in 1 3; do
      valgrind --tool=callgrind --callgrind-out-file="$RESULTS/callgrind_${label#parsefile_}_${file}_$count.out" \
        "$program" "$INPUTS/$file" $count >/dev/null 2>&1
    done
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
# Ours against the main peer on the large files, round after round for the spread.
for round in $(seq 1 $ROUNDS); do
  for file in config_64m.xml config_256m.xml; do
    for label in dirpin a; do
      "$BUILD/bench/peakmem_$label" "$INPUTS/$file" >>"$RESULTS/peakmem_rounds.jsonl"
    done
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
      -n dirpin "taskset -c $ONE_CORE $BUILD/dirpin $work $NEW_DIRECTORY" \
      -n nothreads "taskset -c $ONE_CORE $(variant_dir nothreads)/dirpin $work $NEW_DIRECTORY" \
      -n floor "taskset -c $ONE_CORE $BUILD/bench/replace_floor $WORK/new_$size.xml $work"
    hyperfine -N --warmup 3 --runs 8 --prepare "cp $input $work" \
      --export-json "$RESULTS/tool_${size}_$round.json" \
      -n dirpin "$BUILD/dirpin $work $NEW_DIRECTORY" \
      -n cp "cp $input $work" \
      -n dd "dd if=$input of=$work bs=1M conv=fsync status=none" \
      -n floor "$BUILD/bench/replace_floor $WORK/new_$size.xml $work" \
      -n E "$EDITOR_COMMAND ed -L -u $EDIT_PATH -v $NEW_DIRECTORY $work"
  done
done

write_report
