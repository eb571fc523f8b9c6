"""The figures that compare the cases of a batch: lines per case, bands over
the seeds, legends that fit the column."""

import math

from matplotlib.legend_handler import HandlerTuple
from matplotlib.lines import Line2D
from matplotlib.patches import Patch
import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from ..cases import sensitivity_lines, kCaseLineStyles, kCasesTable, kMostLegendCases, panels_to_draw, unit_sizes
from .common import count_ticks, kColumnWidth, kLimitColour, kMark, new_figure, show
from ..words import and_list, energy_unit, panels_words

__all__ = ["spider_figure", "legend_width", "case_colours", "case_key", "case_lines", "CaseAxes", "case_figure"]


def legend_width(columns):
    """About how wide, in inches, a legend of these columns of labels is at
    7 pt: the handle, the gaps and a character of 0.6 em for each label."""
    em = 7 / 72
    return sum((plt.rcParams["legend.handlelength"] + 0.8 + plt.rcParams["legend.columnspacing"]) * em
               + 0.6 * em * max(len(label) for label in column) for column in columns)


# The height of a legend's row at 7 pt, in inches: the text and the spacing between rows.
kLegendRowHeight = 7 * (1.2 + 0.5) / 72


def case_colours(count):
    if count <= 10:
        return list(plt.get_cmap("tab10").colors[:count])
    return list(plt.get_cmap("viridis")(np.linspace(0.0, 0.9, count)))


def case_key(fig, ax, colours):
    """The colours of many cases as a colour bar of their order in cases.csv."""
    cmap = matplotlib.colors.ListedColormap(colours)
    edges = np.arange(len(colours) + 1) + 0.5
    mappable = matplotlib.cm.ScalarMappable(matplotlib.colors.BoundaryNorm(edges, cmap.N), cmap)
    bar = fig.colorbar(mappable, ax=ax, pad=0.02, aspect=30)
    count_ticks(bar.ax.yaxis)
    bar.ax.minorticks_off()
    bar.set_label(f"case (its place among the {len(colours)} of {kCasesTable})")


def case_lines(case, panels, over_panels):
    """(key, runs in order along the x axis) of each line of a case: one per
    panel count over the banks, or one over the panels."""
    if over_panels:
        order = np.argsort(case.runs["panels"], kind="stable")
        return [(f"b{case.banks[0]}", order)]
    lines = []
    for p in panels:
        runs = np.flatnonzero(case.runs["panels"] == p)
        lines.append((f"p{p}", runs[np.argsort(case.runs["banks"][runs], kind="stable")]))
    return lines


