#!/usr/bin/env python3
"""Whole studies timed as a user runs them, for bench/study.sh and bench/jobs.sh.

Every run is a direct exec of the binary (fork, exec, wait4: no shell and no
`date` around it) in a fresh copy of the example inputs. The runs of all rows
and all builds are interleaved, round after round, so that a busy spell of a
shared machine falls on all of them alike; each row shows the best of the
rounds, the spread (the worst over the best) and its ratio to its floor:
  - a study that writes files: `cat` of the same bytes into one new file;
  - a study that writes only the summaries: an exec of `sitesim --version`;
  - a --jobs run: the same sweep with --jobs 1.
With several builds (e.g. before and after a change) each row also shows the
first build's best over this build's.
"""
import argparse
import glob
import os
import shutil
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EXAMPLES = os.path.join(REPO, "examples")
EXTRA = os.environ.get("SITESIM_ARGS", "").split()  # options for every run


def timed_exec(argv, cwd, stdin_text=None, stdout_path=os.devnull, one_core=False):
    """Runs argv in cwd; returns (wall seconds, peak KiB, exit status)."""
    read_end, write_end = os.pipe()
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:  # the child: inputs, outputs, affinity, then the program itself
        try:
            os.chdir(cwd)
            os.dup2(read_end, 0)
            out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.dup2(out, 1)
            if one_core:
                os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(read_end)
    if stdin_text:
        os.write(write_end, stdin_text.encode())
    os.close(write_end)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def fresh_inputs():
    directory = tempfile.mkdtemp(prefix="sitesim-bench-")
    for pattern in ("*.txt", "*.csv", "*.dat"):
        for name in glob.glob(os.path.join(EXAMPLES, pattern)):
            shutil.copy(name, directory)
    return directory


class Row:
    """One study: its answers and options, and how its floor is taken."""

    def __init__(self, name, answers, options=(), floor="cat", one_core=False, years=None):
        self.name, self.answers, self.options = name, answers, list(options)
        self.floor, self.one_core, self.years = floor, one_core, years

    def run(self, binary):
        """One run and its floor: (wall, floor wall, peak KiB, bytes written)."""
        directory = fresh_inputs()
        try:
            inputs = set(os.listdir(directory))
            argv = [binary, "--seed", "1", "--quiet", "--no-wait"] + self.options + EXTRA
            wall, peak, status = timed_exec(argv, directory, self.answers + "\n",
                                            one_core=self.one_core)
            if status != 0:
                sys.exit(f"{self.name}: {binary} ended with status {status}")
            outputs = sorted(set(os.listdir(directory)) - inputs)
            written = sum(os.path.getsize(os.path.join(directory, f)) for f in outputs)
            if self.floor == "cat":
                floor, _, _ = timed_exec(["/bin/cat"] + outputs, directory,
                                         stdout_path=os.path.join(directory, "floor.copy"))
            elif self.floor == "exec":
                floor, _, _ = timed_exec([binary, "--version"], directory)
            else:
                floor = None
            return wall, floor, peak, written
        finally:
            shutil.rmtree(directory)


def interleaved(rows, binaries, rounds):
    """{(row index, binary): [runs]}, the rounds interleaved over rows and builds."""
    runs = {}
    for _ in range(rounds):
        for i, row in enumerate(rows):
            for binary in binaries:
                runs.setdefault((i, binary), []).append(row.run(binary))
    return runs


def best(samples):
    walls = [s[0] for s in samples]
    floors = [s[1] for s in samples if s[1] is not None]
    return (min(walls), max(walls) / min(walls) - 1.0, min(floors) if floors else None,
            max(s[2] for s in samples), samples[0][3])


def label(binary, binaries):
    return binary if len(binaries) == 1 else f"[{binaries.index(binary) + 1}]"


def print_builds(binaries, rounds):
    print(f"best of {rounds} interleaved runs; spread: the worst run over the best")
    for i, binary in enumerate(binaries):
        print(f"  [{i + 1}] {binary}")


def study_report(binaries, rounds, rows):
    print_builds(binaries, rounds)
    runs = interleaved(rows, binaries, rounds)
    print(f"{'study':36} {'build':5} {'best':>10} {'spread':>7} {'floor':>10} {'ratio':>6}"
          f" {'peak MiB':>8} {'out MiB':>7} {'vs [1]':>6}")
    for i, row in enumerate(rows):
        first = best(runs[(i, binaries[0])])[0]
        for binary in binaries:
            wall, spread, floor, peak, written = best(runs[(i, binary)])
            floor_text = f"{floor * 1e3:8.1f}ms" if floor else f"{'':10}"
            ratio = f"{wall / floor:5.1f}x" if floor else f"{'':6}"
            kind = {"cat": "cat", "exec": "exec"}.get(row.floor, "")
            print(f"{row.name:36} {label(binary, binaries):5} {wall * 1e3:8.1f}ms {spread:6.0%}"
                  f" {floor_text} {ratio} {peak / 1024:8.1f} {written / 1048576:7.1f}"
                  f" {first / wall:5.2f}x {kind}")
    return runs


