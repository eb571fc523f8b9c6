"""The page of a study over several weather years: the typical-year optimum
beside the Px design, each year's own optimum, the figure of their spread
over the years, and years_costs.csv."""

import html
import math
import os

import numpy as np

from . import exceedance
from .figures.years import years_spread_figure
from .page import Report, html_table
from .selection import edges_of, limits_text
from .study import kRecordName
from .study_page import costs_text
from .tables import read_csv
from .words import and_list, banks_text, panels_text
from .years import (kYearsCostsName, kYearsFolder, kYearsTable, YearsSizing, load_year, year_names,
                    years_csv_differences)

__all__ = ["report_years", "check_p_level", "design_rows", "each_year_rows", "kDesignsTitle"]

kDesignsTitle = "Sizing over the weather years"


def configuration_text(ys, row):
    panels, banks = ys.configurations[row]
    site = ys.years[0].site
    return f"{panels_text(panels, site)} and {banks_text(banks, site)}"


def number(value, digits):
    return "" if value is None or not np.isfinite(value) else f"{value:.{digits}f}"


def level_cells(ys, matrix, row, x, digits):
    """Px of a row by both methods, 'normal / empirical'."""
    if not exceedance.px_defined(x, int(ys.present[row].sum())):
        return "not defined"
    values = ys.values(matrix, row)
    return (f"{number(exceedance.px_normal(values, x), digits)} / "
            f"{number(exceedance.px_empirical(values, x), digits)}")


def design_rows(ys, currency):
    """The rows of the designs' table: a label, then the typical optimum's and the Px design's cells."""
    rows_of = [ys.typical, ys.design]
    n = len(ys.years)
    upper = 100.0 - ys.level
    measures = [
        ("configuration", lambda r: configuration_text(ys, r)),
        ("years within the limits", lambda r: f"{int(ys.within[r])} of {n}"),
        ("grid energy, mean (kWh/year)", lambda r: number(ys.mean_of(ys.grid)[r], 1)),
        ("grid energy, standard deviation",
         lambda r: number(exceedance.standard_deviation_of(ys.values(ys.grid, r)), 1)),
        ("grid energy, highest year", lambda r: number(np.nanmax(ys.grid[r]), 1)),
        (f"grid energy P{upper:g} (exceeded in {upper:g} % of the years), normal / empirical",
         lambda r: level_cells(ys, ys.grid, r, upper, 1)),
        ("renewable share, mean", lambda r: number(ys.mean_of(ys.renewable)[r], 4)),
        ("renewable share, lowest year", lambda r: number(np.nanmin(ys.renewable[r]), 4)),
        (f"NPC, mean ({currency})", lambda r: number(ys.mean_npc[r], 2)),
        (f"NPC, highest year ({currency})", lambda r: number(np.nanmax(ys.npc[r]), 2)),
        (f"NPC P{upper:g}, normal / empirical ({currency})", lambda r: level_cells(ys, ys.npc, r, upper, 2)),
        (f"LCOE, mean ({currency}/kWh)", lambda r: number(ys.mean_of(ys.lcoe)[r], 4)),
    ]
    rows = []
    for label, cell in measures:
        rows.append([label] + [cell(r) if r is not None else "none" for r in rows_of])
    return rows


def design_words(ys):
    """What the Px design column holds when there is none."""
    n = len(ys.years)
    if not ys.level_defined:
        low, high = exceedance.level_range(n)
        needs = math.ceil(100 / min(ys.level, 100 - ys.level) - 1e-9)
        return (f"the P{ys.level:g} design needs at least {needs} weather years; with {n}, --p-level X takes X "
                f"from {low:g} to {high:g}")
    return f"no configuration meets the limits in {ys.level:g} % of the years"


def each_year_rows(ys):
    """Per weather year: its own optimum, and the two designs' grid energy,
    NPC and whether that year meets the limits."""
    rows = []
    for j, year in enumerate(ys.years):
        own = ys.own_optimum(j)
        cells = [year.name]
        if own is None:
            cells += ["none meets the limits", ""]
        else:
            cells += [f"{own[0]} × {own[1]}", number(ys.npc[ys.row_of(own), j], 2)]
        for r in (ys.typical, ys.design):
            if r is None:
                cells += ["", "", ""]
            else:
                cells += [number(ys.grid[r, j], 1), number(ys.npc[r, j], 2), "yes" if ys.meets[r, j] else "no"]
        rows.append(cells)
    return rows


