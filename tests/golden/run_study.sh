#!/usr/bin/env bash
# Runs one golden study: run_study.sh SITESIM EXAMPLES_DIR NAME OUT_DIR
# Copies the example inputs into OUT_DIR and runs the study listed as NAME in
# studies.txt there.
set -euo pipefail
sitesim=$1 examples=$2 name=$3 out=$4
here="$(cd "$(dirname "$0")" && pwd)"
line=$(grep -v '^#' "$here/studies.txt" | grep "^$name|")
IFS='|' read -r _ args answers <<<"$line"
mkdir -p "$out"
cp "$examples"/*.txt "$examples"/*.csv "$examples"/*.dat "$out"/
cd "$out"
# shellcheck disable=SC2086
printf '%s\n' "$answers" | "$sitesim" $args --no-wait > console.txt
