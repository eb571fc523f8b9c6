"""Builds a page's sections, each in a process of its own when cores are
free: every job fills a Report of its own (its sections, figures, notes
and problems), and the page takes them back in the jobs' order, so that it
is the same page as one built serially. A job that a process cannot run
(no fork, no free core) runs in this process."""

import multiprocessing
import os
import sys

from .page import Report

__all__ = ["build_sections", "workers"]

# The jobs of the build under way; a forked worker inherits them.
_jobs = []


def workers(jobs):
    """How many processes to build `jobs` in: one per job while cores are free
    (SITESIM_REPORT_JOBS caps it; 1 builds in this process)."""
    try:
        free = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        free = os.cpu_count() or 1
    cap = os.environ.get("SITESIM_REPORT_JOBS", "")
    if cap.isdigit() and int(cap) > 0:
        free = min(free, int(cap))
    return max(1, min(free, len(jobs)))


def _run(k):
    """Runs job k on a fresh Report; what it made, to be merged in the parent."""
    template, job = _jobs[k]
    report = Report(template.dir, template.out, template.label)
    job(report)
    sys.stdout.flush()
    return report.sections, report.problems, report.failed, report.figure_count


def _merge(report, parts):
    sections, problems, failed, count = parts
    for title, pieces in sections:
        report.section(title).extend(pieces)
    # A table that several jobs load has its problem said once.
    report.problems += [p for p in problems if p not in report.problems]
    report.failed = report.failed or failed
    report.figure_count += count


def build_sections(report, jobs):
    """Runs each job (a function of a Report that adds sections to it) and
    adds what it made to `report`, in the jobs' order."""
    count = workers(jobs)
    if count < 2 or "fork" not in multiprocessing.get_all_start_methods():
        for job in jobs:
            job(report)
        return
    _jobs[:] = [(report, job) for job in jobs]
    sys.stdout.flush()
    try:
        with multiprocessing.get_context("fork").Pool(count) as pool:
            results = pool.map(_run, range(len(jobs)), chunksize=1)
    except OSError as e:  # no process could start: build here
        print(f"sitesim-report: building the figures in one process ({e})", file=sys.stderr)
        _jobs.clear()
        for job in jobs:
            job(report)
        return
    _jobs.clear()
    for parts in results:
        _merge(report, parts)
