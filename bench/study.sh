#!/usr/bin/env bash
# Times whole studies on the example inputs, each against its floor: a study
# that writes files against cat of the same bytes, a study of the summaries
# against an exec of `sitesim --version`. Best of REPEAT (5) interleaved
# rounds with the spread, the peak memory and, with several builds, each
# build against the first; then a sweep year net of the fixed cost (on one
# core for the rows pinned to one core).
# Usage: bench/study.sh [SITESIM...]   (default: build/release/sitesim)
# SITESIM_ARGS adds options to every run, e.g. SITESIM_ARGS=--reference-formatting;
# --only TEXT keeps the studies whose names hold TEXT (and the fixed costs).
set -euo pipefail
exec python3 "$(cd "$(dirname "$0")" && pwd)/whole_studies.py" study "$@"
