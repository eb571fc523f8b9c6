"""The sizing of a sweep: the prices of every configuration (and of the
grid-only base case, when there is one), those that meet the limits
cheapest first, the optimum, whether it lies on an edge of the sweep, and
sizing.csv. Pure: no drawing."""

from dataclasses import dataclass

import numpy as np

from . import sizing
from .tables import kSizingColumns
from .words import banks_text, panels_text

__all__ = ["Limit", "Sizing", "make_sizing", "kSizingCsvColumns", "kShownConfigurations", "Edge", "limits_text"]

@dataclass(frozen=True)
class Limit:
    """A limit of the sizing on a value of every run."""
    key: str            # "grid" or "renewable"; the SVG group of its line is limit-<key>
    values: np.ndarray  # per run
    level: float
    at_most: bool
    words: str          # "the grid-energy limit of 300 kWh/year"
    style: str
    style_words: str

    def met(self):
        values = np.nan_to_num(self.values, nan=np.inf if self.at_most else -np.inf)
        return values <= self.level if self.at_most else values >= self.level




kShownConfigurations = 20
kSizingCsvColumns = ["rank", "feasible", "pareto", "panels", "banks", "pv_peak_kwp", "battery_usable_kwh",
                     "grid_energy_kwh", "renewable_fraction", "capex", "om_per_year", "grid_cost_per_year",
                     "sg_cost_per_year", "yearly_cost", "npc", "lcoe_per_kwh",
                     # The lifetime's present values, whose sum is the NPC.
                     "replacement_pv", "replacement_battery", "salvage", "om", "grid_cost", "grid_sales", "sg_net",
                     "lcoe", "battery_life_years"]


@dataclass(frozen=True)
class Edge:
    """An edge of the sweep that the optimum lies on."""
    words: str   # "the largest PV panel count of the sweep (10)"
    option: str  # the option that widens the sweep there


def limits_text(grid_max, renewable_min):
    """The limits of --grid-max and --renewable-min in words ("" for none)."""
    parts = []
    if grid_max is not None:
        parts.append(f"grid energy at most {grid_max:g} kWh/year")
    if renewable_min is not None:
        parts.append(f"renewable share at least {renewable_min:g}")
    return " and ".join(parts)


def edges_of(panels, banks, swept_panels, swept_banks):
    """The edges of the sweep (its panel and bank counts) that the
    configuration (panels, banks) lies on; a count of 0 is no edge."""
    out = []
    for count, counts, what, top, bottom in ((panels, swept_panels, "PV panel count", "--panels", "--panels-from"),
                                             (banks, swept_banks, "battery-bank count", "--banks", "--banks-from")):
        if count == max(counts):
            out.append(Edge(f"the largest {what} of the sweep ({count})", top))
        elif count == min(counts) and count > 0:
            out.append(Edge(f"the smallest {what} of the sweep ({count})", bottom))
    return out


