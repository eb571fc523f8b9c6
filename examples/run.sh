#!/usr/bin/env bash
# Builds sitesim (showing the build's progress) and runs the example study
# (5 battery banks, 1 PV panel, no EVs, WiFi on) on the bundled inputs with
# seed 1, in a scratch directory outside the repository, then names what to
# open next. Extra arguments go to sitesim (for example --seed 7, which
# replaces seed 1).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/tools/install-deps.sh"
echo "== configuring and building sitesim (build/release)"
cmake --preset release >/dev/null
cmake --build --preset release --target sitesim
study="$(mktemp -d "${TMPDIR:-/tmp}/sitesim-example-XXXXXX")"
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$study"/
seed=(--seed 1)
for arg in "$@"; do
  case "$arg" in --seed | --seed=*) seed=() ;; esac
done
echo "== running the example study in $study"
cd "$study"
printf '5\n1\n0\n1\n' | "$repo/build/release/sitesim" "${seed[@]}" "$@"
cat <<TEXT


The study is in $study
What to open next:
  $repo/build/release/sitesim-report $study
      builds $study/report/index.html, the figures of the study
  $study/summary.csv
      one row per run of the sweep, with named columns (docs/outputs.md)
  $study/output_result.txt
      the same runs in the program's own tab-separated table
  $study/result_check.txt
      the trace run, step by step
  $study/sitesim-study.toml
      the study record: run it again with
      sitesim --site $study/sitesim-study.toml -C NEW_DIRECTORY
TEXT
