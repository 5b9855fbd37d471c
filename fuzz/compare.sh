#!/usr/bin/env bash
# Runs the reading targets of two fuzz builds over the same inputs (their seed corpus and
# what the last fuzz/run.sh of the first build kept in build/<preset>/work) and fails when
# the two record a different outcome for any input: by default the build as shipped
# (fuzz) against the one without the mechanisms added for speed (fuzz-plain). Both builds
# must have been made (fuzz/run.sh makes them). Usage: fuzz/compare.sh [preset preset]
set -euo pipefail
cd "$(dirname "$0")/.."
first="${1:-fuzz}"
second="${2:-fuzz-plain}"
out="build/$second/compare"
rm -rf "$out"
mkdir -p "$out"
for target in read_document read_pieces round_trip; do
  inputs="$out/$target.inputs"
  find "fuzz/corpus/$target" "build/$first/work/$target" -type f 2>/dev/null | sort >"$inputs"
  for preset in "$first" "$second"; do
    # A target given files runs each once (and once more to look for a leak, unless told
    # not to: the fuzzing looks for leaks); the list is cut alike for both builds.
    if ! DIRPIN_FUZZ_RECORD="$PWD/$out/$target.$preset.record" \
      xargs -d '\n' -n 500 -a "$inputs" "build/$preset/fuzz/$target" -detect_leaks=0 \
      >"$out/$target.$preset.log" 2>&1; then
      echo "== $target of $preset failed on an input: $out/$target.$preset.log"
      exit 1
    fi
  done
  if ! cmp -s "$out/$target.$first.record" "$out/$target.$second.record"; then
    echo "== $target: $first and $second differ on the inputs of $inputs" \
      "(records $out/$target.$first.record and $out/$target.$second.record)"
    exit 1
  fi
  echo "== $target: $first and $second agree on $(wc -l <"$inputs") inputs"
done
