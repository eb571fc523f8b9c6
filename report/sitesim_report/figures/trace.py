"""The figures of the trace year: energy per day, battery charge, the week
with the most DOWN requests, grid energy by day and hour."""

from matplotlib.colors import Normalize
import matplotlib
import matplotlib.pyplot as plt
import numpy as np

from .common import (count_ticks, day_axis, kBattery, kConsumption, kDown, kGrid, kPv, kUp, kWaste, new_figure,
                     per_day, show, top_legend)
from ..tables import kDays
from ..words import banks_text, panels_text

__all__ = ["energy_per_day_figure", "battery_charge_figure", "spans", "week_figure", "grid_day_hour_figure",
           "trace_figures"]


def energy_per_day_figure(report, section, study):
    small, mine = study.small, study.mine
    days = np.arange(1, kDays + 1)
    fig, (pv_ax, site_ax) = new_figure(3.2, 2, sharex=True)
    pv = per_day(small.numbers("RE_prod")) / 1000
    if mine is not None:
        wasted = per_day(mine.numbers("re_waste")) / 1000
        used = np.clip(pv - wasted, 0, None)
        pv_ax.fill_between(days, 0, used, color=kPv, lw=0, label="PV used or stored")
        pv_ax.fill_between(days, used, used + wasted, color=kWaste, alpha=0.6, lw=0, label="PV wasted")
        pv_words = "PV production, split into the energy used by the site or stored and the energy wasted"
    else:
        pv_ax.fill_between(days, 0, pv, color=kPv, lw=0, label="PV production")
        pv_words = "PV production"
    pv_ax.set_ylabel("kWh/day")
    top_legend(pv_ax)
    fe = small.numbers("FE")
    offloaded = fe - small.numbers("consafterwifi")
    site_ax.plot(days, per_day(fe) / 1000, label="site consumption", color=kConsumption, lw=0.8)
    site_ax.plot(days, per_day(small.numbers("energ_grid")) / 1000, label="energy from the SG", color=kGrid, lw=0.8)
    site_words = ["the site's consumption", "the energy drawn from the SG"]
    if np.any(offloaded != 0):
        site_ax.plot(days, per_day(offloaded) / 1000, label="offloaded to WiFi", color=kBattery, lw=0.8)
        site_words.append(f"the consumption offloaded to WiFi ({offloaded.sum() / 1000:.4g} kWh in the year)")
    site_ax.set_ylabel("kWh/day")
    site_ax.set_ylim(bottom=0)
    top_legend(site_ax)
    for ax in (pv_ax, site_ax):
        day_axis(ax)
        ax.set_ylim(bottom=0)
    pv_ax.xaxis.label.set_visible(False)
    show(report, section, fig, "trace_energy_per_day",
         f"Per day of the trace run, in kWh: above, the {pv_words}; below, "
         f"{', '.join(site_words[:-1])} and {site_words[-1]}.")


def battery_charge_figure(report, section, study, banks):
    stem = "trace_battery_charge"
    charge = study.mine.numbers("post_battcharge") / 1000
    if banks == 0 or not np.any(charge):
        report.note(section, stem, "Battery charge: the trace run has no battery"
                    + ("." if banks == 0 else " charge in any step."))
        return
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.2)
    ax.fill_between(days, per_day(charge, np.min), per_day(charge, np.max), alpha=0.3, color=kBattery,
                    lw=0, label="daily min to max")
    ax.plot(days, per_day(charge, np.mean), color=kBattery, lw=0.8, label="daily mean")
    if banks is not None:
        capacity = banks * study.site.bank_usable_kwh
        ax.axhline(capacity, color="#555555", ls=":", lw=0.8, label=f"usable capacity ({capacity:.4g} kWh)")
    ax.set_ylabel("battery charge (kWh)")
    ax.set_ylim(bottom=0)
    day_axis(ax)
    top_legend(ax)
    show(report, section, fig, stem,
         "Battery charge at the end of each half-hour step of the trace run: the band spans each day's "
         "minimum and maximum, the line is the daily mean, in kWh.")


