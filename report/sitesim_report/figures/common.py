"""What the figures share: the paper style, colours, axes in counts with kWp
and kWh beside them, heat maps with their marks and limits, and show(),
which writes a figure and puts it on the page."""

from dataclasses import dataclass
import os

from matplotlib.collections import QuadMesh
from matplotlib.colors import LogNorm
from matplotlib.colors import Normalize
from matplotlib.patches import Rectangle
from matplotlib.ticker import FixedLocator
from matplotlib.ticker import LogLocator
from matplotlib.ticker import MaxNLocator
import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from ..tables import kDays
from ..words import banks_text, energy_unit, only_run_text, panels_text, value_text

__all__ = ["cell_edges", "cell_of", "kColumnWidth", "kPrintDpi", "kPixelsPerInch", "kPaperStyle", "kPv", "kWaste", "kConsumption", "kGrid",
           "kBattery", "kUp", "kDown", "new_figure", "data_axes", "drawn_points", "count_ticks", "size_ticks",
           "bank_axis", "panel_axis", "day_axis", "per_day", "colour_scale", "contour_levels", "text_colour",
           "label_cells", "kMark", "kLimitColour", "Marks", "draw_limits", "heat_map", "values_figure",
           "sweep_value_figure", "panel_colours", "per_panel_lines", "per_run_axes", "panel_key", "runs_line",
           "top_legend", "show", "marks_of"]


# Figure widths in inches: one column of a two-column paper, and the print
# resolution of the PNGs. The page shows a figure at kPixelsPerInch CSS pixels
# per inch of its print size.
kColumnWidth = 3.4
kPrintDpi = 300
kPixelsPerInch = 160

kPaperStyle = {
    "font.size": 8,
    "axes.titlesize": 9,
    "axes.labelsize": 8,
    "xtick.labelsize": 7,
    "ytick.labelsize": 7,
    "legend.fontsize": 7,
    "legend.title_fontsize": 7,
    "figure.titlesize": 9,
    "axes.linewidth": 0.6,
    "axes.titlepad": 4,
    "lines.linewidth": 1.0,
    "lines.markersize": 3,
    "xtick.major.width": 0.6,
    "ytick.major.width": 0.6,
    "xtick.major.size": 2.5,
    "ytick.major.size": 2.5,
    "grid.linewidth": 0.4,
    "grid.alpha": 0.5,
    "legend.frameon": False,
    "legend.handlelength": 1.6,
    "legend.columnspacing": 1.0,
    "savefig.dpi": kPrintDpi,
    # Text stays text in the SVGs, so that a figure can be edited for a paper.
    "svg.fonttype": "none",
    "svg.hashsalt": "sitesim-report",
}

kPv = "#e8a600"
kWaste = "#27ae60"
kConsumption = "#333333"
kGrid = "#c0392b"
kBattery = "#2471a3"
kUp = "#2ecc71"
kDown = "#e74c3c"


def new_figure(height, rows=1, **kwargs):
    return plt.subplots(rows, 1, figsize=(kColumnWidth, height), layout="constrained", **kwargs)


def data_axes(fig):
    """The axes of a figure that show data: not colour bars (secondary axes
    are children of their axes and not listed in fig.axes)."""
    return [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]


def drawn_points(ax):
    """How many data points, cells, bars or bands an axes shows."""
    count = 0
    for line in ax.lines:
        xy = line.get_xydata()
        count += int(np.isfinite(xy).all(axis=1).sum()) if len(xy) else 0
    for collection in ax.collections:
        if isinstance(collection, QuadMesh):
            count += int(np.ma.count(collection.get_array()))
        else:
            count += len(collection.get_paths())
    count += sum(1 for p in ax.patches if isinstance(p, Rectangle) and p.get_height() != 0)
    return count


def count_ticks(axis):
    axis.set_major_locator(MaxNLocator(integer=True, steps=[1, 2, 5, 10]))


def size_ticks(axis):
    """Round kWh or kWp on an axis beside a count."""
    axis.set_major_locator(MaxNLocator(6, steps=[1, 2, 5, 10]))


