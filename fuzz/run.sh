#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# from the seed corpus in fuzz/corpus. A crash, a leak or undefined behaviour
# fails the run; the input that caused it is copied to fuzz/regressions/
# <reader>/, where the test suite replays it from then on.
set -euo pipefail
seconds=${1:-60}
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/fuzz"
cmake -S "$repo" -B "$build" -DSITESIM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
      -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
status=0
for reader in sg_schedule traffic_profiles pv_file household_classes console_answers; do
  work=$(mktemp -d)
  cp "$repo/fuzz/corpus/$reader"/* "$work/"
  echo "fuzz_$reader: ${seconds}s"
  if ! (cd "$work" && UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/fuzz_$reader" -max_total_time="$seconds" -max_len=65536 \
        -rss_limit_mb=4096 -print_final_stats=0 "$work" > "$work/log" 2>&1); then
    status=1
    mkdir -p "$repo/fuzz/regressions/$reader"
    for crash in "$work"/crash-* "$work"/leak-* "$work"/oom-* "$work"/timeout-*; do
      [ -e "$crash" ] && cp "$crash" "$repo/fuzz/regressions/$reader/"
    done
    tail -40 "$work/log"
    echo "fuzz_$reader FAILED; inputs kept in fuzz/regressions/$reader"
  else
    grep -E "Done [0-9]+ runs" "$work/log" || tail -2 "$work/log"
  fi
  rm -rf "$work"
done
exit $status
