"""run(): a study by the program's core, in memory or in a folder; Study: its tables."""

import io
import os
import tempfile
import tomllib

import pandas as pd

from . import _core
from .site import Site
from . import sizing as _sizing

# run()'s keywords and the [study] keys they set.
kRunKeys = {"banks": "num_batt_banks", "panels": "num_PV_panels", "evs": "num_EVs",
            "wifi": "wifi_enabled", "seed": "seed"}

# The trace run's files: name, file, how pandas reads the format, and what
# is kept of files that every program run in the folder appends to (the last
# run's 17520 rows), as docs/outputs.md reads them.
kHouseholdColumns = ["day", "hh", "SGmess", "ForecastEnergy", "watts_diff(Wh)", "SGcons_battery",
                     "reduced0", "reduced1", "reduced2", "reduced3", "reduced4",
                     "totReducedEnergy", "ifdeletepenalty", "numpenalty"]
kLastYear = "last year"
kTraceFormats = {
    "result_check": ("result_check.txt", dict(sep="\t"), None),
    "result_check_small": ("result_check_small.txt", dict(sep="\t"), None),
    "my_result_check": ("my_result_check.txt", dict(sep="\t", header=None, names=[
        "day", "hh", "pre_battcharge", "post_battcharge", "current_cons", "energ_grid",
        "re_waste", "re_waste_total", "ev_energy"]), None),
    "evs_energy_consumption": ("evs_energy_consumption.txt", dict(
        sep="\t", header=None, names=["day", "ev_energy"]), "runs"),
    "elconsumption_nomanagement": ("elconsumption_nomanagement.txt", dict(sep="\t"), kLastYear),
    "elconsumption_management": ("elconsumption_management.txt", dict(sep="\t"), kLastYear),
    "elconsumption_amountreduction": ("elconsumption_amountreduction.txt", dict(sep="\t"),
                                      kLastYear),
    "elconsumption_reducedforcluster": ("elconsumption_reducedforcluster.txt", dict(
        sep="\t", header=None, names=kHouseholdColumns), "numeric rows"),
    "energyprice": ("energyprice.txt", dict(header=None, names=["price"]), kLastYear),
    "energyprice_nohouse": ("energyprice_nohouse.txt", dict(header=None, names=["price"]),
                            kLastYear),
    "traffic_matrix": ("traffic_matrix.csv", dict(skipinitialspace=True, index_col=False), None),
    "forecast_energy_consumption": ("forecast_energy_consumption.csv", dict(
        skipinitialspace=True, usecols=range(19)), None),
    "forecast_energy_consumption_ROD": ("forecast_energy_consumption_ROD.csv", dict(
        skipinitialspace=True, usecols=range(19)), None),
}


def _kept(frame, keep):
    if keep == kLastYear:
        return frame.tail(17520).apply(pd.to_numeric).reset_index(drop=True)
    if keep == "numeric rows":
        return frame[pd.to_numeric(frame.day, errors="coerce").notna()].apply(
            pd.to_numeric).reset_index(drop=True)
    if keep == "runs":
        frame["run"] = frame.index // 17520
    return frame


