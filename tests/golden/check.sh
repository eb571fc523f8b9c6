#!/usr/bin/env bash
# Runs each golden study with SITESIM and compares every output file, and the
# console text, byte for byte with the stored ones.
# Usage: check.sh SITESIM EXAMPLES_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
sitesim=$1 examples=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for name in $(grep -v '^#' "$here/studies.txt" | cut -d'|' -f1); do
  bash "$here/run_study.sh" "$sitesim" "$examples" "$name" "$work/$name"
  mkdir "$work/$name.golden"
  tar -xJf "$here/$name.tar.xz" -C "$work/$name.golden"
  for f in "$work/$name.golden"/*; do
    base=$(basename "$f")
    if ! cmp -s "$f" "$work/$name/$base"; then
      echo "golden study $name: $base differs"
      status=1
    fi
  done
  produced=$(cd "$work/$name" && ls | wc -l)
  stored=$(ls "$work/$name.golden" | wc -l)
  if [ "$produced" -ne $((stored + 9)) ]; then
    echo "golden study $name: $produced files produced, $stored outputs stored"
    status=1
  fi
done
[ $status -eq 0 ] && echo "golden studies identical"
exit $status