def bank_axis(ax, site, top=None):
    """Labels the x axis of ax in battery banks and gives the usable capacity
    in kWh on the top of `top` (ax itself unless given)."""
    ax.set_xlabel("battery banks")
    count_ticks(ax.xaxis)
    k = site.bank_usable_kwh
    secondary = (top or ax).secondary_xaxis("top", functions=(lambda b: b * k, lambda e: e / k))
    secondary.set_xlabel("usable capacity (kWh)")
    size_ticks(secondary.xaxis)


def panel_axis(ax, site, x=True, top=None):
    """Labels an axis of ax in PV panels and, when the PV file gives it, the
    peak power in kWp on the opposite side (of `top` for an x axis)."""
    axis = ax.xaxis if x else ax.yaxis
    axis.set_label_text("PV panels")
    count_ticks(axis)
    if site.panel_kwp is None:
        return
    k = site.panel_kwp
    functions = (lambda p: p * k, lambda w: w / k)
    if x:
        secondary = (top or ax).secondary_xaxis("top", functions=functions)
        secondary.set_xlabel("peak power (kWp)")
        size_ticks(secondary.xaxis)
    else:
        secondary = ax.secondary_yaxis("right", functions=functions)
        secondary.set_ylabel("peak power (kWp)")
        size_ticks(secondary.yaxis)


def day_axis(ax):
    ax.set_xlabel("day of the year")
    ax.set_xlim(1, kDays)
    ax.grid(True)


def per_day(values, how=np.sum):
    return how(values.reshape(kDays, 48), axis=1)


def colour_scale(values):
    """A logarithmic scale for values over a wide positive range; otherwise a
    linear one, capped when the top tenth of the cells would take most of it."""
    lo, hi = float(np.nanmin(values)), float(np.nanmax(values))
    if lo > 0 and hi / lo >= 5:
        return LogNorm(lo, hi), "logarithmic", None
    cap = float(np.nanpercentile(values, 90))
    if hi - cap > cap - lo > 0:
        return Normalize(lo, cap), "linear", cap
    return Normalize(lo, hi), "linear", None


def contour_levels(norm):
    lo, hi = norm.vmin, norm.vmax
    locator = LogLocator(subs=(1, 2, 5)) if isinstance(norm, LogNorm) else MaxNLocator(5)
    return [v for v in locator.tick_values(lo, hi) if lo < v < hi]


def text_colour(rgba):
    return "white" if 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2] < 0.5 else "black"


def label_cells(fig, ax, sweep, grid, cmap, norm):
    """Writes each cell's value in it at 7 pt when every value fits its cell;
    otherwise none, and the contour lines carry the values."""
    # One number of decimals for the whole map: three significant digits of its largest value.
    decimals = max(0, 2 - int(np.floor(np.log10(np.nanmax(np.abs(grid))))))
    labels = [[f"{v:.{decimals}f}" if np.isfinite(v) else "" for v in row] for row in grid]
    # The layout alone gives the size of the cells: no need to draw the figure for it.
    fig.get_layout_engine().execute(fig)
    box = ax.get_window_extent()
    cell_w = box.width / fig.dpi * 72 / len(sweep.banks)
    cell_h = box.height / fig.dpi * 72 / len(sweep.panels)
    longest = max(len(t) for row in labels for t in row)
    if longest * 0.64 * 7 > 0.9 * cell_w or 7 > 0.8 * cell_h:  # a digit is 0.64 em wide
        return False
    for i, p in enumerate(sweep.panels):
        for j, b in enumerate(sweep.banks):
            if labels[i][j]:
                ax.text(b, p, labels[i][j], ha="center", va="center", fontsize=7,
                        color=text_colour(cmap(norm(grid[i, j]))), gid=f"cell-{p}-{b}")
    return True


# Marks of the sizing on the sweep figures: the cheapest configuration that
# meets the limits, and the limits' lines.
kMark = "#ff00cc"
kLimitColour = "#e31a1c"