def rule_lines(ys):
    n = len(ys.years)
    if ys.limited:
        limits = html.escape(limits_text(ys.grid_max, ys.renewable_min))
        typical = (f"The typical-year optimum is the cheapest configuration by mean NPC over the {n} years whose "
                   f"mean grid energy and mean renewable share meet the limits ({limits}).")
        design = (f"The P{ys.level:g} design is the cheapest by mean NPC that meets them in at least {ys.level:g} % "
                  f"of the years, each year on its own values (--p-level chooses the level).")
    else:
        typical = (f"No limit given (--grid-max, --renewable-min): the typical-year optimum is the cheapest "
                   f"configuration by mean NPC over the {n} years.")
        design = (f"Without a limit every configuration holds in every year: the P{ys.level:g} design is the same."
                  if ys.level_defined else f"No P{ys.level:g} design: {html.escape(design_words(ys))}.")
    return [f'<p data-line="typical_rule">{typical}</p>', f'<p data-line="design_rule">{design}</p>']


def design_lines(ys):
    """The two designs in words; the edges of the sweep each lies on."""
    currency = ys.years[0].sizing.costs.currency
    swept_panels = sorted({c[0] for c in ys.configurations})
    swept_banks = sorted({c[1] for c in ys.configurations})
    lines = []
    for key, what, row in (("typical", "The typical-year optimum", ys.typical),
                           ("design", f"The P{ys.level:g} design", ys.design)):
        if row is None:
            why = design_words(ys) if key == "design" else "no configuration meets the limits on the mean of the years"
            text = f"{what}: none ({why})."
            lines.append(f'<p data-line="{key}">{html.escape(text)}</p>')
            continue
        text = f"{what}: {configuration_text(ys, row)}, mean NPC {ys.mean_npc[row]:.2f} {currency}."
        lines.append(f'<p data-line="{key}">{html.escape(text)}</p>')
        panels, banks = ys.configurations[row]
        for edge in edges_of(panels, banks, swept_panels, swept_banks):
            warning = f"the {what[4:]} lies on {edge.words}: a wider sweep ({edge.option}) may hold a cheaper design"
            lines.append(f'<p class="warning" data-warning="edge">Warning: {html.escape(warning)}.</p>')
            print(f"sitesim-report: warning: {warning}")
    if ys.typical is not None and ys.design is not None and ys.design != ys.typical:
        more = ys.mean_npc[ys.design] - ys.mean_npc[ys.typical]
        text = (f"Holding the limits in {ys.level:g} % of the years costs {more:.2f} {currency} of mean NPC more "
                f"than the typical-year optimum, which meets them in {int(ys.within[ys.typical])} of "
                f"{len(ys.years)} years.")
        lines.append(f'<p data-line="premium">{html.escape(text)}</p>')
    return lines


def designs_section(report, ys):
    section = report.section(kDesignsTitle)
    first = ys.years[0]
    source = f"each year's record ({kYearsFolder}/NAME/{kRecordName})"
    section.append(f"<p>{html.escape(costs_text(first.sizing.costs, source))}</p>")
    if ys.costs_differ():
        section.append("<p>The years' records give different costs: each year is priced with its own.</p>")
    section.extend(rule_lines(ys))
    section.extend(design_lines(ys))
    currency = first.sizing.costs.currency
    section.append('<div class="wide" data-table="years_designs">'
                   + html_table(["", "typical-year optimum", f"P{ys.level:g} design"], design_rows(ys, currency))
                   + "</div>")
    head = ["weather year", "its own optimum (panels × banks)", f"its NPC ({currency})",
            "typical optimum: grid energy (kWh)", f"NPC ({currency})", "within the limits",
            f"P{ys.level:g} design: grid energy (kWh)", f"NPC ({currency})", "within the limits"]
    section.append('<div class="wide" data-table="years_each">'
                   + html_table(head, each_year_rows(ys), numeric=(2, 3, 4, 6, 7)) + "</div>")
    try:
        ys.write_csv(os.path.join(report.out, kYearsCostsName))
    except OSError as e:
        report.problem(f"{os.path.join(report.out, kYearsCostsName)} cannot be written ({e.strerror})")
    section.append(f'<p><a href="{kYearsCostsName}">{kYearsCostsName}</a>: per configuration, the NPC and the LCOE '
                   f"over the years (mean, standard deviation, P{' and P'.join(f'{x:g}' for x in ys.levels)} by "
                   "the normal and the empirical method) and the count of its years within the limits; "
                   f"{kYearsTable} gives the same of the grid energy and the renewable share.</p>")
    years_spread_figure(report, section, ys)


