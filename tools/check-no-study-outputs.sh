#!/usr/bin/env bash
# Fails when git tracks a file named like a study output (or a console
# capture), or any file over 1 MiB, outside tests/golden/: scratch studies
# belong under $TMPDIR, and a file that big elsewhere is a broken edit.
# Usage: tools/check-no-study-outputs.sh [REPO]
set -euo pipefail
repo=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$repo"
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "not a git checkout: nothing to check"
  exit 0
fi
outputs='(^|/)(output_result\.txt|summary\.csv|sitesim-study\.toml|result_check(_small)?\.txt|my_result_check\.txt|traffic_matrix\.csv|forecast_energy_consumption(_ROD)?\.csv|elconsumption_[a-z]+\.txt|energyprice(_nohouse)?\.txt|evs_energy_consumption\.txt|console(\.[a-z]+)?\.txt)$'
found=$(git ls-files | grep -E "$outputs" | grep -v -E '^tests/golden/' || true)
if [ -n "$found" ]; then
  echo "study outputs tracked outside tests/golden/:"
  echo "$found"
  exit 1
fi
big=$(git ls-files -z | grep -z -v -E '^tests/golden/' |
  xargs -0 -r stat --format='%s %n' -- 2>/dev/null | awk '$1 > 1048576 {print}' || true)
if [ -n "$big" ]; then
  echo "tracked files over 1 MiB outside tests/golden/ (size in bytes):"
  echo "$big"
  exit 1
fi
echo "no study output and no file over 1 MiB tracked outside tests/golden/"
