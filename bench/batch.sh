#!/usr/bin/env bash
# sitesim-batch at scale: CASES cases of PANELS x BANKS sweeps with
# --summary-only (one seed each), run with --cores CORES; the same studies
# run straight by xargs -P CORES; a second run with nothing to do; the disk
# the batch folder takes. MODE=snakemake runs the groups through the local
# Snakemake workflow instead.
# Usage: bench/batch.sh [BUILD_DIR]   (default: build/release)
# CASES (default 200), PANELS (5), BANKS (10), CORES (every CPU), MODE (local).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$repo/build/release}
cases=${CASES:-200}
panels=${PANELS:-5}
banks=${BANKS:-10}
cores=${CORES:-$(nproc)}
mode=${MODE:-local}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/site"
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$dir/site/"
printf '[study]\nnum_batt_banks = %s\nnum_PV_panels = %s\nnum_EVs = 0\nwifi_enabled = true\n' \
  "$banks" "$panels" > "$dir/site/base.toml"
{ echo name,study.seed; for ((i = 1; i <= cases; ++i)); do echo "c$i,$i"; done; } > "$dir/cases.csv"

seconds_now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(seconds_now)" 'BEGIN { printf "%.2f", b - a }'; }
options=(--cores "$cores")
[ "$mode" = snakemake ] && options+=(--snakemake)

cd "$dir"
start=$(seconds_now)
"$build/sitesim-batch" cases.csv --site site/base.toml --out out "${options[@]}" >/dev/null
echo "batch of $cases cases of $panels x $banks on $cores cores ($mode): $(elapsed "$start") s"

start=$(seconds_now)
"$build/sitesim-batch" cases.csv --site site/base.toml --out out "${options[@]}" >/dev/null
echo "again, nothing to do: $(elapsed "$start") s"
echo "disk: $(du -sh out | cut -f1) ($(du -sh out/cases.csv | cut -f1) of it cases.csv)"

mkdir loop
start=$(seconds_now)
seq "$cases" | xargs -P "$cores" -I{} sh -c 'mkdir loop/c{} && exec "$0" --site site/base.toml \
  -C loop/c{} --seed {} --case c{} --summary-only --no-wait --quiet </dev/null >loop/c{}.log 2>&1' \
  "$build/sitesim"
echo "the same studies under xargs -P $cores: $(elapsed "$start") s"
