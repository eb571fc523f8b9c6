#!/usr/bin/env bash
# Builds sitesim and runs the example study (5 battery banks, 1 PV panel, no
# EVs, WiFi on) on the bundled inputs, in a scratch directory outside the
# repository. Extra arguments go to sitesim (for example --seed 7).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
bash "$repo/tools/install-deps.sh"
cmake --preset release >/dev/null
cmake --build --preset release --target sitesim >/dev/null
study="$(mktemp -d "${TMPDIR:-/tmp}/sitesim-example-XXXXXX")"
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$study"/
cd "$study"
printf '5\n1\n0\n1\n' | "$repo/build/release/sitesim" "$@"
printf '\n\nThe study is in %s\n' "$study"
