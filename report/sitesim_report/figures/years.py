"""The figure of a study over several weather years: the grid energy and
the NPC of the typical-year optimum and of the Px design in each year, and
each year's own optimum's NPC."""

import numpy as np

from .common import kBattery, kConsumption, kLimitColour, kPv, new_figure, show, top_legend
from ..words import configuration_words, energy_unit

__all__ = ["years_spread_figure", "kSpreadStem"]

kSpreadStem = "years_spread"


def designs_of(ys):
    """(label, row, colour, marker, gid) of each design to draw; one when both are the same."""
    typical, design = ys.typical, ys.design
    out = []
    if typical is not None:
        label = "typical-year optimum" + (f" = P{ys.level:g} design" if design == typical else "")
        out.append((label, typical, kBattery, "o", "typical"))
    if design is not None and design != typical:
        out.append((f"P{ys.level:g} design", design, kPv, "s", "design"))
    return out


def years_spread_figure(report, section, ys):
    """Two stacked axes over the years: grid energy (with the grid limit)
    and NPC (with each year's own optimum)."""
    designs = designs_of(ys)
    if not designs:
        report.note(section, kSpreadStem, "The spread over the years: neither design exists.")
        return
    n = len(ys.years)
    x = np.arange(n)
    currency = ys.years[0].sizing.costs.currency
    kwh_per_unit, unit = energy_unit(np.concatenate([ys.grid[row] for _, row, *_ in designs]))
    fig, (grid_ax, npc_ax) = new_figure(3.6, rows=2, sharex=True)
    for label, row, colour, marker, gid in designs:
        grid_ax.plot(x, ys.grid[row] / kwh_per_unit, marker=marker, markersize=3, color=colour, lw=0.8,
                     label=label, gid=f"grid-{gid}")
        npc_ax.plot(x, ys.npc[row], marker=marker, markersize=3, color=colour, lw=0.8, gid=f"npc-{gid}")
    own = [ys.own_optimum(j) for j in range(n)]
    own_npc = np.array([ys.npc[ys.row_of(c), j] if c is not None else np.nan for j, c in enumerate(own)])
    npc_ax.plot(x, own_npc, linestyle="none", marker="x", markersize=4, color=kConsumption,
                label="the year's own optimum", gid="npc-own")
    words = []
    if ys.grid_max is not None:
        grid_ax.axhline(ys.grid_max / kwh_per_unit, color=kLimitColour, ls="--", lw=1.0, gid="limit-grid")
        words.append(f"dashed red line: the grid-energy limit of {ys.grid_max:g} kWh/year")
    grid_ax.set_ylabel(f"{unit}/year from the SG")
    npc_ax.set_ylabel(f"NPC ({currency})")
    npc_ax.set_xticks(x, [y.name for y in ys.years], rotation=45 if n > 6 else 0,
                      ha="right" if n > 6 else "center")
    npc_ax.set_xlabel("weather year")
    for ax in (grid_ax, npc_ax):
        ax.grid(True)
    top_legend(grid_ax, ncol=2)
    npc_ax.legend(loc="best")
    named = "; ".join(f"{label}: {configuration_words(ys.configurations[row])}" for label, row, *_ in designs)
    show(report, section, fig, kSpreadStem,
         f"Each of the {n} weather years: the energy drawn from the SG in {unit} (top) and the NPC in {currency} "
         f"(bottom, each year priced with its own costs) of the designs ({named}); crosses: the NPC of the "
         "year's own optimum, the cheapest configuration that meets the limits in that year alone"
         + "".join(f"; {w}" for w in words) + ".")