@dataclass(frozen=True)
class Marks:
    """What the sweep figures mark: `run` is ringed (outlined on a heat map)
    unless None; `limits` are drawn as lines of equal value on heat maps."""
    run: int | None = None
    run_words: str = ""
    limits: tuple = ()

    def ring(self, ax, sweep, values):
        """Rings the run on lines over the bank (or panel) counts of `values`."""
        if self.run is not None and np.isfinite(values[self.run]):
            ax.plot([sweep.along_lines(self.run)], [values[self.run]], linestyle="none", marker="o",
                    markersize=7, markerfacecolor="none", markeredgecolor=kMark, markeredgewidth=1.2,
                    zorder=5, gid=f"optimum-{ax.figure.axes.index(ax)}")

    def outline(self, ax, sweep):
        if self.run is not None:
            p, b = sweep.panel_of_run[self.run], sweep.bank_of_run[self.run]
            (b0, b1), (p0, p1) = cell_of(sweep.banks, b), cell_of(sweep.panels, p)
            ax.add_patch(Rectangle((b0, p0), b1 - b0, p1 - p0, fill=False, edgecolor=kMark, linewidth=1.4,
                                   zorder=4, gid="optimum"))

    def caption(self, how):
        return f"; {how} in magenta: {self.run_words}" if self.run is not None else ""


def draw_limits(ax, sweep, limits):
    """Each limit as its line of equal value on a heat map; words for the caption."""
    words = []
    b = np.array(sweep.banks, dtype=float)
    p = np.array(sweep.panels, dtype=float)
    for limit in limits:
        grid = sweep.grid(limit.values)
        met = limit.met()
        if met.all() or not met.any():
            words.append(f"{'every' if met.all() else 'no'} run meets {limit.words}, which has no line")
            continue
        lines = ax.contour(b, p, np.ma.masked_invalid(grid), levels=[limit.level], colors=kLimitColour,
                           linestyles=limit.style, linewidths=1.1)
        for collection in lines.collections:
            collection.set_gid(f"limit-{limit.key}")
        words.append(f"{limit.style_words} red line: {limit.words}")
    return words


def cell_edges(values):
    """The edges of a heat map's cells around counts that may step by more
    than 1 (--panel-step, --bank-step): halfway between neighbours, half a
    step beyond the ends (a cell 1 wide around a single count)."""
    values = np.asarray(values, dtype=float)
    if len(values) == 1:
        return np.array([values[0] - 0.5, values[0] + 0.5])
    middles = (values[1:] + values[:-1]) / 2
    return np.concatenate([[values[0] - (middles[0] - values[0])], middles,
                           [values[-1] + (values[-1] - middles[-1])]])


def cell_of(values, value):
    """(start, end) of the cell of `value` among the counts `values`."""
    edges = cell_edges(values)
    k = list(values).index(value)
    return edges[k], edges[k + 1]


def heat_map(fig, ax, sweep, site, grid, unit, marks=Marks(), diverging=False, per_year=True):
    """A panels x banks heat map of grid, in `unit` per year, with each cell's
    value or, where they do not fit, contour lines, and the marks; a
    diverging map is centred on 0. Returns words for the caption."""
    if diverging:
        cmap = plt.get_cmap("RdBu_r")
        top = float(np.nanmax(np.abs(grid)))
        norm, scale, cap = Normalize(-top, top), "linear scale centred on 0 (red: more, blue: less)", None
    else:
        cmap = plt.get_cmap("viridis")
        norm, scale, cap = colour_scale(grid)
        scale = f"{scale} scale"
    b = np.array(sweep.banks, dtype=float)
    p = np.array(sweep.panels, dtype=float)
    mesh = ax.pcolormesh(cell_edges(b), cell_edges(p),
                         np.ma.masked_invalid(grid), cmap=cmap, norm=norm, shading="flat")
    bar = fig.colorbar(mesh, ax=ax, label=f"{unit}/year" if per_year else unit,
                       extend="max" if cap is not None else "neither", pad=0.03)
    if isinstance(norm, LogNorm):
        ticks = [v for v in LogLocator(subs=(1, 2, 3, 5)).tick_values(norm.vmin, norm.vmax)
                 if norm.vmin <= v <= norm.vmax]
        bar.ax.minorticks_off()
        bar.set_ticks(ticks, labels=[value_text(v) for v in ticks])
    bank_axis(ax, site)
    panel_axis(ax, site, x=False)
    # Counts that step by more than 1: a tick at each cell while they are few, none between cells.
    for axis, counts in ((ax.xaxis, sweep.banks), (ax.yaxis, sweep.panels)):
        if len(counts) > 1 and np.any(np.diff(counts) != 1):
            axis.set_major_locator(FixedLocator(counts) if len(counts) <= 12 else MaxNLocator(
                6, integer=True, steps=[1, 2, 5, 10]))
    words = [f"colour on a {scale}" + (f", cells above {value_text(cap)} {unit} in the top colour"
                                       if cap is not None else "")]
    if label_cells(fig, ax, sweep, grid, cmap, norm):
        words.append(f"each cell gives its value in {unit}")
    else:
        # Cells too small for their values: lines of equal value carry them.
        levels = contour_levels(norm)
        if levels:
            colours = [text_colour(cmap(norm(v))) for v in levels]
            lines = ax.contour(b, p, np.ma.masked_invalid(grid), levels=levels, colors=colours, linewidths=0.6)
            for k, collection in enumerate(lines.collections):
                collection.set_gid(f"contour-{k}")
            ax.clabel(lines, fontsize=7, fmt=value_text, inline_spacing=2)
            words.append(f"lines of equal energy labelled in {unit}")
    marks.outline(ax, sweep)
    words += draw_limits(ax, sweep, marks.limits)
    return words


