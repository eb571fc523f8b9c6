"""run(): a study by the program's core, in memory or in a folder; Study: its tables."""

import os
import tempfile
import tomllib

from . import _core
from .site import Site
from . import sizing as _sizing
from .tables import csv_frame, frame_of_csv_bytes, read_traces

# run()'s keywords and the [study] keys they set.
kRunKeys = {"banks": "num_batt_banks", "panels": "num_PV_panels", "evs": "num_EVs",
            "wifi": "wifi_enabled", "seed": "seed"}

class StudyError(RuntimeError):
    """A study that the core ended with a failure; its messages are on stderr."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class Study:
    """A study's tables: `summary` (summary.csv), `record` (the study record as
    a dict), `trace` (the trace run's files by format, with traces), for a
    study over several weather years `years` (years.csv), and for a
    sitesim-batch directory `cases` and `replicates`."""

    def __init__(self, summary, record=None, trace=None, directory=None, cases=None,
                 replicates=None, years=None):
        self.summary = summary
        self.years = years  # years.csv of a study over several weather years, else None
        self._record = record  # a dict, or the record's TOML text until first read
        self.trace = trace
        self.directory = directory
        self.cases = cases
        self.replicates = replicates

    @property
    def record(self):
        """The study record as a dict (None without one)."""
        if isinstance(self._record, str):
            self._record = tomllib.loads(self._record)
        return self._record

    def sizing(self, grid_max=None, renewable_min=None, costs=None):
        """The sizing table of the report's cost model, one row per run: the
        prices, whether the run meets the limits (grid energy at most grid_max
        kWh/year, renewable share at least renewable_min), its rank among those
        that do (1: the answer) and whether it is on the Pareto front of grid
        energy against capex; cheapest feasible first. `costs`: [costs] values
        over the study's own. Over several weather years each year is sized
        on its own (the weather column tells them apart)."""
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
            summary = frame_of_csv_bytes(result["summary_csv"])
        else:
            summary = csv_frame(os.path.join(out, "summary.csv"))
        trace = read_traces(out) if traces else None
    finally:
        if scratch:
            scratch.cleanup()
    return Study(summary, result["record"], trace, directory and out)
