"""The figures of households, prices and EVs in the trace year."""

from matplotlib.ticker import MaxNLocator
import matplotlib.pyplot as plt
import numpy as np

from .common import day_axis, kBattery, kGrid, kWaste, new_figure, per_day, show
from ..tables import kClasses, kDays

__all__ = ["households_figure", "price_figure", "price_difference_figure", "evs_figure", "flexible_figures"]


def households_figure(report, section, study):
    stem = "households_reduction"
    per_class = [(k + 1, per_day(study.reductions.numbers(c))) for k, c in enumerate(kClasses)]
    shown = [(k, v) for k, v in per_class if np.any(v != 0)]
    if not shown:
        report.note(section, stem, "Household consumption change: no class changed its consumption in the trace run.")
        return
    days = np.arange(1, kDays + 1)
    fig, axes = new_figure(0.8 + 0.55 * len(shown), len(shown), sharex=True, sharey=True, squeeze=False)
    axes = list(axes[:, 0])
    colours = plt.get_cmap("tab10").colors
    for ax, (k, values) in zip(axes, shown):
        ax.plot(days, values, color=colours[k - 1], lw=0.7)
        ax.axhline(0, color="#888888", lw=0.4)
        ax.set_ylabel(f"class {k}", rotation=0, ha="right", va="center")
        day_axis(ax)
        ax.xaxis.label.set_visible(ax is axes[-1])
        ax.yaxis.set_major_locator(MaxNLocator(3))
    fig.supylabel("Wh/day per household", fontsize=8)
    quiet = [str(k) for k, v in per_class if not np.any(v != 0)]
    show(report, section, fig, stem,
         "Change of one household's consumption per day and class in the trace run, in Wh (negative: "
         "reduced on DOWN requests; positive: held-back energy given back)"
         + (f"; class {', '.join(quiet)} never changed and is not drawn" if quiet else "") + ".")


def price_figure(report, section, study):
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.1)
    daily = per_day(study.price.numbers("price"))
    ax.plot(days, daily, color=kGrid, lw=0.8)
    ax.axhline(0, color="#888888", lw=0.4)
    ax.set_ylabel("price per day")
    day_axis(ax)
    show(report, section, fig, "price_per_day",
         "Daily sum of the price of the energy drawn from the SG in the trace run, in the tariff's units "
         f"({study.tariff_per_mwh:g} per MWh drawn, with rewards and surcharges per request; {daily.sum():.4g} "
         "in the year).")


def price_difference_figure(report, section, study):
    stem = "price_difference"
    step = study.price.numbers("price") - study.price_nohouse.numbers("price")
    if not np.any(step != 0):
        report.note(section, stem, "Price difference: the households' reduction changed the price of no step, so "
                                   "the price with and without the households is the same.")
        return
    days = np.arange(1, kDays + 1)
    daily = per_day(step)
    fig, ax = new_figure(2.1)
    changed = daily != 0
    ax.vlines(days[changed], 0, daily[changed], color=kBattery, lw=0.8)
    ax.plot(days[changed], daily[changed], "o", color=kBattery, markersize=2)
    ax.axhline(0, color="#888888", lw=0.4)
    ax.set_ylabel("difference per day")
    day_axis(ax)
    show(report, section, fig, stem,
         "Price paid minus the price without the households' reduction, per day of the trace run, in the "
         f"tariff's units: {int((step != 0).sum())} steps on {int(changed.sum())} days differ, "
         f"{step.sum():.4g} in the year (negative: the households lowered the price).")


def evs_figure(report, section, study):
    stem = "evs_per_day"
    if not len(study.evs):
        report.note(section, stem, "EVs: none in this study (evs_energy_consumption.txt is empty).")
        return
    daily = per_day(study.evs.numbers("ev_energy")) / 1000
    if not np.any(daily):
        report.note(section, stem, "EVs: they charged nothing in the trace run.")
        return
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.1)
    ax.fill_between(days, daily, step="mid", color=kWaste, alpha=0.5, lw=0)
    ax.plot(days, daily, drawstyle="steps-mid", color=kWaste, lw=0.6)
    ax.set_ylabel("kWh/day")
    ax.set_ylim(bottom=0)
    day_axis(ax)
    show(report, section, fig, stem,
         "Energy charged into the EVs per day of the trace run, in kWh (the EV step's energy of each "
         f"half-hour step, summed per day; {daily.sum():.4g} kWh in the year).")


def flexible_figures(study):
    """The section's title and its figures, each a function of (report,
    section, study) that draws nothing when its tables are missing."""
    def needs(tables, figure):
        def draw(report, section, study):
            if all(getattr(study, table) is not None for table in tables):
                figure(report, section, study)
        return draw
    return "Households, prices and EVs (trace run)", [
        needs(["reductions"], households_figure), needs(["price"], price_figure),
        needs(["price", "price_nohouse"], price_difference_figure), needs(["evs"], evs_figure)]