class CaseAxes:
    """What the comparison figures share: the cases, their lines and colours,
    the x axis (banks, or panels when each case ran a single bank count) and
    the words that describe them."""

    def __init__(self, cases, wanted_panels, limits):
        self.cases = cases
        self.colours = case_colours(len(cases))
        self.over_panels = all(len(c.banks) == 1 for c in cases) and any(len(c.panels) > 1 for c in cases)
        self.panels, self.how = panels_to_draw(cases, wanted_panels)
        self.wanted_panels = wanted_panels
        counts = sorted({p for c in self.panels.values() for p in c})
        self.styles = {p: kCaseLineStyles[k % len(kCaseLineStyles)] for k, p in enumerate(counts)}
        self.panel_kwp, self.bank_kwh = unit_sizes(cases)
        self.limits = limits  # {key: (level, line style, words)}

    def x_label(self):
        """The count of the x axis and, when every case's are alike, the size
        of one panel or bank (in the label: the legend takes the top)."""
        if self.over_panels:
            return "PV panels" + (f" ({self.panel_kwp:g} kWp each)" if self.panel_kwp else "")
        return "battery banks" + (f" ({self.bank_kwh:.4g} kWh usable each)" if self.bank_kwh else "")

    @property
    def styled(self):
        """Whether the line style tells the panel counts of a case apart."""
        return not self.over_panels and self.how == "all" and len(self.styles) > 1

    def style(self, key):
        return self.styles[int(key[1:])] if self.styled else "-"

    def case_label(self, case):
        if self.how == "best":
            return f"{case.name} ({panels_words(self.panels[case.name][0])})"
        return case.name

    def legend(self, ax, banded):
        """Above the axes, at most a third of the figure's height: the cases'
        colours in the first columns (a case with a band shows it behind its
        line; a colour bar of their order instead when they are many or
        would take more rows), the line styles of the panel counts and the
        band, in the colours of the bands, in the last."""
        def handle(case, colour):
            line = Line2D([], [], color=colour, label=self.case_label(case))
            if case.replicated and case.replicates > 1:
                return (Patch(color=colour, alpha=0.25, lw=0), line)
            return line
        drawn = [(case, colour) for case, colour in zip(self.cases, self.colours)
                 if self.over_panels or self.panels[case.name]]
        cases = [handle(case, colour) for case, colour in drawn]
        labels = [self.case_label(case) for case, _ in drawn]
        key, key_labels = [], []
        if self.styled:
            key += [Line2D([], [], color="#555555", ls=style) for style in self.styles.values()]
            key_labels += [panels_words(p) for p in self.styles]
        if banded:
            colours = [colour for case, colour in drawn if case.replicated and case.replicates > 1]
            key.append(tuple(Patch(color=colour, alpha=0.25, lw=0) for colour in colours))
            key_labels.append("p5 to p95 of seeds")
        most_rows = max(1, int(ax.figure.get_figheight() / 3 / kLegendRowHeight))
        if len(self.cases) > kMostLegendCases or not self.fits(cases, labels, key, key_labels, most_rows):
            case_key(ax.figure, ax, self.colours)
            cases, labels = [], []
        if not cases and not key:
            return
        rows, columns = self.layout(cases, labels, key, key_labels)
        blank = Line2D([], [], color="none")
        handles, texts = [], []
        for column in columns:
            handles += [h for h, _ in column] + [blank] * (rows - len(column))
            texts += [label for _, label in column] + [" "] * (rows - len(column))
        ax.legend(handles=handles, labels=texts, loc="lower left", bbox_to_anchor=(0, 1.01), ncol=len(columns),
                  borderaxespad=0, handler_map={tuple: HandlerTuple(ndivide=None, pad=0)})

    @staticmethod
    def layout(cases, labels, key, key_labels):
        """(rows, columns of (handle, label)) of the narrowest legend that fits the column's width."""
        pairs, key_pairs = list(zip(cases, labels)), list(zip(key, key_labels))
        for case_columns in range(4 if key else 5, 0, -1):
            rows = max(len(key), math.ceil(len(pairs) / case_columns))
            columns = [pairs[k:k + rows] for k in range(0, len(pairs), rows)] + ([key_pairs] if key else [])
            if legend_width([[label for _, label in column] for column in columns]) <= 0.95 * kColumnWidth:
                break
        return rows, columns

    def fits(self, cases, labels, key, key_labels, most_rows):
        rows, _ = self.layout(cases, labels, key, key_labels)
        return rows <= most_rows

    def lines_words(self):
        if self.over_panels:
            return "over the PV panel count, one line per case"
        words = "over the battery-bank count, "
        counts = list(self.styles)
        if self.how == "all":
            if len(counts) == 1:
                return words + f"one line per case, for {counts[0]} panels"
            return words + "one line per case and PV panel count (colour: case; line style: panel count)"
        if self.how == "best":
            return words + ("one line per case at the PV panel count of its cheapest configuration"
                            + (" that meets the limits" if self.limited else ""))
        missing = [c.name for c in self.cases if not self.panels[c.name]]
        count = self.wanted_panels
        return words + f"one line per case, for {count} panels" + (
            f" ({and_list(missing)} ran no configuration with {count} panels)" if missing else "")

    @property
    def limited(self):
        return any(c.sizing.limited for c in self.cases)

    def bands_words(self):
        replicated = [c for c in self.cases if c.replicated and c.replicates > 1]
        single = [c.name for c in self.cases if c.replicated and c.replicates == 1]
        words = []
        if replicated:
            names = and_list([f"{c.name} ({c.replicates} seeds)" for c in replicated])
            words.append(f"for the cases with seed replicates, {names}, the mean over the seeds with a band from "
                         "the 5th to the 95th percentile (replicates.csv)")
            others = [c.name for c in self.cases if not (c.replicated and c.replicates > 1)]
            if others:
                words.append(f"for {and_list(others)}, {'its' if len(others) == 1 else 'their'} one simulated "
                             "year (cases.csv)")
        if single:
            words.append(f"{and_list(single)} {'has' if len(single) == 1 else 'have'} a single seed and no band")
        return words


