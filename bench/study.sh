#!/usr/bin/env bash
# Times whole studies on the example inputs and compares each with its I/O
# floor (copying the same output bytes with cat). Prints wall time,
# simulated years per second and peak memory (GNU time).
# Usage: bench/study.sh [SITESIM]   (default: build/release/sitesim)
# SITESIM_ARGS adds options, e.g. SITESIM_ARGS=--reference-formatting;
# REPEAT sets how many times each study runs (default 5; the best counts).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
sitesim=${1:-$repo/build/release/sitesim}
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian package 'time')" >&2; exit 1; }

repeat=${REPEAT:-5}

seconds_now() { date +%s.%N; }
smaller() { awk "BEGIN{print ($1 < $2) ? $1 : $2}"; }

study() { # name, years, answers [, command that runs sitesim, e.g. on one core]
  local name=$1 years=$2 answers=$3 runner=${4:-}
  # Best of $repeat runs, each in a fresh copy of the inputs: this machine is
  # shared, and the fastest run is the one least disturbed by others.
  local wall=1e9 peak_kb=0 floor=1e9 bytes=0 i
  for ((i = 0; i < repeat; ++i)); do
    local dir; dir=$(mktemp -d)
    cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$dir"/
    local inputs; inputs=$(ls "$dir")
    local start end
    start=$(seconds_now)
    ( cd "$dir" && printf '%s\n' "$answers" |
        /usr/bin/time -f '%M' -o time.txt $runner "$sitesim" --quiet --seed 1 ${SITESIM_ARGS:-} > console.txt )
    end=$(seconds_now)
    wall=$(smaller "$(awk "BEGIN{print $end - $start}")" "$wall")
    local run_peak; read -r run_peak < "$dir/time.txt"
    peak_kb=$(awk "BEGIN{print ($run_peak > $peak_kb) ? $run_peak : $peak_kb}")
    # The I/O floor: the same output bytes copied into a new file beside them.
    local outputs=() f
    for f in "$dir"/*; do
      case " $(echo $inputs) time.txt console.txt " in *" $(basename "$f") "*) ;; *) outputs+=("$f") ;; esac
    done
    bytes=$(cat "${outputs[@]}" | wc -c)
    start=$(seconds_now); cat "${outputs[@]}" > "$dir/io-floor.copy"; end=$(seconds_now)
    floor=$(smaller "$(awk "BEGIN{print $end - $start}")" "$floor")
    rm -rf "$dir"
  done
  printf '%-28s %8.3f s %10.0f years/s %8.1f MiB peak %8.1f MiB out  floor %6.3f s  ratio %6.1f\n' \
    "$name" "$wall" "$(awk "BEGIN{print $years / $wall}")" "$(awk "BEGIN{print $peak_kb / 1024}")" \
    "$(awk "BEGIN{print $bytes / 1048576}")" "$floor" "$(awk "BEGIN{print $wall / $floor}")"
}

echo "sitesim: $sitesim"
study "(a) default 5 banks 1 panel" 5 "5 1 0 1"
study "(b) 20 panels x 50 banks" 1000 "50 20 0 0"
# The trace run writes on a second thread; the sweep's target is for one core.
if command -v taskset > /dev/null; then
  study "(b) on one core" 1000 "50 20 0 0" "taskset -c 0"
fi
study "(c) default with 3 EVs" 5 "5 1 3 50 0 20 8 1 1"
# Charging from hour 0 to hour 10^8: 2 x 10^8 charging portions a step; the
# EV step keeps no storage per portion, so memory stays that of (c).
study "(d) 2 EVs, 10^8 portions" 1 "1 1 2 3e9 0 0 100000000 1 1"
