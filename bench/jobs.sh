#!/usr/bin/env bash
# Speed-up of one sweep with --jobs: the best wall time of REPEAT runs for 1,
# 2, 4, 8 and all cores, the speed-up against one job and the peak memory
# (GNU time). The sweep writes summary.csv only (--summary-only), so the
# figures are the bank runs' and not the trace files'.
# Usage: bench/jobs.sh [SITESIM]   (default: build/release/sitesim)
# PANELS and BANKS set the sweep (default 100 x 100); REPEAT the runs (5).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
sitesim=${1:-$repo/build/release/sitesim}
[ -x /usr/bin/time ] || { echo "needs GNU time (Debian package 'time')" >&2; exit 1; }

panels=${PANELS:-100}
banks=${BANKS:-100}
repeat=${REPEAT:-5}
cores=$(nproc)

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$dir"/

seconds_now() { date +%s.%N; }

best_of() { # jobs -> "wall peak_kib"
  local jobs=$1 wall=1e9 peak=0 i start end run_peak
  for ((i = 0; i < repeat; ++i)); do
    rm -f "$dir/summary.csv"
    start=$(seconds_now)
    ( cd "$dir" && printf '%s %s 0 0\n' "$banks" "$panels" |
        /usr/bin/time -f '%M' -o time.txt "$sitesim" --quiet --seed 1 --summary-only \
          --jobs "$jobs" > /dev/null )
    end=$(seconds_now)
    wall=$(awk "BEGIN{w = $end - $start; print (w < $wall) ? w : $wall}")
    read -r run_peak < "$dir/time.txt"
    peak=$(awk "BEGIN{print ($run_peak > $peak) ? $run_peak : $peak}")
  done
  echo "$wall $peak"
}

echo "sitesim: $sitesim, $panels panels x $banks banks, best of $repeat, $cores cores"
printf '%6s %9s %9s %12s %12s\n' jobs wall speed-up "per core" "peak MiB"
one=""
for jobs in 1 2 4 8 "$cores"; do
  [ "$jobs" -le "$cores" ] || continue
  [ "$jobs" = 8 ] && [ "$cores" = 8 ] && continue
  read -r wall peak < <(best_of "$jobs")
  [ -n "$one" ] || one=$wall
  printf '%6s %8.3fs %8.2fx %11.2fx %12.1f\n' "$jobs" "$wall" \
    "$(awk "BEGIN{print $one / $wall}")" "$(awk "BEGIN{print $one / $wall / $jobs}")" \
    "$(awk "BEGIN{print $peak / 1024}")"
done