def spans(mask):
    """(start, end) step indices of the runs of True in mask."""
    edges = np.diff(np.concatenate([[0], mask.astype(int), [0]]))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def week_figure(report, section, study):
    small, mine = study.small, study.mine
    sg = small.texts("SGmessage")
    weekly = np.convolve(per_day((sg == "DOWN").astype(float)), np.ones(7), mode="valid")
    start = int(np.argmax(weekly))
    lo, hi = start * 48, (start + 7) * 48
    t = np.arange(lo, hi) / 48.0 + 1

    def kw(values):  # Wh in a half hour as the half hour's mean power
        return values[lo:hi] * 2 / 1000

    rows = 3 if mine is not None else 2
    fig, axes = new_figure(1.0 + 1.15 * rows, rows, sharex=True)
    axes[0].plot(t, kw(small.numbers("RE_prod")), color=kPv, label="PV production")
    if mine is not None:
        axes[0].plot(t, kw(mine.numbers("re_waste")), color=kWaste, lw=0.8, label="PV wasted")
    axes[0].set_ylabel("power (kW)")
    axes[1].plot(t, kw(small.numbers("FE")), color=kConsumption, label="site consumption")
    axes[1].plot(t, kw(small.numbers("energ_grid")), color=kGrid, lw=0.8, label="from the SG")
    axes[1].set_ylabel("power (kW)")
    if mine is not None:
        axes[2].plot(t, mine.numbers("post_battcharge")[lo:hi] / 1000, color=kBattery, label="battery charge")
        axes[2].set_ylabel("charge (kWh)")
    for ax in axes:
        for request, colour in (("UP", kUp), ("DOWN", kDown)):
            for a, b in spans(sg[lo:hi] == request):
                ax.axvspan(t[a], t[a] + (b - a) / 48.0, color=colour, alpha=0.2, lw=0)
        ax.set_ylim(bottom=0)
        ax.grid(True)
        ax.set_xlim(t[0], t[-1] + 1 / 48.0)
    axes[0].plot([], [], color=kDown, alpha=0.35, lw=5, label="DOWN step")
    axes[0].plot([], [], color=kUp, alpha=0.35, lw=5, label="UP step")
    top_legend(axes[0], ncol=2)
    for ax in axes[1:]:
        top_legend(ax)
    axes[-1].set_xlabel("day of the year")
    count_ticks(axes[-1].xaxis)
    show(report, section, fig, "trace_week",
         f"Days {start + 1} to {start + 7} of the trace run, the week with the most DOWN requests "
         f"({int(weekly[start])}), at half-hour resolution: PV production"
         + (" and PV energy wasted" if mine is not None else "")
         + ", site consumption and energy from the SG as mean power over each half hour in kW"
         + (", the battery charge in kWh" if mine is not None else "")
         + "; shaded steps carry an UP (green) or DOWN (red) request.")


def grid_day_hour_figure(report, section, study):
    stem = "trace_grid_day_hour"
    per_hour = study.small.numbers("energ_grid").reshape(kDays, 24, 2).sum(axis=2) / 1000  # kWh per hour
    if not np.any(per_hour > 0):
        report.note(section, stem, "Energy drawn from the SG per hour: none in the whole trace year.")
        return
    positive = per_hour[per_hour > 0]
    top = float(positive.max())
    cap = float(np.percentile(positive, 99))
    capped = cap < 0.8 * top
    fig, ax = new_figure(2.4)
    # The palest colours are left out, so that a small draw is not taken for none (white).
    cmap = matplotlib.colors.ListedColormap(plt.get_cmap("magma_r")(np.linspace(0.15, 1.0, 256)))
    cmap.set_under("white")
    norm = Normalize(vmin=1e-9, vmax=cap if capped else top)
    mesh = ax.pcolormesh(np.arange(kDays + 1) + 0.5, np.arange(25), per_hour.T, cmap=cmap, norm=norm,
                         shading="flat", rasterized=True)
    bar = fig.colorbar(mesh, ax=ax, label="kWh in the hour", extend="max" if capped else "neither", pad=0.02)
    bar.ax.tick_params(labelsize=7)
    ax.set_yticks([0, 6, 12, 18, 24])
    ax.set_ylabel("hour of the day")
    ax.set_xlabel("day of the year")
    ax.set_xlim(0.5, kDays + 0.5)
    drawn = int((per_hour > 0).sum())
    show(report, section, fig, stem,
         f"Energy drawn from the SG in each hour of each day of the trace run, in kWh ({drawn} of the "
         f"{kDays * 24} hours draw any; white: none"
         + (f"; hours above {cap:.3g} kWh in the darkest colour" if capped else "") + ").")


def trace_figures(study):
    """The section's title and its figures, each a function of (report,
    section, study) that draws nothing when its table is missing."""
    run = f": {panels_text(study.sweep.trace_run[0], study.site)}, " \
          f"{banks_text(study.sweep.trace_run[1], study.site)}" if study.sweep is not None else ""
    banks = study.sweep.trace_run[1] if study.sweep is not None else None

    def needs(table, figure):
        def draw(report, section, study):
            if getattr(study, table) is not None:
                figure(report, section, study)
        return draw
    return f"The trace year (last run of the sweep{run})", [
        needs("small", energy_per_day_figure),
        needs("mine", lambda report, section, study: battery_charge_figure(report, section, study, banks)),
        needs("small", week_figure), needs("small", grid_day_hour_figure)]
