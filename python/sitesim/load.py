"""load(): a Study from a folder written by sitesim or by sitesim-batch."""

import os
import tomllib

import pandas as pd

from .study import Study, read_traces


def _record(path):
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return tomllib.load(f)


def load(directory):
    """The Study of a study directory (summary.csv, sitesim-study.toml, the
    trace files that are there), or of a sitesim-batch directory: its
    cases.csv as `summary` and `cases`, replicates.csv as `replicates` (None
    without replicates)."""
    directory = os.fspath(directory)
    cases_path = os.path.join(directory, "cases.csv")
    if os.path.exists(cases_path):
        cases = pd.read_csv(cases_path)
        replicates_path = os.path.join(directory, "replicates.csv")
        replicates = pd.read_csv(replicates_path) if os.path.exists(replicates_path) else None
        return Study(cases, None, None, directory, cases, replicates)
    summary_path = os.path.join(directory, "summary.csv")
    if not os.path.exists(summary_path):
        raise FileNotFoundError(f"sitesim: {directory}: neither summary.csv nor cases.csv")
    traces = read_traces(directory)
    years_path = os.path.join(directory, "years.csv")  # a study over several weather years
    years = pd.read_csv(years_path) if os.path.exists(years_path) else None
    return Study(pd.read_csv(summary_path), _record(os.path.join(directory, "sitesim-study.toml")),
                 traces or None, directory, years=years)
