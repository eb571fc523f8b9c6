"""The page that compares studies on the configurations they have in common."""

import csv
import html
import os

import numpy as np

from .figures.common import values_figure
from .page import Report, html_table
from .sections import build_sections
from .selection import make_sizing
from .study import Site, Study, Sweep, flatten, kRecordName, toml_text
from .tables import field

__all__ = ["wifi_saving", "difference_figure", "wifi_line", "by_size", "design_words", "matched_words", "configurations", "common_configurations", "common_site", "on_off", "study_line", "studies_table",
           "difference_figures", "write_comparison_csv", "side_by_side", "record_values", "site_differences",
           "compare_studies"]


def by_size(studies):
    """Whether the studies' designs are matched by their sizes (peak power in
    kWp, usable capacity in kWh): when every row of every summary.csv gives
    both; else by their panel and bank counts."""
    return all(np.isfinite(s.summary_csv.numbers("pv_peak_kwp")).all() for s in studies)


def configurations(table, sized=False):
    """{design: row index} of summary.csv: a design is (kWp, kWh) when
    `sized`, else (panels, banks)."""
    if sized:
        keys = zip(np.round(table.numbers("pv_peak_kwp"), 6), np.round(table.numbers("battery_usable_kwh"), 6))
        return {(float(w), float(h)): k for k, (w, h) in enumerate(keys)}
    return {(int(p), int(b)): k for k, (p, b) in enumerate(zip(table.numbers("panels"), table.numbers("banks")))}


def common_configurations(studies, sized=None):
    """The designs every study ran, smallest PV first, then smallest battery."""
    sized = by_size(studies) if sized is None else sized
    sets = [set(configurations(s.summary_csv, sized)) for s in studies]
    return sorted(set.intersection(*sets)) if sets else []


def design_words(design, sized):
    if sized:
        return f"{design[0]:g} kWp and {design[1]:g} kWh usable"
    return f"{design[0]} panels and {design[1]} banks"


def matched_words(sized):
    return ("Designs are matched by their sizes, the peak power of the PV (kWp) and the usable capacity of the "
            "battery (kWh), so that studies of different panel or bank sizes compare like with like; the axes "
            "count the first study's panels and banks." if sized else
            "Designs are matched by their panel and bank counts: a summary.csv without the peak power "
            "(pv_peak_kwp) does not give their sizes.")


def common_site(studies):
    """The site of the axes: the first study's, in counts only when the
    studies' panels or banks differ in size."""
    first = studies[0].site
    if all(s.site == first for s in studies):
        return first
    return Site(None, "the studies' panels or banks differ in size", first.bank_nominal_wh, first.bank_usable_share)


def on_off(flag):
    return {"1": "ON", "0": "OFF"}.get(flag, flag)


def study_line(study):
    table, s, record = study.summary_csv, study.sizing, study.record
    run = record["record"] if record is not None else {}
    line = [study.label, table.texts("case")[0] if table is not None else "", run.get("outcome", ""),
            str(record["study"].get("seed", "clock")) if record is not None else "",
            str(run.get("version", ""))]
    if table is None:
        return line + [""] * 8
    panels, banks = table.numbers("panels"), table.numbers("banks")
    least = int(np.argmin(table.numbers("grid_energy_kwh")))
    line += [str(len(table)), span_text(panels, table.numbers("pv_peak_kwp"), "kWp"),
             span_text(banks, table.numbers("battery_usable_kwh"), "kWh"),
             on_off(table.texts("wifi")[0]), on_off(table.texts("rod")[0]), table.texts("evs")[0],
             f"{table.numbers('grid_energy_kwh')[least]:.1f} ({s.configuration_text(least, study.site)})",
             s.optimum_text(study.site) if s.optimum is not None else "none meets the limits"]
    return line


def span_text(counts, sizes, unit):
    """"1 to 10 (10 to 100 kWp)": the counts of a sweep and their sizes, when summary.csv gives them."""
    text = f"{counts.min():.0f} to {counts.max():.0f}"
    if np.isfinite(sizes).all():
        text += f" ({sizes.min():g} to {sizes.max():g} {unit})"
    return text