def case_figure(report, section, axes, value):
    """A value of every configuration of every case: lines per case, bands
    over the seeds of the replicated ones, each case's cheapest configuration
    ringed and the limit on the value, if any, as a line."""
    cases = axes.cases
    values = np.concatenate([c.runs[value.column] for c in cases] + [c.percentile(value.column, s)
                                                                     for c in cases if c.replicated
                                                                     for s in ("p5", "p95")])
    finite = values[np.isfinite(values)]
    if value.unit == "energy":
        scale, unit = energy_unit(finite) if len(finite) else (1.0, "kWh")
        label, unit_words = f"{unit}/year", f", in {unit}"
    else:
        scale, label, unit_words = 1.0, value.unit, ""
    fig, ax = new_figure(2.9)
    banded = False
    rings = 0
    drawn = {}  # the lines by their points, to name those hidden under an identical one
    for case, colour in zip(cases, axes.colours):
        for key, runs in case_lines(case, axes.panels[case.name], axes.over_panels):
            x = case.runs["panels" if axes.over_panels else "banks"][runs]
            if case.replicated and case.replicates > 1:
                ax.fill_between(x, case.percentile(value.column, "p5")[runs] / scale,
                                case.percentile(value.column, "p95")[runs] / scale, color=colour, alpha=0.25, lw=0,
                                gid=f"band-{case.name}-{key}")
                banded = True
            y = case.runs[value.column][runs] / scale
            ax.plot(x, y, color=colour, ls=axes.style(key), marker="o", markersize=2.5, gid=f"mean-{case.name}-{key}")
            drawn.setdefault((tuple(x.tolist()), tuple(np.round(y, 9).tolist())), []).append(
                case.name if len(axes.panels[case.name]) <= 1 or axes.over_panels
                else f"{case.name} ({panels_words(int(key[1:]))})")
            best = case.sizing.optimum
            if best is not None and best in runs and np.isfinite(case.runs[value.column][best]):
                ax.plot([case.runs["panels" if axes.over_panels else "banks"][best]],
                        [case.runs[value.column][best] / scale], linestyle="none", marker="o", markersize=7,
                        markerfacecolor="none", markeredgecolor=kMark, markeredgewidth=1.2, zorder=5,
                        gid=f"best-{case.name}")
                rings += 1
    words = [axes.lines_words()] + axes.bands_words()
    for names in drawn.values():
        if len(names) > 1:
            words.append(f"the line{'s' if len(names) > 2 else ''} of {and_list(names[:-1])} "
                         f"lie{'' if len(names) > 2 else 's'} under that of {names[-1]}: the same values")
    if len(cases) > kMostLegendCases:
        words.insert(1, f"colour: the case's place in {kCasesTable} (colour bar)")
    if value.limit in axes.limits:
        level, style, limit_words = axes.limits[value.limit]
        ax.axhline(level / scale, color=kLimitColour, ls=style, lw=1.0, gid=f"limit-{value.limit}")
        words.append(limit_words)
    if rings:
        what = "cheapest configuration that meets the limits" if axes.limited else "cheapest configuration"
        words.append(f"ringed in magenta: each case's {what} (table above)")
    ax.set_xlabel(axes.x_label())
    count_ticks(ax.xaxis)
    ax.set_ylabel(label)
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.grid(True)
    axes.legend(ax, banded)
    show(report, section, fig, value.stem, f"{value.words} in the year of each configuration of each case"
         f"{unit_words}, " + "; ".join(words) + ".")


def spider_figure(report, section, cases, parameters):
    """The NPC of each case's optimum against the change of the one parameter
    it varies from the first case, one line per parameter."""
    stem = "cases_sensitivity"
    lines = sensitivity_lines(cases, parameters)
    if not lines:
        report.note(section, stem, "Sensitivity of the optimum: no case differs from the first case "
                                   f"({cases[0].name if cases else 'none'}) in one numeric parameter only.")
        return
    currencies = {c.costs.currency for c in cases}
    currency = next(iter(currencies)) if len(currencies) == 1 else "currency"
    fig, ax = new_figure(2.6)
    colours = case_colours(len(lines))
    for (key, points), colour in zip(lines, colours):
        ax.plot([p[0] for p in points], [p[1] for p in points], color=colour, marker="o", markersize=3, label=key,
                gid=f"sensitivity-{key}")
    ax.axvline(0, color="#888888", lw=0.4)
    ax.set_xlabel(f"change from {cases[0].name} (%)")
    ax.set_ylabel(f"NPC of the optimum ({currency})")
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.grid(True)
    ax.legend(loc="lower left", bbox_to_anchor=(0, 1.01), ncol=1, borderaxespad=0)
    show(report, section, fig, stem,
         f"Sensitivity of the optimum: the net present cost of each case's cheapest configuration"
         f"{' that meets the limits' if any(c.sizing.limited for c in cases) else ''} against the change of the "
         f"one parameter in which it differs from the first case, {cases[0].name}, in % of that case's value; one "
         "line per parameter: " + "; ".join(f"{key} ({', '.join(p[2] for p in points)})" for key, points in lines)
         + ".")
