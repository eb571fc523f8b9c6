"""The page that compares the cases of a batch, and cases_best.csv."""

import csv
import html
import os

import numpy as np

from .cases import (batch_cases, kBestCsv, kCaseValues, kCasesTable, kReplicatesTable, load_cases_csv,
                    load_replicates_csv, parameter_columns, price_cases)
from .figures.cases import CaseAxes, case_figure, spider_figure
from .page import Report, html_table
from .study_page import costs_text
from .words import range_text, seeds_text

__all__ = ["case_value_text", "case_row", "cases_table", "kBestCsvValues", "write_best_csv", "cases_costs_text",
           "cases_header", "case_limits", "load_batch", "report_cases"]


def case_value_text(case, column, run, decimals):
    """The value of a run, and below it the 5th to 95th percentile of a
    replicated case."""
    value = case.runs[column][run]
    if not np.isfinite(value):
        return ""
    if not (case.replicated and case.replicates > 1):
        return f"{value:.{decimals}f}"
    low, high = case.percentile(column, "p5")[run], case.percentile(column, "p95")[run]
    return [f"{value:.{decimals}f}", f"[{low:.{decimals}f},\u00a0{high:.{decimals}f}]"]


def case_row(case, currency):
    """The cells of a case in the table, the answer first (design, NPC,
    LCOE); non-breaking spaces keep each line of a cell whole where the
    table is wider than the page."""
    about = [*case.parameters, seeds_text(case.seeds), range_text(case.panels), range_text(case.banks)]
    run = case.sizing.optimum
    if run is None:
        return [case.name, "none meets the limits", "", ""] + about + [""] * 3
    kwp = case.runs["pv_peak_kwp"][run]
    panels, banks = case.sizing.configuration(run)
    npc = f"{case.sizing.prices.npc[run]:.2f}" + ("" if currency else f" {case.costs.currency}")
    lcoe = case.sizing.prices.lcoe[run]
    configuration = [f"{panels} panel{'' if panels == 1 else 's'}" + (f" ({kwp:g} kWp)" if np.isfinite(kwp) else ""),
                     f"{banks} bank{'' if banks == 1 else 's'} ({case.runs['battery_usable_kwh'][run]:g} kWh)"]
    return [case.name, [line.replace(" ", "\u00a0") for line in configuration], npc,
            f"{lcoe:.4f}" if np.isfinite(lcoe) else ""] + about + [
        case_value_text(case, "grid_energy_kwh", run, 1), case_value_text(case, "pv_waste_kwh", run, 1),
        case_value_text(case, "renewable_fraction", run, 4)]


def cases_table(cases, parameters):
    currencies = {c.costs.currency for c in cases}
    currency = next(iter(currencies)) if len(currencies) == 1 else None
    head = ["case", "cheapest configuration", "NPC" + (f" ({currency})" if currency else ""),
            "LCOE" + (f" ({currency}/kWh)" if currency else ""), *parameters, "seeds", "PV panels", "banks",
            "grid energy (kWh/year)", "PV wasted (kWh/year)", "renewable share"]
    numeric = [2, 3] + list(range(len(head) - 3, len(head)))
    return '<div class="wide" data-table="cases">' + html_table(head, [case_row(c, currency) for c in cases],
                                                                  numeric=numeric) + "</div>"


kBestCsvValues = ["grid_energy_kwh", "pv_waste_kwh", "renewable_fraction"]


def write_best_csv(path, cases, parameters):
    """Each case's cheapest configuration that meets the limits, its values as
    the batch wrote them and its prices; empty where none meets them."""
    head = ["case", *parameters, "replicates", "panels", "banks", "pv_peak_kwp", "battery_usable_kwh"]
    head += [f"{c}{s}" for c in kBestCsvValues for s in ("", "_p5", "_p95")]
    head += ["capex", "npc", "lcoe_per_kwh", "currency"]
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(head)
        for case in cases:
            row = [case.name, *case.parameters, str(case.replicates)]
            run = case.sizing.optimum
            if run is None:
                writer.writerow(row + [""] * (len(head) - len(row)))
                continue
            row += [case.text(c, run) for c in ("panels", "banks", "pv_peak_kwp", "battery_usable_kwh")]
            for c in kBestCsvValues:
                row.append(case.text(c, run))
                row += [case.text(c, run, s) if case.replicated else "" for s in ("p5", "p95")]
            p = case.sizing.prices
            row += [f"{p.capex[run]:.6f}", f"{p.npc[run]:.6f}",
                    f"{p.lcoe[run]:.6f}" if np.isfinite(p.lcoe[run]) else "", case.costs.currency]
            writer.writerow(row)


