#!/usr/bin/env bash
# Installs a build into a scratch prefix and runs the installed tools there
# with a bare environment: sitesim makes a small study, sitesim-report (which
# reads its tables with the installed Python module) builds its page and
# prints the build's version, and the installed module loads the study.
# Usage: tests/install/check-install.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail
build=$(realpath "${1:?usage: check-install.sh BUILD_DIR EXAMPLES_DIR}")
examples=$(realpath "${2:?usage: check-install.sh BUILD_DIR EXAMPLES_DIR}")
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sitesim-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" > "$scratch/install.log"
bare=(env -i "PATH=/usr/bin:/bin" "HOME=$scratch")
study="$scratch/study"
mkdir "$study"
cp "$examples"/*.txt "$examples"/*.csv "$examples"/*.dat "$study"/
(cd "$study" && "${bare[@]}" "$prefix/bin/sitesim" --quiet --no-wait --seed 1 --panels 2 --banks 3 --evs 0 \
  --wifi on > /dev/null)
"${bare[@]}" "$prefix/bin/sitesim-report" "$study" > "$scratch/report.log"
[ -s "$study/report/index.html" ] || { echo "the installed sitesim-report wrote no page" >&2; exit 1; }
installed=$("${bare[@]}" "$prefix/bin/sitesim-report" --version)
built=$("$build/sitesim" --version)
[ "$installed" = "sitesim-report ${built#sitesim }" ] ||
  { echo "installed sitesim-report --version: $installed; the build's sitesim: $built" >&2; exit 1; }
packages=$(echo "$prefix"/lib/python3*/dist-packages)
runs=$("${bare[@]}" "PYTHONPATH=$packages" /usr/bin/python3 -c \
  'import sys, sitesim; print(len(sitesim.load(sys.argv[1]).summary))' "$study")
[ "$runs" = 6 ] || { echo "the installed module loads $runs runs of the study, not 6" >&2; exit 1; }
echo "installed into a scratch prefix: sitesim, sitesim-report and the module sitesim work there"
