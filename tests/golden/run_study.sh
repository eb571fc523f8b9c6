#!/usr/bin/env bash
# Runs one golden study: run_study.sh SITESIM EXAMPLES_DIR NAME OUT_DIR [ARGS...]
# Copies the example inputs into OUT_DIR and runs the study listed as NAME in
# studies.txt there, with ARGS added to its arguments. An argument
# "--site=default" writes the complete default site file (sitesim
# --print-site) into OUT_DIR as site.toml and runs the study with it.
set -euo pipefail
sitesim=$1 examples=$2 name=$3 out=$4
shift 4
here="$(cd "$(dirname "$0")" && pwd)"
line=$(grep -v '^#' "$here/studies.txt" | grep "^$name|")
IFS='|' read -r _ args answers <<<"$line"
mkdir -p "$out"
cp "$examples"/*.txt "$examples"/*.csv "$examples"/*.dat "$out"/
extra=()
for arg in "$@"; do
  if [ "$arg" = --site=default ]; then
    "$sitesim" --print-site > "$out/site.toml"
    extra+=(--site site.toml)
  else
    extra+=("$arg")
  fi
done
cd "$out"
# shellcheck disable=SC2086
printf '%s\n' "$answers" | "$sitesim" $args "${extra[@]}" --no-wait > console.txt