def cases_costs_text(cases):
    kinds = {(c.costs, c.costs_source) for c in cases}
    if len(kinds) == 1:
        costs, source = next(iter(kinds))
        return costs_text(costs, source)
    return ("Costs from each case's study record (cases/NAME/sitesim-study.toml), or the defaults of the site file "
            "where it has none; they differ between the cases, and each is priced with its own.")


def cases_header(report, table, cases, parameters):
    replicated = [c.name for c in cases if c.replicated]
    lines = [("Batch", os.path.normpath(report.dir)),
             ("Cases", f"{len(cases)}" + (f", {len(replicated)} with seed replicates ({', '.join(replicated)})"
                                          if replicated else ", none with seed replicates")),
             ("Simulated years", str(len(table))),
             ("Case parameters", ", ".join(parameters) or "none: the cases differ in name only")]
    limits = next((c.sizing.limits_text() for c in cases if c.sizing.limited), "")
    lines.append(("Limits", limits or "none given (--grid-max, --renewable-min)"))
    return '<div data-table="header">' + html_table(None, lines) + "</div>"


def case_limits(grid_max, renewable_min):
    limits = {}
    if grid_max is not None:
        limits["grid"] = (grid_max, "--", f"dashed red line: the grid-energy limit of {grid_max:g} kWh/year")
    if renewable_min is not None:
        limits["renewable"] = (renewable_min, "-.",
                               f"dash-dotted red line: the renewable-share limit of {renewable_min:g}")
    return limits


def load_batch(directory, out):
    """The page of a batch directory, with its cases.csv and replicates.csv
    loaded: (report, cases.csv, replicates.csv), a table None when missing
    or malformed."""
    report = Report(directory, out)
    cases = report.load(kCasesTable, load_cases_csv, "nothing to compare")
    replicates = report.load(kReplicatesTable, load_replicates_csv,
                             "the cases with seed replicates are left out")
    return report, cases, replicates


def report_cases(loaded, site_costs, site_name, grid_max, renewable_min, panels):
    report, table, replicates = loaded
    os.makedirs(report.out, exist_ok=True)
    cases, parameters = [], []
    if table is not None:
        parameters = parameter_columns(table)
        cases = batch_cases(report, table, replicates)
        price_cases(report, cases, site_costs, site_name, grid_max, renewable_min)
    section = report.section(f"The cases ({kCasesTable})")
    if cases:
        section.append(cases_table(cases, parameters))
        limits = cases[0].sizing.limits_text()
        what = f"the cheapest that meets the limits ({limits})" if limits else "the cheapest, with no limit given"
        words = (f"PV panels and banks: the counts each case's sweep ran. Its configuration is {what}, by net "
                 "present cost (NPC). A case with seed replicates is sized on the means over its seeds: the limits "
                 "apply to them, and the NPC of the means is the mean of the seeds' NPCs; below each of its values, "
                 "the 5th and 95th percentiles over the seeds in brackets.")
        section.append(f'<p>{html.escape(words)} <a href="{kBestCsv}">{kBestCsv}</a>: the same, the values as the '
                       "batch wrote them.</p>")
        section.append(f"<p>{html.escape(cases_costs_text(cases))}</p>")
        write_best_csv(os.path.join(report.out, kBestCsv), cases, parameters)
        figures = report.section("The cases compared")
        axes = CaseAxes(cases, panels, case_limits(grid_max, renewable_min))
        for value in kCaseValues:
            case_figure(report, figures, axes, value)
        spider_figure(report, figures, cases, parameters)
    else:
        report.note(section, "cases", "No case to compare.")
    header = cases_header(report, table, cases, parameters) if table is not None else ""
    report.write_page(f"sitesim comparison of the cases of {os.path.basename(os.path.abspath(report.dir))}", header)
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(report.out, 'index.html')}")
    return 1 if report.failed else 0