def year_links(directory, out, ys):
    """Each year's folder, and its page when one is built; relative to the page."""
    links = []
    for year in ys.years:
        folder = os.path.join(directory, kYearsFolder, year.name)
        page = os.path.join(folder, "report", "index.html")
        target = page if os.path.isfile(page) else folder
        links.append(f'<a href="{html.escape(os.path.relpath(target, out))}">{html.escape(year.name)}</a>')
    return links


def header_lines(directory, ys, names):
    left_out = [n for n in names if n not in {y.name for y in ys.years}]
    lines = [("Study", f"{os.path.abspath(directory)}: one study per weather year in {kYearsFolder}/NAME/"),
             ("Weather years", f"{len(ys.years)}: " + ", ".join(y.name for y in ys.years)
              + (f" ({and_list(left_out)} left out)" if left_out else "")),
             ("Configurations", str(len(ys))),
             ("Each year's page", f"sitesim-report {os.path.join(directory, kYearsFolder, 'NAME')}")]
    return lines


def choice_text(ys):
    """The two designs in one line, for the console."""
    def named(row):
        return "none" if row is None else "{} × {}".format(*ys.configurations[row])
    return (f"over {len(ys.years)} weather years, the typical-year optimum (panels × banks): {named(ys.typical)}; "
            f"the P{ys.level:g} design: {named(ys.design)}")


def check_years_csv(report, ys):
    table = report.load(kYearsTable, read_csv, "not checked against the years' summary.csv")
    if table is None:
        return
    differ = years_csv_differences(table, ys)
    if differ:
        shown = ", ".join(f"{p} × {b}" for p, b in differ[:5])
        count = f"{len(differ)} configuration" + ("s" if len(differ) != 1 else "")
        report.problem(f"{kYearsTable} is not the statistics of the years' summary.csv for {count} ({shown}): "
                       "was a year run again? The page is the years' summary.csv's")


def report_years(directory, out, site_costs, site_name, grid_max, renewable_min, p_level=None):
    """The page of the several-years study in `directory`; the exit status."""
    report = Report(directory, out)
    os.makedirs(out, exist_ok=True)
    names = year_names(directory)
    over = (site_costs, grid_max, renewable_min)
    years = [y for y in (load_year(report, name, *over) for name in names) if y is not None]
    header = ""
    if years:
        ys = YearsSizing(years, grid_max, renewable_min, p_level)
        check_years_csv(report, ys)
        designs_section(report, ys)
        print(f"sitesim-report: {choice_text(ys)}")
        rows = header_lines(directory, ys, names)
        if site_name:
            rows.append(("Costs", f"each year's record, with the keys of {site_name} (--site) over them"))
        header = '<div data-table="header">' + html_table(None, rows) + "</div>"
        report.section(kDesignsTitle).append("<p>Each year's folder: " + ", ".join(year_links(directory, out, ys))
                                             + ".</p>")
    else:
        report.problem("no weather year can be read: nothing to size")
    report.write_page("sitesim study report: several weather years", header)
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(out, 'index.html')}")
    return 1 if report.failed else 0


def check_p_level(directory, p_level, grid_max, renewable_min):
    """Why --p-level X cannot be used on the study in `directory`, or None."""
    if grid_max is None and renewable_min is None:
        return (f"--p-level {p_level:g}: give a limit (--grid-max, --renewable-min): without one every "
                "configuration meets the limits in every year")
    n = len(year_names(directory))
    if not exceedance.px_defined(p_level, n):
        return exceedance.range_text(p_level, n)
    return None
