"""Studies the report runs from a study's record, beside its page (the
study's own files are not touched): the grid-only base case, the site with
no PV and no battery, in report/base-case/, whose one row of summary.csv
stands in the sizing as 0 panels, 0 banks; and the chosen design's year
with its traces (--trace-optimum), in report/trace-optimum/. No drawing."""

import os
import subprocess

import numpy as np

from . import program
from .study import sha256_of
from .tables import InputError, Table, load_summary_csv

__all__ = ["kBaseCaseDir", "kTraceDir", "trace_command", "trace_optimum", "run_from_record", "base_case_command", "runs_grid_only", "grid_only_row", "load_base_case"]

kBaseCaseDir = "base-case"
kTraceDir = "trace-optimum"
kRecord = "sitesim-study.toml"
# Beside the base case: the SHA-256 of the study record it was run from.
kFromRecord = "from-record.sha256"
# The option that starts a sweep at 0 panels; a sitesim without it cannot run the grid-only site.
kFromZero = "--panels-from"


def base_case_command(program_path, record, folder):
    """The sitesim command that runs the grid-only year of the study `record` in `folder`."""
    return [program_path, "-C", folder, "--site", os.path.abspath(record), kFromZero, "0", "--panels", "0",
            "--banks", "0", "--summary-only", "--quiet", "--no-wait"]


def runs_grid_only(program_path):
    """Whether this sitesim can run a sweep that starts at 0 panels."""
    try:
        done = subprocess.run([program_path, "--help"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return kFromZero in done.stdout


def grid_only_row(table):
    """The table of the row of 0 panels and 0 banks of a summary.csv, or None."""
    at = np.flatnonzero((table.numbers("panels") == 0) & (table.numbers("banks") == 0))
    if not len(at):
        return None
    k = int(at[0])
    return Table(table.name, table.names, [table.rows[k]], [table.lines[k]], table.header_line, table.blanks)


def load_base_case(report, study):
    """The grid-only row, from report/base-case/summary.csv, run first when it
    is missing and the record and the program allow; None, with a line on
    the page saying why, when there is none."""
    folder = os.path.join(report.out, kBaseCaseDir)
    path = os.path.join(folder, "summary.csv")
    if not os.path.exists(path) or stale(study, folder):
        reason = _run(study, folder)
        if reason:
            report.problem(f"the grid-only base case is not priced: {reason}", failed=False)
            return None
    try:
        row = grid_only_row(load_summary_csv(path))
    except (InputError, OSError, UnicodeError) as e:
        report.problem(f"{kBaseCaseDir}/summary.csv: {e}: no base case")
        return None
    if row is None:
        report.problem(f"{kBaseCaseDir}/summary.csv has no row of 0 panels and 0 banks: no base case")
    return row


def stale(study, folder):
    """Whether the base case in `folder` was run from another record than the
    study's now (a study run again since): its record names the study
    record's checksum in kFromRecord."""
    mark = os.path.join(folder, kFromRecord)
    record = os.path.join(study.dir, kRecord)
    if study.record is None or not os.path.exists(mark):
        return False
    with open(mark, encoding="utf-8") as f:
        return f.read().strip() != sha256_of(record)


def _run(study, folder):
    """Runs the grid-only study; the reason it cannot, or None."""
    try:
        path = program.program_path()
    except program.ProgramError as e:
        return str(e)
    if study.record is not None and not runs_grid_only(path):
        return f"this sitesim cannot start a sweep at 0 panels ({kFromZero} 0)"
    record = os.path.join(study.dir, kRecord)
    reason = run_from_record(study, folder, base_case_command(path, record, folder))
    if reason is None:
        with open(os.path.join(folder, kFromRecord), "w", encoding="utf-8") as f:
            f.write(sha256_of(record) + "\n")
    return reason


def run_from_record(study, folder, command):
    """Runs `command`, a study of the record of `study`, in `folder`; the
    reason it could not, or None."""
    if study.record is None:
        return "the study has no record to run it from"
    os.makedirs(folder, exist_ok=True)
    try:
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=3600)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"sitesim could not run it ({e})"
    if done.returncode != 0:
        return f"sitesim failed on it (exit status {done.returncode}): {done.stderr.strip()}"
    return None


def trace_command(program_path, record, folder, panels, banks, alone):
    """The sitesim command whose trace run is (panels, banks): the trace run
    of a sweep is its last run, that of its largest panel and bank count.
    `alone`: that run only; else the record's sweep up to it (its runs
    depend on those before them when EV charging carries over)."""
    command = [program_path, "-C", folder, "--site", os.path.abspath(record), "--panels", str(panels), "--banks",
               str(banks), "--quiet", "--no-wait"]
    if alone:
        command[5:5] = [kFromZero, str(panels), "--banks-from", str(banks)]
    return command


def trace_optimum(study, folder, panels, banks):
    """Re-runs the study up to the chosen design with its traces, in `folder`;
    the reason it could not, or None."""
    try:
        path = program.program_path()
    except program.ProgramError as e:
        return str(e)
    record = os.path.join(study.dir, kRecord)
    carried = study.record is not None and study.record["site"].get("ev", {}).get("carry_over") is True
    alone = not carried and runs_grid_only(path)
    return run_from_record(study, folder, trace_command(path, record, folder, panels, banks, alone))
