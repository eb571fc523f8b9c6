#!/usr/bin/env bash
# Times sitesim-report on studies made once on the example inputs: (a) the
# default study (5 banks, 1 panel), (b) 100 panels x 100 banks, (c) a
# comparison of three studies of 10 panels and 15 or 20 banks, (d) 10 x 20
# with 3 EVs (its EV file holds 200 years), (e) 20 x 20 over 10 weather years
# (the EPW sample with its irradiance scaled by 0.85 ... 1.15, --grid-max 3000).
# Prints the best wall time of REPEAT runs (default 3),
# each building a fresh page, and the peak memory of the largest process
# (GNU time). REPORT_JOBS=1 builds every figure in one process.
# Usage: bench/report.sh [SITESIM_REPORT] [SITESIM]
#        (default: build/release/sitesim-report and build/release/sitesim)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
report=${1:-$repo/build/release/sitesim-report}
sitesim=${2:-$repo/build/release/sitesim}
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian package 'time')" >&2; exit 1; }
repeat=${REPEAT:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_study() { # name, sitesim options
  local name=$1; shift
  mkdir "$work/$name"
  cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$work/$name"/
  (cd "$work/$name" && "$sitesim" --quiet --no-wait --seed 1 "$@" > /dev/null)
}
make_study default --banks 5 --panels 1 --evs 0 --wifi on
make_study sweep100 --banks 100 --panels 100 --evs 0 --wifi on --summary-only
make_study c1 --banks 20 --panels 10 --evs 0 --wifi on --summary-only
make_study c2 --banks 20 --panels 10 --evs 0 --wifi off --summary-only
make_study c3 --banks 15 --panels 10 --evs 0 --wifi off --summary-only
make_study evs --banks 20 --panels 10 --evs 3 --ev-max-energy 50 --smart-charging 0 --ev-start 20 --ev-end 8 \
  --ev-random-charge 1 --wifi on

make_years_study() { # name, sitesim options: over ten made weather years
  local name=$1 list="" i; shift
  mkdir "$work/$name"
  cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$work/$name"/
  for ((i = 0; i < 10; ++i)); do
    xz -dc "$repo/tests/data/weather/pvgis-tmy-45.000-8.000.epw.xz" |
      awk -F, -v OFS=, -v k="$(awk "BEGIN{print 0.85 + $i / 30}")" \
        'NR > 8 { $14 *= k; $15 *= k; $16 *= k } { print }' > "$work/$name/y$((2010 + i)).epw"
    list+="${list:+, }\"y$((2010 + i)).epw\""
  done
  printf '[pv]\nweather = [%s]\n' "$list" > "$work/$name/s.toml"
  (cd "$work/$name" && "$sitesim" --quiet --no-wait --seed 1 --site s.toml "$@" > /dev/null)
}
make_years_study years --banks 20 --panels 20 --evs 0 --wifi on --summary-only --jobs 0

measure() { # label, report arguments
  local label=$1; shift
  local best=1e9 peak=0 i wall kb
  for ((i = 0; i < repeat; ++i)); do
    rm -rf "$work/out"
    SITESIM_REPORT_JOBS=${REPORT_JOBS:-} /usr/bin/time -f '%e %M' -o "$work/time.txt" \
      "$report" "$@" --out "$work/out" > /dev/null
    read -r wall kb < "$work/time.txt"
    best=$(awk "BEGIN{print ($wall < $best) ? $wall : $best}")
    peak=$(awk "BEGIN{print ($kb > $peak) ? $kb : $peak}")
  done
  printf '%-28s %6.2f s %8.0f MiB\n' "$label" "$best" "$(awk "BEGIN{print $peak / 1024}")"
}
measure "(a) default study" "$work/default"
measure "(b) 100 x 100" "$work/sweep100"
measure "(c) 3-study comparison" "$work/c1" "$work/c2" "$work/c3"
measure "(d) 10 x 20, 3 EVs" "$work/evs"
measure "(e) 20 x 20, 10 years" "$work/years" --grid-max 3000
