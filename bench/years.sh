#!/usr/bin/env bash
# A study over ten weather years against the same study over one: the best
# wall time of REPEAT runs of each, with --jobs 0. The years are the EPW
# sample (tests/data/weather) with its irradiance scaled by 0.85 .. 1.15.
# Usage: bench/years.sh [SITESIM]   (default: build/release/sitesim)
# PANELS and BANKS set the sweep (default 20 x 20); REPEAT the runs (5).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
sitesim=${1:-$repo/build/release/sitesim}
panels=${PANELS:-20}
banks=${BANKS:-20}
repeat=${REPEAT:-5}

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$dir"/
epw="$dir/sample.epw"
xz -dc "$repo/tests/data/weather/pvgis-tmy-45.000-8.000.epw.xz" > "$epw"
list=""
for i in 0 1 2 3 4 5 6 7 8 9; do
  awk -F, -v OFS=, -v k="$(awk -v i=$i 'BEGIN { print 0.85 + i / 30 }')" \
      'NR > 8 { $14 *= k; $15 *= k; $16 *= k } 1' "$epw" > "$dir/y$i.epw"
  list="$list${list:+, }\"y$i.epw\""
done
printf '[pv]\nweather = "sample.epw"\n' > "$dir/one.toml"
printf '[pv]\nweather = [%s]\n' "$list" > "$dir/ten.toml"

best_of() { # site file -> best wall seconds
  local site=$1 best=1e9 i start end
  for ((i = 0; i < repeat; ++i)); do
    rm -rf "$dir/study" && mkdir "$dir/study"
    start=$(date +%s.%N)
    "$sitesim" --site "$dir/$site" -C "$dir/study" --banks "$banks" --panels "$panels" \
      --evs 0 --wifi on --seed 1 --quiet --summary-only --jobs 0 > /dev/null
    end=$(date +%s.%N)
    best=$(awk -v b="$best" -v s="$start" -v e="$end" 'BEGIN { t = e - s; print (t < b ? t : b) }')
  done
  echo "$best"
}

one=$(best_of one.toml)
ten=$(best_of ten.toml)
printf 'sweep %s x %s, --jobs 0 on %s cores\n' "$panels" "$banks" "$(nproc)"
printf 'one year:  %.3f s\nten years: %.3f s (%.1f x one year)\n' "$one" "$ten" \
  "$(awk -v a="$ten" -v b="$one" 'BEGIN { print a / b }')"
