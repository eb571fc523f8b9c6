"""The figures of the sizing: the Pareto front of grid energy against capex,
NPC and LCOE over the sweep, NPC against renewable share, and the optimum's
cash flows year by year."""

from matplotlib.ticker import FuncFormatter
from matplotlib.ticker import LogLocator
from matplotlib.ticker import NullFormatter
import numpy as np

from .. import sizing
from .common import (kBattery, kConsumption, kGrid, kLimitColour, kMark, kPv, kWaste, marks_of, new_figure, show,
                     top_legend, values_figure)
from ..words import energy_unit, value_text

__all__ = ["pareto_figure", "cost_map_figure", "npc_map_figure", "lcoe_map_figure", "npc_renewable_figure", "cash_flow_figure"]


def pareto_figure(report, section, study):
    s, site, stem = study.sizing, study.site, "sizing_pareto"
    capex, grid = s.prices.capex, s.runs["grid_energy_kwh"]
    if len(capex) == 1:
        report.note(section, stem, f"Grid energy against capex: the only run, {s.configuration_text(0, site)}, "
                                   f"has a capex of {capex[0]:.2f} {s.costs.currency} and draws "
                                   f"{value_text(grid[0])} kWh a year from the SG.")
        return
    kwh_per_unit, unit = energy_unit(grid)
    money_per_unit, money = (1000.0, f"thousand {s.costs.currency}") if capex.max() >= 10000 \
        else (1.0, s.costs.currency)
    x, y, front = capex / money_per_unit, grid / kwh_per_unit, s.front
    fig, ax = new_figure(2.6)
    ax.plot(x[~front], y[~front], linestyle="none", marker="o", markersize=2.5, color="#b0b0b0", label="dominated")
    order = np.argsort(x[front], kind="stable")
    ax.plot(x[front][order], y[front][order], marker="o", markersize=3, color=kBattery, drawstyle="steps-post",
            label="Pareto front")
    words = []
    if s.grid_max is not None:
        ax.axhline(s.grid_max / kwh_per_unit, color=kLimitColour, ls="--", lw=1.0, gid="limit-grid", label="limit")
        words.append(f"dashed red line: {s.limits()[0].words}")
    if s.optimum is not None:
        ax.plot([x[s.optimum]], [y[s.optimum]], linestyle="none", marker="o", markersize=7, markerfacecolor="none",
                markeredgecolor=kMark, markeredgewidth=1.2, zorder=5, gid="optimum-0")
        words.append(f"ringed in magenta: {s.optimum_text(site)}")
    ax.set_xlabel(f"capex ({money})")
    ax.set_ylabel(f"{unit}/year from the SG")
    # A wide range on a logarithmic scale, so that the configurations near a
    # low limit stay apart.
    logarithmic = y.min() > 0 and y.max() / y.min() >= 10
    if logarithmic:
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 3, 5)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: value_text(v)))
        ax.yaxis.set_minor_formatter(NullFormatter())
    else:
        ax.set_ylim(bottom=0)
    ax.grid(True)
    top_legend(ax, ncol=3)
    show(report, section, fig, stem,
         f"Energy drawn from the SG in the year against the capex of each of the {len(capex)} configurations, "
         f"in {unit}" + (" on a logarithmic scale" if logarithmic else "")
         + f" and {money}: {int(front.sum())} on the Pareto front (blue: no other configuration has "
         "a capex as low and draws as little with one of them lower), the others grey"
         + "".join(f"; {w}" for w in words) + ".")


def cost_map_figure(report, section, study, lcoe=False):
    """NPC (or LCOE) of every configuration over panels × banks, with the
    optimum outlined and the limits as lines of equal grid energy or share."""
    s, sweep = study.sizing, study.sweep
    if sweep is None:
        return
    currency = s.costs.currency
    swept = slice(0, s.swept)
    values, stem, what, unit = (s.prices.lcoe[swept], "sizing_lcoe", "Levelised cost of energy", f"{currency}/kWh") \
        if lcoe else (s.prices.npc[swept], "sizing_npc", "Net present cost", currency)
    values_figure(report, section, sweep, study.site, values, stem, f"{what} over the lifetime",
                  marks_of(s, study.site), amount=unit)


def npc_map_figure(report, section, study):
    cost_map_figure(report, section, study)


