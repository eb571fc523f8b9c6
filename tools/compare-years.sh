#!/usr/bin/env bash
# Runs the same studies over several weather years with two sitesim binaries
# and compares every file they write, their exit status and their console
# text byte for byte (the lines on standard output sorted: the years report
# as they end). The years are the EPW sample with its irradiance scaled by
# 0.85, 0.85 + 1/30, ..; one of them with a value out of range (a warning),
# two with a field that is not a number (the study stops at the first).
# Usage: tools/compare-years.sh BEFORE AFTER
set -euo pipefail
before=$(realpath "$1") after=$(realpath "$2")
repo="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-years-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/site"
cp "$repo"/examples/*.txt "$repo"/examples/*.csv "$repo"/examples/*.dat "$work/site"/
python3 - "$repo/tests/data/weather/pvgis-tmy-45.000-8.000.epw.xz" "$work/site" <<'PY'
import lzma, os, sys
lines = lzma.open(sys.argv[1], "rt").read().splitlines()
def write(name, k, change=None):
    rows = []
    for n, line in enumerate(lines):
        f = line.split(",")
        if n >= 8:
            f[13:16] = [f"{float(v) * k:g}" for v in f[13:16]]
        if change and n == change[0]:
            f[change[1]] = change[2]
        rows.append(",".join(f))
    with open(os.path.join(sys.argv[2], name), "w") as out:
        out.write("\n".join(rows) + "\n")
for i in range(10):
    write(f"y{i}.epw", 0.85 + i / 30)
write("bright.epw", 1.0, (20, 13, "1600"))
write("bad6.epw", 1.0, (30, 14, "dark"))
write("bad8.epw", 1.0, (40, 14, "darker"))
PY
weather() {  # the TOML list of the files named
  local list="" f
  for f in "$@"; do list+="${list:+, }\"$f\""; done
  printf '[pv]\nweather = [%s]\n' "$list"
}
weather y0.epw y1.epw y2.epw > "$work/site/three.toml"
weather y0.epw y1.epw y2.epw y3.epw y4.epw y5.epw y6.epw y7.epw y8.epw y9.epw > "$work/site/ten.toml"
weather y0.epw y1.epw bright.epw y3.epw y4.epw > "$work/site/warned.toml"
weather y0.epw y1.epw bright.epw y3.epw y4.epw y5.epw bad6.epw y7.epw bad8.epw y9.epw \
  > "$work/site/bad.toml"

sweep="--evs 0 --wifi on --quiet --no-wait"
# name|arguments
studies=(
  "three|--site three.toml --banks 3 --panels 2 $sweep --seed 4 --jobs 0"
  "three_traces|--site three.toml --banks 2 --panels 2 $sweep --seed 5 --jobs 3"
  "ten|--site ten.toml --banks 20 --panels 20 $sweep --seed 1 --summary-only --jobs 0"
  "ten_at_once|--site ten.toml --banks 4 --panels 5 $sweep --seed 2 --summary-only --jobs 10"
  "ten_one_by_one|--site ten.toml --banks 4 --panels 5 $sweep --seed 2 --summary-only --jobs 1"
  "ten_two_by_two|--site ten.toml --banks 4 --panels 5 $sweep --seed 2 --summary-only --jobs 2"
  "ten_p_level|--site ten.toml --banks 3 --panels 3 $sweep --seed 3 --summary-only --jobs 0 --p-level 80"
  "warned|--site warned.toml --banks 2 --panels 3 $sweep --seed 6 --summary-only --jobs 0"
  "bad_at_once|--site bad.toml --banks 2 --panels 2 $sweep --seed 7 --summary-only --jobs 10"
  "bad_one_by_one|--site bad.toml --banks 2 --panels 2 $sweep --seed 7 --summary-only --jobs 1"
  "p_level_refused|--site three.toml --banks 2 --panels 2 $sweep --seed 7 --jobs 0 --p-level 95"
)

status=0
for study in "${studies[@]}"; do
  IFS='|' read -r name args <<<"$study"
  for build in before after; do
    dir="$work/$name.$build"
    mkdir -p "$dir" "$work/bin"
    binary=$before
    [ "$build" = after ] && binary=$after
    # The same program path in both: the study's record names its command line.
    ln -sfn "$binary" "$work/bin/sitesim"
    # shellcheck disable=SC2086
    code=0
    (cd "$work/site" && exec "$work/bin/sitesim" $args -C "../$name.out.$build") \
      > "$dir/stdout.txt" 2> "$dir/stderr.txt" || code=$?
    echo "$code" > "$dir/status.txt"
    sed -i "s|$name.out.$build|OUT|" "$dir/stderr.txt" "$dir/stdout.txt"
    sort -o "$dir/stdout.txt" "$dir/stdout.txt"
    out="$work/$name.out.$build"
    [ -d "$out" ] || continue
    # Each record holds the time it started and the commit of the build,
    # and the study's record the checksum of each year's record: each such
    # checksum is checked here, then all are compared without them.
    if [ -f "$out/sitesim-study.toml" ]; then
      python3 - "$out" <<'PY' || status=1
import hashlib, os, re, sys
out = sys.argv[1]
text = open(os.path.join(out, "sitesim-study.toml")).read()
for folder, sha in re.findall(r'folder = "([^"]+)"\nrecord_sha256 = "([0-9a-f]+)"', text):
    got = hashlib.sha256(open(os.path.join(out, folder, "sitesim-study.toml"), "rb").read()).hexdigest()
    if got != sha:
        sys.exit(f"{out}: the record's checksum of {folder} is not that of its record")
PY
      sed -i -e "/^record_sha256 = /d" -e "/^command_line = /s|$name.out.$build|OUT|" \
        "$out/sitesim-study.toml"
    fi
    find "$out" -name sitesim-study.toml -exec sed -i -e "/^started = /d" -e "/^commit = /d" {} +
    mv "$out" "$dir/study"
  done
  if ! diff -r "$work/$name.before" "$work/$name.after" > "$work/$name.diff"; then
    echo "$name: differs"
    head -40 "$work/$name.diff"
    status=1
  fi
done
[ $status -eq 0 ] && echo "all ${#studies[@]} studies over several weather years identical"
exit $status