def per_year(rows, runs, binaries):
    """A sweep's years net of the fixed cost of a study (the 1 x 1 row on as
    many cores: a start that runs parts of itself on other threads costs more
    on one core)."""
    for i, row in enumerate(rows):
        if row.years is None:
            continue
        fixed_index = next(j for j, r in enumerate(rows)
                           if r.years is None and r.name.startswith("fixed cost")
                           and r.one_core == row.one_core)
        for binary in binaries:
            wall = best(runs[(i, binary)])[0]
            fixed = best(runs[(fixed_index, binary)])[0]
            print(f"{row.name + ', a year':44} {label(binary, binaries):5}"
                  f" {(wall - fixed) / (row.years - 1) * 1e6:8.1f} us")


def study_rows():
    return [
        Row("fixed cost: 1 x 1, --summary-only", "1 1 0 1", ["--summary-only"], "exec"),
        Row("fixed cost: 1 x 1, one core", "1 1 0 1", ["--summary-only"], "exec",
            one_core=True),
        Row("(a) default: 5 banks, 1 panel", "5 1 0 1"),
        Row("(b) 20 panels x 50 banks", "50 20 0 0"),
        Row("(b) on one core, --summary-only", "50 20 0 0", ["--summary-only"], "exec",
            one_core=True, years=1000),
        Row("(c) default with 3 EVs", "5 1 3 50 0 20 8 1 1"),
        Row("10 x 10 with 3 EVs, --summary-only", "10 10 3 50 0 20 8 1 1", ["--summary-only"],
            "exec", one_core=True, years=100),
        # Charging from hour 0 to hour 10^8: 2 x 10^8 charging portions a step;
        # the EV step keeps no storage per portion, so memory stays that of (c).
        Row("(d) 2 EVs, 10^8 portions", "1 1 2 3e9 0 0 100000000 1 1"),
    ]


def jobs_report(binaries, rounds, panels, banks):
    cores = len(os.sched_getaffinity(0))
    counts = [j for j in (1, 2, 4, 8, cores) if j <= cores]
    counts = sorted(set(counts))
    answers = f"{banks} {panels} 0 0"
    rows = [Row(f"{panels} x {banks}, --jobs {j}", answers, ["--summary-only", "--jobs", str(j)],
                "none") for j in counts]
    print(f"{panels} panels x {banks} banks, --summary-only, {cores} cores")
    print_builds(binaries, rounds)
    runs = interleaved(rows, binaries, rounds)
    print(f"{'sweep':28} {'build':5} {'best':>10} {'spread':>7} {'speed-up':>8} {'per core':>8}"
          f" {'peak MiB':>8} {'vs [1]':>6}")
    for i, (row, jobs) in enumerate(zip(rows, counts)):
        first = best(runs[(i, binaries[0])])[0]
        for binary in binaries:
            wall, spread, _, peak, _ = best(runs[(i, binary)])
            one = best(runs[(0, binary)])[0]
            print(f"{row.name:28} {label(binary, binaries):5} {wall * 1e3:8.1f}ms {spread:6.0%}"
                  f" {one / wall:7.2f}x {one / wall / jobs:7.2f}x {peak / 1024:8.1f}"
                  f" {first / wall:5.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("what", choices=("study", "jobs"))
    parser.add_argument("binaries", nargs="*")
    parser.add_argument("--rounds", type=int, default=int(os.environ.get("REPEAT", "5")))
    parser.add_argument("--only", help="the study rows whose names hold this text")
    args = parser.parse_intermixed_args()
    binaries = [os.path.abspath(b) for b in args.binaries] or [
        os.path.join(REPO, "build", "release", "sitesim")]
    if args.what == "study":
        rows = study_rows()
        if args.only:  # the fixed costs stay: the years are net of them
            rows = rows[:2] + [r for r in rows[2:] if args.only in r.name]
        runs = study_report(binaries, args.rounds, rows)
        per_year(rows, runs, binaries)
    else:
        jobs_report(binaries, args.rounds, int(os.environ.get("PANELS", "100")),
                    int(os.environ.get("BANKS", "100")))


if __name__ == "__main__":
    main()
