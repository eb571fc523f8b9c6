#!/usr/bin/env bash
# Runs each golden study with SITESIM and compares every output file, and the
# console text, byte for byte with the stored ones; a file that differs is
# shown at its first differing line. The study record is not stored (it
# holds the time the study started); it must be there.
# Usage: check.sh SITESIM EXAMPLES_DIR [SITESIM_ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
sitesim=$1 examples=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

first_difference() { # stored produced
  cmp "$1" "$2" 2>&1 | head -1
  local line
  line=$(cmp "$1" "$2" 2>/dev/null | sed -n 's/.* line \([0-9]*\)$/\1/p')
  if [ -n "$line" ]; then
    echo "  stored:   $(sed -n "${line}p" "$1" | cut -c1-200)"
    echo "  produced: $(sed -n "${line}p" "$2" | cut -c1-200)"
  fi
}

for name in $(grep -v '^#' "$here/studies.txt" | cut -d'|' -f1); do
  bash "$here/run_study.sh" "$sitesim" "$examples" "$name" "$work/$name" "$@"
  mkdir "$work/$name.golden"
  tar -xJf "$here/$name.tar.xz" -C "$work/$name.golden"
  for f in "$work/$name.golden"/*; do
    base=$(basename "$f")
    if ! cmp -s "$f" "$work/$name/$base"; then
      echo "golden study $name: $base differs"
      first_difference "$f" "$work/$name/$base"
      status=1
    fi
  done
  if [ ! -s "$work/$name/sitesim-study.toml" ]; then
    echo "golden study $name: no study record"
    status=1
  fi
  # The nine inputs, the record, and a site file the arguments may have added.
  produced=$(cd "$work/$name" && ls | grep -v -x -e sitesim-study.toml -e site.toml | wc -l)
  stored=$(ls "$work/$name.golden" | wc -l)
  if [ "$produced" -ne $((stored + 9)) ]; then
    echo "golden study $name: $produced files produced, $stored outputs stored"
    status=1
  fi
done
[ $status -eq 0 ] && echo "golden studies identical"
exit $status