class Sizing:
    """The prices of every run of summary.csv and the runs that meet the
    limits (grid energy at most grid_max kWh/year, renewable share at least
    renewable_min; a limit not given holds for every run), cheapest first."""

    def __init__(self, runs, costs, grid_max=None, renewable_min=None, base=None):
        """`runs` maps each column of kSizingColumns to its values per run;
        `base` the same of the grid-only site's one run, which the sizing
        then holds as its last row."""
        self.costs = costs
        self.grid_max, self.renewable_min = grid_max, renewable_min
        self.swept = len(runs["panels"])
        if base is not None:
            runs = {c: np.concatenate([np.asarray(runs[c], dtype=float), np.asarray(base[c], dtype=float)[:1]])
                    for c in runs if c in base}
        self.runs = runs
        # The grid-only site: the row added, or the sweep's own when it starts at 0 panels and 0 banks.
        own = np.flatnonzero((runs["panels"][:self.swept] == 0) & (runs["banks"][:self.swept] == 0))
        self.base = self.swept if base is not None else int(own[0]) if len(own) else None
        self.prices = sizing.price(costs, self.runs)
        self.feasible = sizing.feasible(self.runs, grid_max, renewable_min)
        npc, capex = self.prices.npc, self.prices.capex
        self.order = sizing.cheapest_first(npc, capex, self.runs, self.feasible)
        self.others = sizing.cheapest_first(npc, capex, self.runs, ~self.feasible)
        self.front = sizing.pareto_front(capex, self.runs["grid_energy_kwh"])

    def __len__(self):
        return len(self.feasible)

    @property
    def limited(self):
        return self.grid_max is not None or self.renewable_min is not None

    @property
    def optimum(self):
        return self.order[0] if self.order else None

    def limits(self):
        out = []
        if self.grid_max is not None:
            out.append(Limit("grid", self.runs["grid_energy_kwh"][:self.swept], self.grid_max, True,
                             f"the grid-energy limit of {self.grid_max:g} kWh/year", "--", "dashed"))
        if self.renewable_min is not None:
            out.append(Limit("renewable", self.runs["renewable_fraction"][:self.swept], self.renewable_min, False,
                             f"the renewable-share limit of {self.renewable_min:g}", "-.", "dash-dotted"))
        return tuple(out)

    def limits_text(self):
        return limits_text(self.grid_max, self.renewable_min)

    def configuration(self, run):
        return int(self.runs["panels"][run]), int(self.runs["banks"][run])

    def configuration_text(self, run, site):
        if run == self.base:
            return "the grid-only site (no PV, no battery)"
        panels, banks = self.configuration(run)
        return f"{panels_text(panels, site)} and {banks_text(banks, site)}"

    def base_text(self):
        """The optimum's NPC beside the grid-only site's, or None without a base case."""
        if self.base is None or self.optimum is None:
            return None
        if self.optimum == self.base:
            return (f"no design beats the grid-only site (NPC {self.prices.npc[self.base]:.2f} "
                    f"{self.costs.currency})")
        saved = self.prices.npc[self.base] - self.prices.npc[self.optimum]
        base = f"NPC {self.prices.npc[self.base]:.2f} {self.costs.currency}"
        if saved >= 0:
            return f"the optimum saves {saved:.2f} {self.costs.currency} over the grid-only site ({base})"
        # Cheaper than the optimum, the grid-only site can only be outside the limits.
        return (f"the optimum costs {-saved:.2f} {self.costs.currency} more than the grid-only site ({base}), "
                "which does not meet the limits")

    def edges(self):
        """The edges of the sweep that the optimum lies on (none for the base case)."""
        if self.optimum is None or self.optimum == self.base:
            return []
        panels, banks = self.configuration(self.optimum)
        swept = slice(0, self.swept)
        return edges_of(panels, banks, self.runs["panels"][swept].astype(int).tolist(),
                        self.runs["banks"][swept].astype(int).tolist())

    def optimum_text(self, site):
        what = "the cheapest configuration that meets the limits" if self.limited else "the cheapest configuration"
        run = self.optimum
        return (f"{what}, {self.configuration_text(run, site)}, NPC {self.prices.npc[run]:.2f} "
                f"{self.costs.currency}")

    def write_csv(self, path):
        """Every run: those that meet the limits first, each group by NPC."""
        p = self.prices
        columns = {"feasible": self.feasible.astype(int), "pareto": self.front.astype(int),
                   "panels": self.runs["panels"], "banks": self.runs["banks"],
                   "pv_peak_kwp": self.runs["pv_peak_kwp"], "battery_usable_kwh": self.runs["battery_usable_kwh"],
                   "grid_energy_kwh": self.runs["grid_energy_kwh"],
                   "renewable_fraction": self.runs["renewable_fraction"], "capex": p.capex,
                   "om_per_year": p.om_per_year, "grid_cost_per_year": p.grid_per_year,
                   "sg_cost_per_year": p.sg_per_year, "yearly_cost": p.yearly, "npc": p.npc, "lcoe_per_kwh": p.lcoe,
                   "replacement_pv": p.replacement_pv, "replacement_battery": p.replacement_battery,
                   "salvage": p.salvage, "om": p.om, "grid_cost": p.grid_cost, "grid_sales": p.grid_sales,
                   "sg_net": p.sg_net, "lcoe": p.lcoe, "battery_life_years": p.battery_life_years}
        counts = {"feasible", "pareto", "panels", "banks"}
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(",".join(kSizingCsvColumns) + "\n")
            for rank, run in enumerate(self.order + self.others, start=1):
                fields = [str(rank) if rank <= len(self.order) else ""]
                for name in kSizingCsvColumns[1:]:
                    value = columns[name][run]
                    fields.append("" if not np.isfinite(value) else
                                  str(int(value)) if name in counts else f"{value:.6f}")
                f.write(",".join(fields) + "\n")


def runs_of(table):
    """The columns of summary.csv that the sizing reads; a summary.csv without
    battery_throughput_kwh is priced with no throughput limit."""
    runs = {c: table.numbers(c) for c in kSizingColumns}
    if sizing.kThroughputColumn in table.names:
        runs[sizing.kThroughputColumn] = np.nan_to_num(table.numbers(sizing.kThroughputColumn))
    return runs


def make_sizing(study, grid_max, renewable_min):
    if study.summary_csv is None:
        return None
    base = runs_of(study.base_case) if study.base_case is not None else None
    runs = runs_of(study.summary_csv)
    if base is not None and sizing.kThroughputColumn in runs:
        base.setdefault(sizing.kThroughputColumn, np.zeros(1))
    return Sizing(runs, study.costs, grid_max, renewable_min, base)



