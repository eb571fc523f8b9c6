"""The page of one study: its header (the record, the sizes), the sizing
section, and the sweep, trace and flexible-load figures."""

import html
import os

import numpy as np

from .figures.flexible import flexible_figures
from .base_case import grid_only_row, kTraceDir, load_base_case, trace_optimum
from .figures.sizing import cash_flow_figure, lcoe_map_figure, npc_map_figure, npc_renewable_figure, pareto_figure
from .figures.sweep import sweep_figures
from .figures.trace import trace_figures
from .page import Report, html_table
from .sections import build_sections
from .selection import kShownConfigurations, make_sizing
from .tables import InputError, field, load_summary_csv
from .study import Study, changed_site_values, kRecordName, sha256_of, toml_text

__all__ = ["costs_text", "lifetime_text", "edge_warnings", "sizing_rows", "sizing_head", "best_text", "sizing_section", "answer_text", "input_lines",
           "record_lines", "study_summary", "report_study",
           "trace_optimum_section", "on_page", "sizing_figures"]


def costs_text(c, source):
    text = (f"Costs from {source}, in {c.currency}: capex {c.capex_per_panel:g} per panel and "
            f"{c.capex_per_bank:g} per bank; operation and maintenance {c.om_per_panel_year:g} per panel and "
            f"{c.om_per_bank_year:g} per bank and year; grid energy {c.grid_price_per_kwh:g} per kWh; an SG reward "
            f"worth {c.sg_reward_value_per_kwh:g} and a penalty {c.sg_penalty_value_per_kwh:g} per kWh; "
            f"{c.lifetime_years} years at a discount rate of {c.discount_rate:g} (annuity factor "
            f"{c.annuity_factor:.6f}).")
    lifetime = lifetime_text(c)
    if not lifetime:
        return text + (" Net present cost (NPC) = capex + yearly cost × annuity factor; levelised cost of energy "
                       "(LCOE) = NPC ÷ (consumption × annuity factor); docs/sizing.md gives the formulas.")
    return text + f" Over the lifetime: {lifetime}. NPC = capex + replacements − salvage + the discounted years; " \
        "LCOE = NPC × capital recovery factor ÷ consumption; docs/sizing.md gives the formulas."


def lifetime_text(c):
    """The lifetime terms the costs set, in words; empty at their defaults."""
    parts = []
    if c.inflation_rate:
        parts.append(f"inflation {c.inflation_rate:g}, a real rate of {c.rate:.6g}")
    if c.pv_lifetime_years:
        parts.append(f"PV life {c.pv_lifetime_years:g} years")
    if c.battery_float_life_years:
        parts.append(f"battery float life {c.battery_float_life_years:g} years")
    if c.battery_throughput_kwh_per_bank:
        parts.append(f"{c.battery_throughput_kwh_per_bank:g} kWh of lifetime throughput per bank")
    if c.replacement_cost_per_panel or c.replacement_cost_per_bank:
        parts.append(f"replacements {c.panel_replacement_cost:g} per panel and {c.bank_replacement_cost:g} per bank")
    if c.grid_sell_price_per_kwh:
        parts.append(f"the PV surplus sold at {c.grid_sell_price_per_kwh:g} per kWh")
    if c.grid_price_escalation:
        parts.append(f"grid prices rising {c.grid_price_escalation:g} a year")
    return "; ".join(parts)


def edge_warnings(s):
    """A line per edge of the sweep the optimum lies on."""
    return [f"the optimum lies on {edge.words}: a wider sweep ({edge.option}) may hold a cheaper design"
            for edge in s.edges()]


def sizing_rows(study, runs):
    s = study.sizing
    rows = []
    for run in runs:
        panels, banks = s.configuration(run)
        renewable = s.runs["renewable_fraction"][run]
        lcoe = s.prices.lcoe[run]
        kwp = s.runs["pv_peak_kwp"][run]
        rows.append([str(s.order.index(run) + 1) if run in s.order else "", str(panels),
                     f"{kwp:g}" if np.isfinite(kwp) else "", str(banks),
                     f"{s.runs['battery_usable_kwh'][run]:g}", f"{s.runs['grid_energy_kwh'][run]:.1f}",
                     f"{renewable:.4f}" if np.isfinite(renewable) else "", f"{s.prices.capex[run]:.2f}",
                     f"{s.prices.yearly[run]:.2f}", f"{s.prices.npc[run]:.2f}",
                     f"{lcoe:.4f}" if np.isfinite(lcoe) else ""])
    return rows


def sizing_head(currency):
    return ["rank", "PV panels", "kWp", "banks", "usable kWh", "grid energy (kWh/year)", "renewable share",
            f"capex ({currency})", f"yearly cost ({currency})", f"NPC ({currency})", f"LCOE ({currency}/kWh)"]