def values_figure(report, section, sweep, site, kwh, stem, what, marks=Marks(), limit_key=None,
                  diverging=False, common=False, amount=None):
    """A yearly energy of every run, in kWh: a heat map over panels and banks,
    or a line when the sweep varies only one of them. On a line, the limit
    `limit_key` (a limit on these values) is a horizontal line. The runs of
    a `common` sweep are the configurations that studies have in common."""
    # An `amount` (a currency, or a currency per kWh) is a value of the lifetime, not an energy of the year.
    kwh_per_unit, unit = energy_unit(kwh) if amount is None else (1.0, amount)
    year = " in the year" if amount is None else ""
    values = kwh / kwh_per_unit
    if len(values) == 1:
        only = (f"the only configuration in common, {panels_text(sweep.panels[0], site)} and "
                f"{banks_text(sweep.banks[0], site)}") if common else only_run_text(sweep, site)
        report.note(section, stem, f"{what}: {value_text(values[0])} {unit}{year} of {only}.")
        return
    if np.nanmax(values) == np.nanmin(values):
        every = "every configuration in common" if common else "every run"
        report.note(section, stem, f"{what}: {value_text(values[0])} {unit}{year} of {every}.")
        return
    if len(sweep.panels) == 1 or len(sweep.banks) == 1:
        fig, ax = new_figure(2.3)
        if len(sweep.panels) == 1:
            ax.plot(sweep.banks, sweep.grid(values)[0], marker="o", color=kBattery)
            bank_axis(ax, site)
            caption = (f"{what}{year} over the battery-bank count, in {unit}, "
                       f"for {panels_text(sweep.panels[0], site)}")
        else:
            ax.plot(sweep.panels, sweep.grid(values)[:, 0], marker="o", color=kPv)
            panel_axis(ax, site)
            caption = (f"{what}{year} over the PV panel count, in {unit}, "
                       f"with {banks_text(sweep.banks[0], site)}")
        marks.ring(ax, sweep, values)
        for limit in marks.limits:
            if limit.key == limit_key:
                ax.axhline(limit.level / kwh_per_unit, color=kLimitColour, ls=limit.style, lw=1.0,
                           gid=f"limit-{limit.key}")
                caption += f"; {limit.style_words} red line: {limit.words}"
        ax.set_ylabel(f"{unit}/year" if amount is None else unit)
        if diverging:
            ax.axhline(0, color="#888888", lw=0.4)
        else:
            ax.set_ylim(bottom=0)
        ax.grid(True)
        show(report, section, fig, stem, caption + marks.caption("ringed") + ".")
        return
    fig, ax = new_figure(min(3.4, 1.6 + 0.16 * len(sweep.panels)))
    words = heat_map(fig, ax, sweep, site, sweep.grid(values), unit, marks, diverging, per_year=amount is None)
    runs = "configuration the studies have in common" if common else \
        "PV panel count and battery-bank count of the sweep"
    show(report, section, fig, stem, f"{what}{year} for every {runs}, in {unit}; "
         + "; ".join(words) + marks.caption("outlined") + ".")


