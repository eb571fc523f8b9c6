#!/usr/bin/env bash
# Fails when a function of the program (simulation/, app/) is longer than 60
# lines, as clang-tidy's readability-function-size counts them.
# Usage: tools/check-function-size.sh BUILD_DIR   (a build with compile_commands.json)
set -euo pipefail
build=$(realpath "${1:?usage: check-function-size.sh BUILD_DIR}")
repo="$(cd "$(dirname "$0")/.." && pwd)"
if ! command -v clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy is not installed: function sizes not checked"
  exit 0
fi
cd "$repo"
status=0
# Compiler warnings are the build's business: -w keeps a build made with
# -Werror (and GCC's warning flags, which mean more to clang) from failing here.
output=$(clang-tidy -p "$build" --quiet --checks='-*,readability-function-size' --extra-arg=-w \
  --config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 60}]}' \
  --header-filter='(simulation|app)/' --warnings-as-errors='readability-function-size' \
  simulation/*/*.cpp app/*.cpp 2>&1) || status=$?
grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' <<<"$output" || true
[ $status -eq 0 ] && echo "every function of the program is at most 60 lines"
exit $status