def best_text(s, site, column, words, best, unit=""):
    values = np.nan_to_num(s.runs[column], nan=-np.inf if best is np.argmax else np.inf)
    run = int(best(values))
    return f"{words} {s.runs[column][run]:.4g}{unit}, with {s.configuration_text(run, site)}"


kSizingTitle = "Sizing (summary.csv)"


def sizing_figures(study):
    """The sizing section's title and its parts: the table (with sizing.csv and
    the Pareto front), then each figure, a function of (report, section, study)."""
    return kSizingTitle, [lambda report, section, study: sizing_section(report, study), npc_map_figure,
                          lcoe_map_figure, npc_renewable_figure, cash_flow_figure]


def sizing_section(report, study):
    s, site = study.sizing, study.site
    section = report.section(kSizingTitle)
    section.append(f"<p>{html.escape(costs_text(study.costs, study.costs_source))}</p>")
    if s.limited:
        section.append(f"<p>Configurations that meet the limits, {html.escape(s.limits_text())}: "
                       f"{len(s.order)} of {len(s)}, cheapest first.</p>")
    else:
        section.append(f"<p>No limit given (--grid-max, --renewable-min): all {len(s)} configurations, "
                       "cheapest first.</p>")
    base = s.base_text()
    if base:
        section.append(f'<p data-line="base_case">{html.escape(base[0].upper() + base[1:])}.</p>')
    for line in edge_warnings(s):
        section.append(f'<p class="warning" data-warning="edge">Warning: {html.escape(line)}.</p>')
        print(f"sitesim-report: warning: {line}")
    if s.order:
        shown = s.order[:kShownConfigurations]
        section.append('<div class="wide" data-table="sizing">'
                       + html_table(sizing_head(s.costs.currency), sizing_rows(study, shown),
                                    ["optimum"] + [None] * (len(shown) - 1), numeric=range(11)) + "</div>")
        if len(s.order) > len(shown):
            section.append(f"<p>… and {len(s.order) - len(shown)} more: every one in sizing.csv.</p>")
    else:
        section.append('<p data-note="sizing_none">No configuration meets the limits: '
                       + html.escape(best_text(s, site, "grid_energy_kwh", "the least grid energy is", np.argmin,
                                               " kWh/year") + "; "
                                     + best_text(s, site, "renewable_fraction", "the highest renewable share is",
                                                 np.argmax))
                       + ".</p>")
    section.append('<p><a href="sizing.csv">sizing.csv</a>: every configuration with its costs, those that meet '
                   "the limits first, each group by NPC.</p>")
    s.write_csv(os.path.join(report.out, "sizing.csv"))
    pareto_figure(report, section, study)


def answer_text(answers):
    return ", ".join(f"{key} = {toml_text(value)}" for key, value in answers.items() if key != "seed")


def input_lines(study):
    """Each input of the record with its checksum, and whether the file in
    the study's folder now differs from it."""
    inputs, sums = study.record["inputs"], study.record["record"].get("input_sha256", {})
    lines = []
    for key, name in inputs.items():
        recorded = sums.get(key, "")
        line = f"{key}: {name}" + (f", SHA-256 {recorded[:12]}" if recorded else ", no checksum")
        path = os.path.join(study.dir, str(name))
        if not os.path.isfile(path):
            line += " (not there now)"
        elif recorded and sha256_of(path) != recorded:
            line += " (the file there now differs)"
        lines.append(line)
    return lines


def record_lines(study):
    record = study.record
    if record is None:
        return [("Study record", f"{kRecordName} is missing: seed, answers and inputs are not known")]
    run, answers = record["record"], record["study"]
    lines = []
    if study.summary_csv is not None and study.summary_csv.texts("case")[0]:
        lines.append(("Case", study.summary_csv.texts("case")[0]))
    lines += [
        ("Seed", str(answers["seed"]) if "seed" in answers else "none: the clock seeded the draws"),
        ("Answers", answer_text(answers) or "none recorded"),
        ("Outcome", f"{run.get('outcome', 'unknown')}: {run.get('runs_done', '?')} of "
                    f"{run.get('runs_planned', '?')} runs, exit status {run.get('exit_status', '?')}"),
        ("Version", f"{run.get('program', 'sitesim')} {run.get('version', '?')}, started {run.get('started', '?')}"),
        ("Inputs", input_lines(study)),
    ]
    changed = changed_site_values(record)
    lines.append(("Site values not at their defaults",
                  [f"{key} = {toml_text(value)}" + (f" (default {toml_text(default)})" if default is not None
                                                    else " (not a key of this version)")
                   for key, value, default in changed] or "none: every site value at its default"))
    return lines


