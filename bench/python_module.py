"""The Python module's costs, against the program: run() of a 20 x 50 sweep
without traces beside `sitesim --summary-only` of the same sweep, the time to
build a Site and to form the summary DataFrame (as Study.summary forms it,
beside pandas.read_csv of the same bytes), and 100 one-bank runs over
battery__efficiency in a loop, as a notebook cell runs them.

    PYTHONPATH=build/release/python taskset -c 0 /usr/bin/python3 bench/python_module.py \
        build/release/sitesim examples [REPEAT]

Each figure is the best of REPEAT (default 7) timings."""

import io
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pandas as pd

import sitesim
from sitesim.tables import frame_of_csv_bytes


def best(repeat, action):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    binary, examples = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    repeat = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    with tempfile.TemporaryDirectory() as scratch:
        for name in os.listdir(examples):
            if name.endswith((".txt", ".csv", ".dat")):
                shutil.copy(os.path.join(examples, name), scratch)
        answers = dict(panels=20, banks=50, evs=0, wifi=True, seed=1)
        args = [binary, "--quiet", "--no-wait", "--summary-only", "--panels", "20", "--banks",
                "50", "--evs", "0", "--wifi", "on", "--seed", "1"]
        program = best(repeat, lambda: subprocess.run(args, cwd=scratch, check=True,
                                                      stdout=subprocess.DEVNULL))
        site = sitesim.Site(folder=scratch)
        module = best(repeat, lambda: sitesim.run(site, **answers))
        print(f"20 x 50 sweep: program --summary-only {program:.4f} s, run() {module:.4f} s, "
              f"ratio {module / program:.2f}")

        build = best(repeat * 20, lambda: sitesim.Site(folder=scratch, battery__efficiency=0.9))
        swept = site.replace(study__num_PV_panels=20, study__num_batt_banks=50, study__num_EVs=0,
                             study__wifi_enabled=True, study__seed=1)
        text = sitesim._core.run(swept._file, "", True, 1, "")["summary_csv"]
        frame = best(repeat * 20, lambda: frame_of_csv_bytes(text))
        by_pandas = best(repeat * 20, lambda: pd.read_csv(io.BytesIO(text)))
        one_row = text[:text.index(b"\n", text.index(b"\n") + 1) + 1]
        row = best(repeat * 20, lambda: frame_of_csv_bytes(one_row))
        both = best(repeat * 20, lambda: (sitesim.Site(folder=scratch, battery__efficiency=0.9),
                                          frame_of_csv_bytes(text)))
        print(f"Site(folder=..., battery__efficiency=0.9): {build * 1e3:.2f} ms; "
              f"summary DataFrame of 1 run: {row * 1e3:.2f} ms, of 1000 runs: {frame * 1e3:.2f} ms "
              f"(pandas.read_csv: {by_pandas * 1e3:.2f} ms); Site and DataFrame of 1000 runs: "
              f"{both * 1e3:.2f} ms")

        def loop():
            for k in range(100):
                s = site.replace(battery__efficiency=0.5 + k / 200)
                sitesim.run(s, panels=1, banks=1, evs=0, wifi=True, seed=1).summary
        print(f"100 one-bank runs over battery__efficiency: {best(max(repeat // 3, 1), loop):.3f} s")


if __name__ == "__main__":
    main()