def studies_table(studies):
    head = ["study", "case", "outcome", "seed", "version", "runs", "PV panels", "banks", "WiFi", "RoD", "EVs",
            "least grid energy (kWh/year)", "cheapest"]
    return '<div class="wide" data-table="studies">' + html_table(head, [study_line(s) for s in studies]) + "</div>"


def difference_figures(page, studies):
    """Per study after the first, its grid energy and PV waste less the
    first study's, on the configurations the two have in common; each figure
    a job of build_sections."""
    base = studies[0]
    title = f"Differences from {base.label}"
    sized = by_size(studies)
    jobs = [lambda report: report.section(title).append(
        f'<p data-line="matched">{html.escape(matched_words(sized))}</p>')]
    for k, other in enumerate(studies[1:], start=2):
        for column, name, what in (("grid_energy_kwh", "compare_grid_energy", "Energy drawn from the SG"),
                                   ("pv_waste_kwh", "compare_re_waste", "PV energy wasted")):
            jobs.append(lambda report, other=other, k=k, column=column, name=name, what=what: difference_figure(
                report, report.section(title), base, other, sized, (column, f"{name}_{k}", what)))
        jobs.append(lambda report, other=other, k=k: wifi_line(report.section(title), base, other, k))
    build_sections(page, jobs)


def difference_figure(page, section, base, other, sized, value):
    """One value of `other` less that of `base` on their designs in common."""
    column, stem, what = value
    common = common_configurations([base, other], sized)
    if not common:
        page.note(section, stem, f"{what}: {other.label} and {base.label} have no configuration in common.")
        return
    at_base, at_other = configurations(base.summary_csv, sized), configurations(other.summary_csv, sized)
    theirs, ours = other.summary_csv.numbers(column), base.summary_csv.numbers(column)
    kwh = np.array([theirs[at_other[c]] - ours[at_base[c]] for c in common])
    counts = base.summary_csv.numbers("panels"), base.summary_csv.numbers("banks")
    sweep = Sweep([counts[0][at_base[c]] for c in common], [counts[1][at_base[c]] for c in common])
    values_figure(page, section, sweep, base.site if sized else common_site([base, other]), kwh, stem,
                  f"{what} by {other.label} less that by {base.label}", diverging=True, common=True)


def wifi_line(section, base, other, k):
    saving = wifi_saving(base, other)
    if saving:
        section.append(f'<p data-line="wifi_saving_{k}">{html.escape(saving)}</p>')


def wifi_saving(first, second):
    """What WiFi offload saves when one of two studies has it on and the other
    off: at the WiFi study's optimum when the other ran it too, else at the
    largest configuration they have in common; None otherwise."""
    flags = [s.summary_csv.texts("wifi")[0] for s in (first, second)]
    if sorted(flags) != ["0", "1"]:
        return None
    on, off = (first, second) if flags[0] == "1" else (second, first)
    sized = by_size([on, off])
    common = common_configurations([on, off], sized)
    if not common:
        return None
    best = on.sizing.optimum if on.sizing is not None else None
    at_on = configurations(on.summary_csv, sized)
    at = next((c for c, k in at_on.items() if k == best), None) if best is not None and best < on.sizing.swept \
        else None
    where = "the optimum of the study with WiFi" if at in common else "the largest configuration in common"
    at = at if at in common else common[-1]
    k_on, k_off = at_on[at], configurations(off.summary_csv, sized)[at]

    def value(study, column, k):
        return study.summary_csv.numbers(column)[k]
    consumption = value(off, "consumption_kwh", k_off) - value(on, "consumption_kwh", k_on)
    grid = value(off, "grid_energy_kwh", k_off) - value(on, "grid_energy_kwh", k_on)
    npc = off.sizing.prices.npc[k_off] - on.sizing.prices.npc[k_on]
    currency = on.sizing.costs.currency
    return (f"WiFi saves {consumption:.1f} kWh a year of the site's consumption ({grid:.1f} kWh from the SG) and "
            f"{npc:.2f} {currency} of NPC: {on.label} (WiFi on) against {off.label} (off), at {where}, "
            f"{design_words(at, sized)}.")