def study_summary(study):
    table, sweep, site = study.summary, study.sweep, study.site
    if table is None:
        lines = [("Study", "output_result.txt is missing or malformed")]
    else:
        if study.record is not None:
            count = study.record["study"].get("num_EVs", 0)
            evs = str(count) if isinstance(count, int) and count > 0 else "none"
        else:
            evs_present = study.evs is not None and len(study.evs) > 0
            evs = "yes (their number is not recorded in the outputs)" if evs_present else "none"
        lines = [
            ("PV panels", f"{sweep.panels[0]} to {sweep.panels[-1]}"),
            ("Battery banks", f"{sweep.banks[0]} to {sweep.banks[-1]}"
                              + (" (0: no battery)" if sweep.banks[0] == 0 else "")),
            ("Runs", str(len(table))),
            ("WiFi offload", table.texts("WiFi")[0]),
            ("RoD (micro-BS sleep)", table.texts("RoD")[0]),
            ("EVs", evs),
        ]
    lines.append(("PV panel", f"{site.panel_kwp:g} kWp ({site.panel_source})" if site.panel_kwp
                  else site.panel_source))
    lines.append(("Battery bank", f"{site.bank_nominal_wh:g} Wh nominal, {site.bank_usable_kwh * 1000:g} Wh "
                                  f"usable ({site.bank_usable_share * 100:g} %)"))
    return lines + record_lines(study)


def trace_optimum_section(report, study, options):
    """Re-runs the study up to its optimum with traces and links that study's own page."""
    s = study.sizing
    section = report.section("The trace year of the chosen design (--trace-optimum)")
    if s is None or s.optimum is None or s.optimum >= s.swept:
        report.note(section, "trace_optimum", "No design to trace: no configuration meets the limits, or the "
                                              "grid-only site is the cheapest.")
        return
    panels, banks = s.configuration(s.optimum)
    folder = os.path.join(report.out, kTraceDir)
    reason = trace_optimum(study, folder, panels, banks)
    if reason:
        report.problem(f"the chosen design is not traced: {reason}")
        return
    status = report_study(folder, os.path.join(folder, "report"), *options)
    link = f"{kTraceDir}/report/index.html"
    section.append(f'<p data-line="trace_optimum">The study run again up to {html.escape(s.optimum_text(study.site))}'
                   f", whose year is the trace run of that study: <a href=\"{link}\">{link}</a>. "
                   f"{html.escape(trace_differences(study, folder, panels, banks))}</p>")
    if status != 0:
        report.problem(f"the page of the chosen design's trace ({link}) has problems of its own")


def on_page(study, title, figure):
    """A job of build_sections: one figure of the study in the section
    `title` of the job's page, whose problems list the tables it loads."""
    def job(report):
        study.page = report
        figure(report, report.section(title), study)
    return job


def trace_differences(study, folder, panels, banks):
    """Whether the traced year's summary.csv row is the sweep's, and where not."""
    try:
        again = load_summary_csv(os.path.join(folder, "summary.csv"))
    except (InputError, OSError, UnicodeError) as e:
        return f"Its summary.csv cannot be read ({e})."
    ours, theirs = study.summary_csv, again
    at = [k for k in range(len(ours)) if (ours.numbers("panels")[k], ours.numbers("banks")[k]) == (panels, banks)]
    differ = [name for name in ours.names if name in theirs.names
              and field(ours, at[0], name) != field(theirs, len(theirs) - 1, name)]
    if not differ:
        return "Its row of summary.csv is the sweep's, to the last digit."
    return ("Its row of summary.csv differs from the sweep's in " + ", ".join(differ) + ": the trace run is the run "
            "in which the households answer the SG's requests (the household and price files), which the sweep's "
            "other runs leave out.")


def report_study(directory, out, site_costs, site_name, grid_max, renewable_min, trace=False):
    report = Report(directory, out)
    os.makedirs(out, exist_ok=True)
    study = Study(report, site_costs, site_name)
    if study.summary_csv is not None and grid_only_row(study.summary_csv) is None:
        study.base_case = load_base_case(report, study)
    study.sizing = make_sizing(study, grid_max, renewable_min)
    if study.record is not None and study.record["record"].get("outcome", "complete") != "complete":
        report.problem(f"the study did not complete ({study.record['record'].get('outcome')}): the figures show "
                       "the runs it made", failed=False)
    parts = [sizing_figures(study)] if study.sizing is not None else []
    parts += [sweep_figures(study)] if study.sweep is not None else []
    parts += [trace_figures(study), flexible_figures(study)]
    build_sections(report, [on_page(study, title, figure) for title, figures in parts for figure in figures])
    study.page = report
    if trace:
        trace_optimum_section(report, study, (site_costs, site_name, grid_max, renewable_min))
    report.write_page("sitesim study report",
                      '<div data-table="header">' + html_table(None, study_summary(study)) + "</div>")
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(out, 'index.html')}")
    return 1 if report.failed else 0