class StudyError(RuntimeError):
    """A study that the core ended with a failure; its messages are on stderr."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def read_traces(directory):
    """The trace formats of a study directory that holds them, as DataFrames."""
    traces = {}
    for name, (file, options, keep) in kTraceFormats.items():
        path = os.path.join(directory, file)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            traces[name] = _kept(pd.read_csv(path, **options), keep)
    return traces


class Study:
    """A study's tables: `summary` (summary.csv), `record` (the study record as
    a dict), `trace` (the trace run's files by format, with traces), for a
    study over several weather years `years` (years.csv), and for a
    sitesim-batch directory `cases` and `replicates`."""

    def __init__(self, summary, record=None, trace=None, directory=None, cases=None,
                 replicates=None, years=None):
        self.summary = summary
        self.years = years  # years.csv of a study over several weather years, else None
        self.record = record
        self.trace = trace
        self.directory = directory
        self.cases = cases
        self.replicates = replicates

    def sizing(self, grid_max=None, renewable_min=None, costs=None):
        """The sizing table of the report's cost model, one row per run: the
        prices, whether the run meets the limits (grid energy at most grid_max
        kWh/year, renewable share at least renewable_min), its rank among those
        that do (1: the answer) and whether it is on the Pareto front of grid
        energy against capex; cheapest feasible first. `costs`: [costs] values
        over the study's own."""
        return _sizing.sizing_table(self.summary, self.record, grid_max, renewable_min,
                                    costs or {})

    def __repr__(self):
        where = f" in {self.directory}" if self.directory else ""
        return f"<sitesim.Study of {len(self.summary)} runs{where}>"


def _failure_text(site, result):
    """Why a study failed, as far as the inputs tell: the core's own messages
    went to the process's standard output and error, which a notebook does
    not show."""
    lines = [f"sitesim: the study ended with exit status {result['status']} after "
             f"{result['runs_done']} of {result['runs_planned']} runs"]
    lines += _core.check_inputs(site._file)
    return "\n".join(lines)


def _study_site(site, answers):
    site = site if site is not None else Site()
    keys = {}
    for name, value in answers.items():
        if value is None:
            continue
        if name == "wifi" and isinstance(value, str):
            value = {"on": True, "off": False}.get(value, value)
        keys["study__" + kRunKeys[name]] = value
    return site.replace(**keys) if keys else site


def run(site=None, *, panels=None, banks=None, evs=None, wifi=None, seed=None, jobs=1,
        traces=False, directory=None, case="", p_level=None):
    """Runs the study of `site` (a Site; default: the built-in site) with these
    answers over the site's [study] ones: every question needs an answer.
    In memory by default: no file is written. With `directory` (made if it is
    missing) exactly the files the program writes there: those of
    --summary-only, or with traces every output. traces=True without a
    directory reads the trace files from a temporary folder into `trace`.
    Releases the GIL; Ctrl-C stops it at a step boundary (KeyboardInterrupt).
    A site whose [pv] weather names several files runs each year (side by side
    with jobs): `summary` has the weather column first, `years` is years.csv
    (with p_level's columns, as --p-level), `record` the study's record."""
    site = _study_site(site, dict(panels=panels, banks=banks, evs=evs, wifi=wifi, seed=seed))
    missing = _core.unanswered(site._file)
    if missing:
        question, key = missing[0]
        raise _core.SiteError(f"sitesim: study.{key}: question {question} has no answer "
                              f"(give it to run() or set it in the site's [study])")
    _core.check_banks(site._file)
    if isinstance(jobs, bool) or not isinstance(jobs, int) or not 0 <= jobs <= 1024:
        raise _core.SiteError(f"sitesim: jobs takes a whole number from 0 to 1024, not '{jobs}'")
    if len(_core.weather_files(site._file)) > 1:
        from .years import run_years
        return run_years(site, jobs=jobs, traces=traces, directory=directory, case=case,
                         p_level=p_level, study=Study, error=StudyError, read_traces=read_traces)
    scratch = tempfile.TemporaryDirectory(prefix="sitesim-") if traces and directory is None else None
    out = scratch.name if scratch else directory
    try:
        if out is not None:
            out = os.path.abspath(os.fspath(out))
            os.makedirs(out, exist_ok=True)
        result = _core.run(site._file, out or "", not traces, jobs, case)
        if result["message"]:
            raise StudyError(result["message"], result["status"])
        if result["status"] != 0:
            raise StudyError(_failure_text(site, result), result["status"])
        if out is None:
            summary = pd.read_csv(io.BytesIO(result["summary_csv"]))
        else:
            summary = pd.read_csv(os.path.join(out, "summary.csv"))
        trace = read_traces(out) if traces else None
    finally:
        if scratch:
            scratch.cleanup()
    return Study(summary, tomllib.loads(result["record"]), trace, directory and out)
