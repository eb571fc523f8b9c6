#!/usr/bin/env bash
# A study over ten weather years against the same sweep over one, with
# --jobs 0 (and --jobs 1 beside them): best of REPEAT (5) interleaved rounds
# with the spread (the worst run over the best), each run a direct exec of
# the binary (bench/whole_studies.py's timed_exec: no shell, no `date`
# around it) into a fresh folder, and the least CPU time (user + system) of
# the study with its years' processes. The years are the EPW sample
# (tests/data/weather) with its irradiance scaled by 0.85, 0.85 + 1/30, ..
# 1.15; the one year is the sample itself.
# With several builds (e.g. before and after a change) their runs are
# interleaved too, and each row also shows the first build's best over this
# build's.
# Usage: bench/years.sh [SITESIM...]   (default: build/release/sitesim)
# PANELS and BANKS set the sweep (default 20 x 20).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -gt 0 ] || set -- "$repo/build/release/sitesim"
exec python3 - "$repo" "$@" <<'PY'
import lzma, os, resource, shutil, sys, tempfile

repo, binaries = sys.argv[1], [os.path.abspath(b) for b in sys.argv[2:]]
sys.path.insert(0, os.path.join(repo, "bench"))
from whole_studies import fresh_inputs, timed_exec

panels, banks = os.environ.get("PANELS", "20"), os.environ.get("BANKS", "20")
rounds = int(os.environ.get("REPEAT", "5"))
site = fresh_inputs()
sample = os.path.join(repo, "tests/data/weather/pvgis-tmy-45.000-8.000.epw.xz")
lines = lzma.open(sample, "rt").read().splitlines()
names = []
for i in range(10):
    k = 0.85 + i / 30
    rows = []
    for n, line in enumerate(lines):
        f = line.split(",")
        if n >= 8:
            f[13:16] = [f"{float(v) * k:g}" for v in f[13:16]]
        rows.append(",".join(f))
    names.append(f"y{i}.epw")
    with open(os.path.join(site, names[-1]), "w") as out:
        out.write("\n".join(rows) + "\n")
with open(os.path.join(site, "sample.epw"), "w") as out:
    out.write("\n".join(lines) + "\n")
with open(os.path.join(site, "one.toml"), "w") as out:
    out.write('[pv]\nweather = "sample.epw"\n')
with open(os.path.join(site, "ten.toml"), "w") as out:
    out.write("[pv]\nweather = [" + ", ".join(f'"{n}"' for n in names) + "]\n")

rows = [(f"one year, --jobs {j}", "one.toml", j) for j in ("0", "1")] + \
       [(f"ten years, --jobs {j}", "ten.toml", j) for j in ("0", "1")]
walls = {(b, name): [] for b in binaries for name, _, _ in rows}
cpu = {(b, name): [] for b in binaries for name, _, _ in rows}
try:
    for _ in range(rounds):
        for binary in binaries:
            for name, toml, jobs in rows:
                study = tempfile.mkdtemp(prefix="study-", dir=site)
                argv = [binary, "--site", os.path.join(site, toml), "-C", study, "--banks", banks,
                        "--panels", panels, "--evs", "0", "--wifi", "on", "--seed", "1",
                        "--quiet", "--summary-only", "--no-wait", "--jobs", jobs]
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                wall, _, status = timed_exec(argv, site)
                after = resource.getrusage(resource.RUSAGE_CHILDREN)  # the study and its years
                cpu[binary, name].append(after.ru_utime + after.ru_stime - before.ru_utime -
                                         before.ru_stime)
                if status != 0:
                    sys.exit(f"{name}: {binary} ended with status {status}")
                walls[binary, name].append(wall)
                shutil.rmtree(study)
finally:
    shutil.rmtree(site)
load = os.getloadavg()[0]
print(f"sweep {panels} x {banks}, --summary-only, {len(os.sched_getaffinity(0))} cores, "
      f"load average {load:.1f}; best of {rounds} interleaved runs")
for binary in binaries:
    if len(binaries) > 1:
        print(binary)
    one = min(walls[binary, "one year, --jobs 0"])
    for name, _, _ in rows:
        best = min(walls[binary, name])
        spread = max(walls[binary, name]) / best - 1.0
        line = (f"{name:22} {best * 1e3:8.1f} ms {spread:6.0%}  {best / one:5.2f} x one year at"
                f" --jobs 0; CPU {min(cpu[binary, name]) * 1e3:7.1f} ms")
        if len(binaries) > 1:
            line += f"; first build {min(walls[binaries[0], name]) / best:5.2f} x this"
        print(line)
PY
