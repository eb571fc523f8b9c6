#!/usr/bin/env bash
# Runs one golden study: run_study.sh SITESIM EXAMPLES_DIR NAME OUT_DIR [ARGS...]
# Copies the example inputs into OUT_DIR and runs the study listed as NAME in
# studies.txt there, with ARGS added to its arguments. An argument
# "--site=default" writes the complete default site file (sitesim
# --print-site) into OUT_DIR as site.toml and runs the study with it; a
# study's "--carry-over" sets [site.ev] carry_over = true in that file (or in
# a site.toml of its own).
set -euo pipefail
sitesim=$1 examples=$2 name=$3 out=$4
shift 4
here="$(cd "$(dirname "$0")" && pwd)"
line=$(grep -v '^#' "$here/studies.txt" | grep "^$name|")
IFS='|' read -r _ args answers <<<"$line"
mkdir -p "$out"
cp "$examples"/*.txt "$examples"/*.csv "$examples"/*.dat "$out"/
carry_over=false
read -r -a study_args <<<"$args"
args=()
for arg in "${study_args[@]}"; do
  if [ "$arg" = --carry-over ]; then carry_over=true; else args+=("$arg"); fi
done
site=none
extra=()
for arg in "$@"; do
  if [ "$arg" = --site=default ]; then
    "$sitesim" --print-site > "$out/site.toml"
    site=default
  else
    extra+=("$arg")
  fi
done
if [ $carry_over = true ]; then
  if [ $site = default ]; then
    sed -i 's/^carry_over = false /carry_over = true  /' "$out/site.toml"
    grep -q '^carry_over = true ' "$out/site.toml"
  else
    printf '[site.ev]\ncarry_over = true\n' > "$out/site.toml"
  fi
  site=set
fi
[ $site = none ] || extra+=(--site site.toml)
cd "$out"
printf '%s\n' "$answers" | "$sitesim" "${args[@]}" "${extra[@]}" --no-wait > console.txt