def lcoe_map_figure(report, section, study):
    cost_map_figure(report, section, study, lcoe=True)


def npc_renewable_figure(report, section, study):
    """NPC against the renewable share of every configuration: the feasible
    set in colour, the others grey, the optimum ringed."""
    s, stem = study.sizing, "sizing_npc_renewable"
    share, npc = s.runs["renewable_fraction"], s.prices.npc
    known = np.isfinite(share) & np.isfinite(npc)
    if known.sum() < 2:
        report.note(section, stem, "NPC against renewable share: fewer than two configurations with both.")
        return
    money_per_unit, money = (1000.0, f"thousand {s.costs.currency}") if np.nanmax(npc) >= 10000 \
        else (1.0, s.costs.currency)
    fig, ax = new_figure(2.6)
    ok = s.feasible & known
    ax.plot(share[known & ~ok], npc[known & ~ok] / money_per_unit, linestyle="none", marker="o", markersize=2.5,
            color="#b0b0b0", label="outside the limits" if s.limited else "")
    ax.plot(share[ok], npc[ok] / money_per_unit, linestyle="none", marker="o", markersize=3, color=kBattery,
            label="meets the limits" if s.limited else "configuration")
    words = []
    if s.renewable_min is not None:
        ax.axvline(s.renewable_min, color=kLimitColour, ls="-.", lw=1.0, gid="limit-renewable", label="limit")
        words.append(f"dash-dotted red line: the renewable-share limit of {s.renewable_min:g}")
    if s.optimum is not None:
        ax.plot([share[s.optimum]], [npc[s.optimum] / money_per_unit], linestyle="none", marker="o", markersize=7,
                markerfacecolor="none", markeredgecolor=kMark, markeredgewidth=1.2, zorder=5, gid="optimum-0")
        words.append(f"ringed in magenta: {s.optimum_text(study.site)}")
    if s.base is not None:
        words.append("the grid-only site is the point at share 0")
    ax.set_xlabel("renewable share")
    ax.set_ylabel(f"NPC ({money})")
    ax.grid(True)
    handles = [h for h in ax.get_lines() if not h.get_label().startswith("_") and h.get_label()]
    if handles:
        top_legend(ax, ncol=3)
    what = "in blue those that meet the limits, the others grey" if s.limited else "no limit given"
    show(report, section, fig, stem,
         f"Net present cost against the renewable share of each of the {int(known.sum())} configurations, in "
         f"{money}: {what}" + "".join(f"; {w}" for w in words) + ".")


def cash_flow_figure(report, section, study):
    """The optimum's cash flows year by year, and their discounted running total."""
    s, stem = study.sizing, "sizing_cash_flows"
    run = s.optimum
    if run is None:
        report.note(section, stem, "Cash flows: no configuration meets the limits.")
        return
    flows = sizing.cash_flows(s.costs, s.prices, s.runs, run)
    currency = s.costs.currency
    fig, ax = new_figure(2.6)
    kinds = [(flows.capital, "capital", kPv), (flows.replacement, "replacement", kBattery),
             (flows.operation, "O&M, grid and SG", kGrid), (flows.salvage, "salvage", kWaste)]
    up, down = np.zeros(len(flows.years)), np.zeros(len(flows.years))
    shown = []
    for values, label, colour in kinds:
        if not np.any(values):
            continue
        bottom = np.where(values >= 0, up, down)
        ax.bar(flows.years, values, bottom=bottom, color=colour, width=0.8, lw=0, label=label)
        up, down = up + np.clip(values, 0, None), down + np.clip(values, None, 0)
        shown.append(label)
    ax.plot(flows.years, flows.cumulative_present, color=kConsumption, lw=1.0, marker="o", markersize=2,
            label="discounted total")
    ax.axhline(0, color="#888888", lw=0.4)
    ax.set_xlabel("project year")
    ax.set_ylabel(currency)
    ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: value_text(v)))
    ax.grid(True, axis="y")
    top_legend(ax, ncol=3)
    show(report, section, fig, stem,
         f"Cash flows of {s.optimum_text(study.site)}, per project year in {currency} of year 0 (bars: "
         f"{', '.join(shown)}; salvage negative), and their total discounted at {s.costs.rate:.4g} a year "
         f"(line), which ends at the NPC {s.prices.npc[run]:.2f}.")
