"""A study over several weather years ([pv] weather = [...]) in this process:
each year a study of its own (in DIR/years/NAME/ with a directory), one after
another or side by side with jobs, then summary.csv with the weather column
first, years.csv and the study's own record, as the program writes them.
Ctrl-C stops every year running at a step boundary (KeyboardInterrupt)."""

import contextlib
import io
import os
import tempfile
import tomllib

import pandas as pd

from . import _core

__all__ = ["run_years"]


@contextlib.contextmanager
def _folder(directory, traces):
    """The study's folder, absolute and made; a temporary one for traces
    without a directory; None in memory."""
    if directory is None and not traces:
        yield None
        return
    with contextlib.ExitStack() as stack:
        out = directory
        if out is None:
            out = stack.enter_context(tempfile.TemporaryDirectory(prefix="sitesim-"))
        out = os.path.abspath(os.fspath(out))
        os.makedirs(out, exist_ok=True)
        yield out


def _year_folder(plan, index, out):
    """Year `index`'s folder, out/years/NAME, made; "" in memory."""
    if out is None:
        return ""
    folder = os.path.join(out, "years", plan["names"][index])
    os.makedirs(folder, exist_ok=True)
    return folder


def _failure(plan, results, error):
    for name, result in zip(plan["names"], results):
        if result["message"]:
            raise error(result["message"], result["status"])
        if result["status"] != 0:
            raise error(f"sitesim: weather year {name} ended with exit status {result['status']} "
                        f"after {result['runs_done']} of {result['runs_planned']} runs",
                        result["status"])


def run_years(site, *, jobs, traces, directory, case, p_level, study, error, read_traces):
    """The Study of `site`'s weather years: `summary` (every year's rows, the
    weather first), `years` (years.csv) and `record` (the study's record);
    with traces, `trace` holds each year's trace files by NAME."""
    plan = _core.years_plan(site._file, jobs, p_level)
    if _core.site_seed(site._file) is None:  # every year the same draws
        site = site.replace(study__seed=plan["seed"])
    started = _core.utc_now()
    with _folder(directory, traces) as out:
        indices = range(len(plan["names"]))
        sites = [site.replace(pv__weather=plan["weather"][i])._file for i in indices]
        folders = [_year_folder(plan, i, out) for i in indices]
        results = _core.run_years(sites, folders, plan["pv_files"], not traces, plan["year_jobs"],
                                  plan["at_once"], case)
        _failure(plan, results, error)
        tables = _core.years_outputs(site._file, started, p_level, "" if out is None else out,
                                     [r["summary_csv"] for r in results],
                                     [r["record"] for r in results])
        if not tables["ok"]:
            raise error(f"sitesim: the outputs of the weather years in {out} were not written", 1)
        if out is None:
            summary = pd.read_csv(io.BytesIO(tables["summary_csv"]))
            years = pd.read_csv(io.BytesIO(tables["years_csv"]))
            record = tomllib.loads(tables["record"])
        else:
            summary = pd.read_csv(os.path.join(out, "summary.csv"))
            years = pd.read_csv(os.path.join(out, "years.csv"))
            with open(os.path.join(out, "sitesim-study.toml"), "rb") as f:
                record = tomllib.load(f)
        trace = ({name: read_traces(os.path.join(out, "years", name)) for name in plan["names"]}
                 if traces else None)
    result = study(summary, record, trace, directory and out)
    result.years = years
    return result

