#!/usr/bin/env bash
# Runs the same varied studies with two sitesim binaries and compares every
# file they write, and their console text, byte for byte. A change that must
# not move any output (a refactoring, a faster path) passes this check.
# Usage: tools/compare-builds.sh BEFORE AFTER [EXAMPLES_DIR]
# Extra arguments for both runs: COMPARE_ARGS; for the second build only:
# AFTER_ARGS (e.g. AFTER_ARGS=--jobs=2, to show that threads change nothing).
set -euo pipefail
before=$(realpath "$1") after=$(realpath "$2")
repo="$(cd "$(dirname "$0")/.." && pwd)"
examples=${3:-$repo/examples}
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-builds-XXXXXX")
trap 'rm -rf "$work"' EXIT

# name|arguments|answers on standard input
studies=(
  "default|--seed 11|5 1 0 1"
  "wifi_off|--seed 11|5 1 0 0"
  "no_banks|--seed 3|0 2 0 1"
  "sweep|--seed 4|6 4 0 1"
  "sweep_off|--seed 4|3 3 0 0"
  "one_bank|--seed 9|1 1 0 1"
  "evs|--seed 7|2 2 3 50 1 0 7 0 20 8 1 1"
  "evs_charging|--seed 5|5 1 3 50 0 20 8 1 1"
  "evs_smart|--seed 2|3 1 4 40 1 30 5 1 18 6 1 0"
  "evs_empty|--seed 6|2 1 2 7.5 0 8 20 0 1"
  "evs_up_only|--seed 8|2 2 2 60 1 100 0 1 22 6 1 1"
  "evs_sweep|--seed 3|9 5 3 50 0 20 8 1 1"
  "many_banks|--seed 1|40 1 0 1"
  "quiet|--seed 12 --quiet|4 3 0 1"
  "odd_answers|--seed 13|x 2.5 0 1"
)

status=0
for study in "${studies[@]}"; do
  IFS='|' read -r name args answers <<<"$study"
  for build in before after; do
    dir="$work/$name.$build"
    mkdir -p "$dir"
    cp "$examples"/*.txt "$examples"/*.csv "$examples"/*.dat "$dir"/
    binary=$before extra=
    [ "$build" = after ] && binary=$after extra=${AFTER_ARGS:-}
    # shellcheck disable=SC2086
    (cd "$dir" && printf '%s\n' "$answers" |
      "$binary" $args ${COMPARE_ARGS:-} $extra --no-wait > console.txt 2> stderr.txt; echo "$?" > status.txt)
  done
  # The study record holds the time it started and the commit of the build;
  # it is compared without them.
  for build in before after; do
    record="$work/$name.$build/sitesim-study.toml"
    [ -f "$record" ] && sed -i -e "/^started = /d" -e "/^commit = /d" "$record"
  done
  if ! diff -rq "$work/$name.before" "$work/$name.after" > "$work/$name.diff"; then
    echo "$name: differs"
    cat "$work/$name.diff"
    status=1
  fi
done
[ $status -eq 0 ] && echo "all ${#studies[@]} studies identical"
exit $status
