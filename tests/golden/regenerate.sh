#!/usr/bin/env bash
# Regenerates the golden outputs from the current build. Only on purpose: the
# commit that changes them says why the outputs changed.
# Usage: tests/golden/regenerate.sh [SITESIM]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
sitesim=${1:-$here/../../build/release/sitesim}
examples="$here/../../examples"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in $(grep -v '^#' "$here/studies.txt" | cut -d'|' -f1); do
  bash "$here/run_study.sh" "$sitesim" "$examples" "$name" "$work/$name"
  (cd "$work/$name" && rm -f -- *.dat prof_*.txt *_class.txt Classes_Cond_*.txt pv_watts_file.csv sgmessages-a05.csv sitesim-study.toml site.toml &&
     tar -cJf "$here/$name.tar.xz" --sort=name --owner=0 --group=0 --mtime=@0 -- *)
  echo "wrote $here/$name.tar.xz"
done
