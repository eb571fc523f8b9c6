#!/usr/bin/env bash
# Builds sitesim and runs the whole test suite twice: in the release build and
# under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh test
cmake --workflow --preset release
cmake --workflow --preset asan