def write_comparison_csv(path, studies, common, names):
    """The summary.csv rows of the configurations in common, study after study."""
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["study"] + names)
        sized = by_size(studies)
        for s in studies:
            at = configurations(s.summary_csv, sized)
            for c in common:
                writer.writerow([s.label] + [field(s.summary_csv, at[c], name) for name in names])


def side_by_side(page, studies):
    """summary.csv of the largest configuration every study ran, one column
    per study; every configuration in common in comparison.csv."""
    section = page.section("Summary columns side by side")
    sized = by_size(studies)
    common = common_configurations(studies, sized)
    if not common:
        section.append('<p class="note" data-note="side_by_side">The studies have no configuration in common.</p>')
        return
    rows = [configurations(s.summary_csv, sized)[common[-1]] for s in studies]
    names = list(dict.fromkeys(name for s in studies for name in s.summary_csv.names))
    table_rows, classes = [], []
    for name in names:
        texts = [field(s.summary_csv, r, name, "—") for s, r in zip(studies, rows)]
        table_rows.append([name] + texts)
        classes.append("differs" if len(set(texts)) > 1 else None)
    section.append(f"<p>summary.csv of {design_words(common[-1], sized)}, the largest configuration that every study "
                   f"ran ({len(common)} in common); shaded: the columns in which they differ. Every common "
                   'configuration of every study: <a href="comparison.csv">comparison.csv</a>.</p>')
    section.append('<div class="wide" data-table="side_by_side">'
                   + html_table(["column"] + [s.label for s in studies], table_rows, classes,
                                numeric=range(1, len(studies) + 1)) + "</div>")
    write_comparison_csv(os.path.join(page.out, "comparison.csv"), studies, common, names)


def record_values(record):
    """The record's answers, inputs, site values and costs, its version and
    its inputs' checksums (short), by their dotted keys."""
    values = flatten({key: record[key] for key in ("study", "inputs", "site", "costs")})
    values["record.version"] = record["record"].get("version")
    for key, digest in record["record"].get("input_sha256", {}).items():
        values[f"record.input_sha256.{key}"] = str(digest)[:12]
    return values


def site_differences(page, studies):
    section = page.section("Answers, site values, costs and inputs in which the studies differ")
    recorded = [s for s in studies if s.record is not None]
    missing = [s.label for s in studies if s.record is None]
    if missing:
        section.append(f'<p class="note">No study record ({kRecordName}) in {html.escape(", ".join(missing))}: '
                       "its values are not known.</p>")
    if len(recorded) < 2:
        return
    values = [record_values(s.record) for s in recorded]
    keys = list(dict.fromkeys(key for v in values for key in v))
    rows = [[key] + [toml_text(v[key]) if key in v else "—" for v in values] for key in keys
            if len({toml_text(v[key]) if key in v else None for v in values}) > 1]
    if not rows:
        section.append('<p data-note="site_differences">The records agree on every answer, site value, cost and '
                       "input.</p>")
        return
    section.append('<div class="wide" data-table="site_differences">'
                   + html_table(["key"] + [s.label for s in recorded], rows) + "</div>")


def compare_studies(directories, out, site_costs, site_name, grid_max, renewable_min):
    page = Report(directories[0], out)
    os.makedirs(out, exist_ok=True)
    studies = []
    for directory in directories:
        loader = Report(directory, out, label=os.path.normpath(directory))
        study = Study(loader, site_costs, site_name)
        study.sizing = make_sizing(study, grid_max, renewable_min)
        page.problems += loader.problems
        page.failed = page.failed or loader.failed
        studies.append(study)
    priced = [s for s in studies if s.summary_csv is not None]
    if len(priced) >= 2:
        difference_figures(page, priced)
        side_by_side(page, priced)
    else:
        page.section("Differences").append('<p class="note" data-note="comparison">Fewer than two of the studies '
                                           "have a summary.csv: nothing to compare.</p>")
    site_differences(page, studies)
    page.write_page(f"sitesim comparison of {len(studies)} studies", studies_table(studies))
    print(f"sitesim-report: {page.figure_count} figures in {os.path.join(out, 'index.html')}")
    return 1 if page.failed else 0
