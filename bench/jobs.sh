#!/usr/bin/env bash
# Speed-up of one sweep with --jobs 1, 2, 4, 8 and all cores, each against
# --jobs 1 of the same build: best of REPEAT (5) interleaved rounds with the
# spread, the peak memory and, with several builds, each against the first.
# The sweep writes the summaries only (--summary-only), so the figures are the
# bank runs' and not the trace files'.
# Usage: bench/jobs.sh [SITESIM...]   (default: build/release/sitesim)
# PANELS and BANKS set the sweep (default 100 x 100).
set -euo pipefail
exec python3 "$(cd "$(dirname "$0")" && pwd)/whole_studies.py" jobs "$@"