def sweep_value_figure(report, section, study, marks, column, stem, what, limit_key=None):
    values_figure(report, section, study.sweep, study.site, study.summary.numbers(column) / 1000.0, stem, what,
                  marks, limit_key)


def panel_colours(count):
    return plt.get_cmap("viridis")(np.linspace(0.0, 0.85, count))


def per_panel_lines(ax, sweep, values, marks):
    """values per run: one line per panel count over the bank counts, or one
    line over the panel counts when there is a single bank count; the marked
    run ringed."""
    if len(sweep.banks) == 1:
        ax.plot(sweep.panels, sweep.grid(values)[:, 0], marker="o", color=kPv)
    else:
        grid = sweep.grid(values)
        for i, colour in enumerate(panel_colours(len(sweep.panels))):
            ax.plot(sweep.banks, grid[i], color=colour, marker="o" if len(sweep.banks) <= 20 else None,
                    markersize=2)
    marks.ring(ax, sweep, values)


def per_run_axes(sweep, site, rows, height):
    """Stacked axes over the bank counts (or the panel counts, with a single
    bank count), the count below the last and its kWh or kWp above the first."""
    fig, axes = new_figure(height, rows, sharex=True, squeeze=False)
    axes = list(axes[:, 0])
    for ax in axes:
        ax.grid(True)
    if len(sweep.banks) == 1:
        panel_axis(axes[-1], site, top=axes[0])
    else:
        bank_axis(axes[-1], site, top=axes[0])
    return fig, axes


def panel_key(fig, axes, sweep, site):
    """The colours of the panel counts' lines, as a colour bar of counts."""
    if len(sweep.banks) == 1 or len(sweep.panels) == 1:
        return
    colours = matplotlib.colors.ListedColormap(panel_colours(len(sweep.panels)))
    edges = np.arange(len(sweep.panels) + 1) - 0.5
    mappable = matplotlib.cm.ScalarMappable(matplotlib.colors.BoundaryNorm(edges, colours.N), colours)
    bar = fig.colorbar(mappable, ax=axes, pad=0.02, aspect=30)
    bar.set_ticks(range(len(sweep.panels)), labels=[str(p) for p in sweep.panels])
    bar.ax.tick_params(labelsize=7, length=0)
    label = "PV panels" + (f" (× {site.panel_kwp:g} kWp)" if site.panel_kwp else "")
    bar.set_label(label)


def runs_line(sweep, site):
    if len(sweep.banks) == 1:
        return f"over the PV panel count, with {banks_text(sweep.banks[0], site)}"
    if len(sweep.panels) == 1:
        return f"over the battery-bank count, for {panels_text(sweep.panels[0], site)}"
    return "over the battery-bank count, one line per PV panel count"


def top_legend(ax, ncol=2):
    ax.legend(loc="lower left", bbox_to_anchor=(0, 1.01), ncol=ncol, borderaxespad=0)


def show(report, section, fig, stem, caption):
    """Writes fig as stem.png and stem.svg and puts it on the page with its
    caption; a figure with an empty axes becomes a note instead."""
    drawn = [drawn_points(ax) for ax in data_axes(fig)]
    if not drawn or min(drawn) == 0:
        plt.close(fig)
        report.note(section, stem, f"Nothing to show: {caption}")
        return
    # The figure is drawn once per file: the PNG's drawing, at print
    # resolution, works the layout out, and the SVG keeps it.
    fig.set_dpi(kPrintDpi)
    fig.savefig(os.path.join(report.out, f"{stem}.png"))
    fig.set_layout_engine("none")
    fig.savefig(os.path.join(report.out, f"{stem}.svg"), metadata={"Date": None})
    width = round(fig.get_size_inches()[0] * kPixelsPerInch)
    plt.close(fig)
    report.add_figure(section, stem, caption, drawn, width)


def marks_of(sizing, site):
    """The marks of a sizing on the sweep figures: its optimum and its limits."""
    if sizing is None:
        return Marks()
    if sizing.optimum is None or sizing.optimum >= sizing.swept:  # none, or the grid-only site beside the sweep
        return Marks(limits=sizing.limits())
    return Marks(sizing.optimum, sizing.optimum_text(site), sizing.limits())
