#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60)
# from the seed corpus in fuzz/corpus. A crash, a leak, an out-of-memory, a
# timeout or undefined behaviour fails the run; the input that caused it is
# copied to fuzz/regressions/<reader>/, where the test suite replays it from
# then on. Before fuzzing, a planted crash checks that path end to end.
#   fuzz/run.sh [SECONDS]   the check, then every target for SECONDS
#   fuzz/run.sh --check     the check alone
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="$repo/build/fuzz"
readers=(sg_schedule traffic_profiles pv_file household_classes console_answers site_file
         epw_weather tmy3_weather pvgis_weather psm3_weather)
check_only=0
seconds=60
case "${1:-}" in
  --check) check_only=1 ;;
  "") ;;
  *[!0-9]* | 0*) echo "usage: $0 [SECONDS | --check]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

# Everything a run writes (seeds, the corpus it grows, libFuzzer's inputs,
# the harness's own scratch through TMPDIR, the log) goes in one scratch
# directory, on a memory file system when there is one, removed on exit.
scratch_parent=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch_parent=/dev/shm
scratch=$(mktemp -d "$scratch_parent/sitesim-fuzz.XXXXXX")
check_dir="$repo/fuzz/regressions/sg_schedule"
check_copies=()  # what the planted-crash check put in $check_dir
remove_check_copies() {
  local copy
  for copy in "${check_copies[@]}"; do rm -f "$copy"; done
  check_copies=()
  rmdir "$check_dir" 2>/dev/null || true
}
trap 'rm -rf "$scratch"; remove_check_copies' EXIT
trap 'exit 130' INT TERM

targets=()
for reader in "${readers[@]}"; do targets+=(--target "fuzz_$reader"); done
cmake -S "$repo" -B "$build" -DSITESIM_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
      -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-2}" "${targets[@]}" >/dev/null

# fuzz_reader READER SECONDS: runs READER's target for SECONDS from a copy of
# its seeds, in $scratch/READER. libFuzzer writes the input of a failure
# (crash-, leak-, oom-, timeout-<sha1>) to the absolute artifact prefix; on a
# failure those go to fuzz/regressions/READER/ and the function returns 1.
# The readers' own messages on stderr are dropped (-close_fd_mask=2);
# libFuzzer's and the sanitizers' reports still reach the log.
fuzz_reader() {
  local reader=$1 seconds=$2
  local work="$scratch/$reader"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cp "$repo/fuzz/corpus/$reader"/* "$work/corpus/"
  if TMPDIR="$work/tmp" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
     "$build/fuzz/fuzz_$reader" -max_total_time="$seconds" -max_len=65536 \
     -rss_limit_mb=4096 -close_fd_mask=2 \
     -artifact_prefix="$work/artifacts/" "$work/corpus" > "$work/log" 2>&1; then
    return 0
  fi
  local kept
  for kept in "$work/artifacts"/{crash,leak,oom,timeout}-*; do
    [ -e "$kept" ] || continue
    mkdir -p "$repo/fuzz/regressions/$reader"
    cp "$kept" "$repo/fuzz/regressions/$reader/"
  done
  return 1
}

# The planted crash: the sg_schedule target, made to abort on one of its own
# seeds, must fail, and that seed must land in fuzz/regressions/sg_schedule/
# under libFuzzer's name for it. Whatever the check put there is removed again.
check_collection() {
  local seed="$repo/fuzz/corpus/sg_schedule/head.csv"
  local expected
  expected="$check_dir/crash-$(sha1sum "$seed" | cut -d' ' -f1)"
  if [ -e "$expected" ]; then
    echo "planted crash: $expected is there already; remove it first"
    return 1
  fi
  local failed=0 artifact
  SITESIM_FUZZ_PLANTED_CRASH="$seed" fuzz_reader sg_schedule 30 || failed=1
  for artifact in "$scratch/sg_schedule/artifacts"/*; do
    [ -e "$artifact" ] && check_copies+=("$check_dir/${artifact##*/}")
  done
  if [ $failed = 0 ] || ! grep -q "deadly signal" "$scratch/sg_schedule/log" ||
     ! cmp -s "$seed" "$expected"; then
    tail -20 "$scratch/sg_schedule/log"
    echo "planted crash: its input did not reach fuzz/regressions/sg_schedule"
    return 1
  fi
  remove_check_copies
  echo "planted crash: its input reached fuzz/regressions/sg_schedule; removed again"
}

check_collection
[ $check_only = 0 ] || exit 0

status=0
for reader in "${readers[@]}"; do
  echo "fuzz_$reader: ${seconds}s"
  if fuzz_reader "$reader" "$seconds"; then
    grep -E "DONE" "$scratch/$reader/log" | tail -1
  else
    status=1
    tail -40 "$scratch/$reader/log"
    echo "fuzz_$reader FAILED; inputs kept in fuzz/regressions/$reader"
  fi
  rm -rf "${scratch:?}/$reader"
done
exit $status
