"""load(): a Study from a folder written by sitesim or by sitesim-batch."""

import os

from .study import Study
from .tables import csv_frame, read_record, read_traces


def load(directory):
    """The Study of a study directory (summary.csv, sitesim-study.toml, the
    trace files that are there), or of a sitesim-batch directory: its
    cases.csv as `summary` and `cases`, replicates.csv as `replicates` (None
    without replicates)."""
    directory = os.fspath(directory)
    cases_path = os.path.join(directory, "cases.csv")
    if os.path.exists(cases_path):
        cases = csv_frame(cases_path)
        replicates_path = os.path.join(directory, "replicates.csv")
        replicates = csv_frame(replicates_path) if os.path.exists(replicates_path) else None
        return Study(cases, None, None, directory, cases, replicates)
    summary_path = os.path.join(directory, "summary.csv")
    if not os.path.exists(summary_path):
        raise FileNotFoundError(f"sitesim: {directory}: neither summary.csv nor cases.csv")
    traces = read_traces(directory)
    years_path = os.path.join(directory, "years.csv")  # a study over several weather years
    years = csv_frame(years_path) if os.path.exists(years_path) else None
    return Study(csv_frame(summary_path), read_record(directory), traces or None, directory, years=years)
