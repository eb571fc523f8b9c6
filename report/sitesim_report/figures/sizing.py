"""The figures of the sizing: the Pareto front of grid energy against capex."""

from matplotlib.ticker import FuncFormatter
from matplotlib.ticker import LogLocator
from matplotlib.ticker import NullFormatter
import numpy as np

from .common import kBattery, kLimitColour, kMark, new_figure, show, top_legend
from ..words import energy_unit, value_text

__all__ = ["pareto_figure"]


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
