"""The cost model of a sweep: per configuration of panels and banks, the capex,
the yearly cost, the net present cost (NPC) and the levelised cost of the
site's energy (LCOE); the configurations that meet a grid-energy and a
renewable-share limit, cheapest first; and the Pareto front of grid energy
against capex. Formulas, units and a worked example: docs/sizing.md.

Everything here works on the columns of summary.csv as numpy arrays, one
element per run, and on the [costs] section of a site file."""

import math
from dataclasses import dataclass

import numpy as np

# The [costs] keys: (type, lowest, highest, whether the highest is allowed).
# The site file's own ranges, so that the report refuses what sitesim refuses.
kCostKeys = {
    "currency": (str, None, None, True),
    "capex_per_panel": (float, 0.0, 1e12, True),
    "capex_per_bank": (float, 0.0, 1e12, True),
    "om_per_panel_year": (float, 0.0, 1e12, True),
    "om_per_bank_year": (float, 0.0, 1e12, True),
    "lifetime_years": (int, 1, 100, True),
    "discount_rate": (float, 0.0, 1.0, False),
    "grid_price_per_kwh": (float, 0.0, 1e6, True),
    "sg_reward_value_per_kwh": (float, 0.0, 1e6, True),
    "sg_penalty_value_per_kwh": (float, 0.0, 1e6, True),
    "panel_peak_kw": (float, 0.0, 1e9, True),
}

# The summary.csv columns the prices are formed from.
kRewardColumns = ["reward_ack_up_kwh", "reward_ack_down_kwh"]
kPenaltyColumns = ["penalty_nack_up_kwh", "penalty_nack_down_kwh"]
kPriceColumns = ["panels", "banks", "grid_energy_kwh", "consumption_kwh"] + kRewardColumns + kPenaltyColumns


class CostError(ValueError):
    """A [costs] value that cannot be used; the message names the key."""


@dataclass(frozen=True)
class Costs:
    currency: str
    capex_per_panel: float
    capex_per_bank: float
    om_per_panel_year: float
    om_per_bank_year: float
    lifetime_years: int
    discount_rate: float
    grid_price_per_kwh: float
    sg_reward_value_per_kwh: float
    sg_penalty_value_per_kwh: float
    panel_peak_kw: float

    @property
    def annuity_factor(self):
        return annuity_factor(self.discount_rate, self.lifetime_years)


def _checked(key, value):
    kind, lo, hi, hi_allowed = kCostKeys[key]
    if kind is str:
        if not isinstance(value, str):
            raise CostError(f"costs.{key}: {value!r} is of the wrong type (expected string)")
        return value
    name = "integer" if kind is int else "float64"
    # TOML's booleans are Python ints; a float is a wrong type for an integer key.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or (kind is int and isinstance(value, float)):
        raise CostError(f"costs.{key}: {value!r} is of the wrong type (expected {name})")
    top = "<=" if hi_allowed else "<"
    if not (math.isfinite(value) and lo <= value and (value <= hi if hi_allowed else value < hi)):
        raise CostError(f"costs.{key}: {value!r} is out of range (expected {name}, {lo:g} <= value {top} {hi:g})")
    return kind(value)


def read_costs(table, base):
    """Costs from a [costs] table over `base` (a dict of every key): a key the
    table does not give keeps its value in `base`. An unknown key, a wrong type
    or a value out of range is a CostError."""
    for key in table:
        if key not in kCostKeys:
            raise CostError(f"costs.{key}: unknown key")
    values = {key: _checked(key, table.get(key, base[key])) for key in kCostKeys}
    return Costs(**values)


def annuity_factor(rate, years):
    """sum over t = 1..years of (1 + rate)^-t: what a yearly amount paid at the
    end of each year of the lifetime is worth today, in years of it."""
    if rate == 0:
        return float(years)
    return (1.0 - (1.0 + rate) ** -years) / rate


@dataclass(frozen=True)
class Prices:
    """Per run, in the currency of the costs (LCOE per kWh)."""
    capex: np.ndarray
    om_per_year: np.ndarray
    grid_per_year: np.ndarray
    sg_per_year: np.ndarray  # penalties less rewards: negative when the rewards are worth more
    yearly: np.ndarray
    npc: np.ndarray
    lcoe: np.ndarray  # NaN where the site consumed nothing


def price(costs, runs):
    """The prices of every run; `runs` maps the summary.csv columns of
    kPriceColumns to arrays. Every reward and every penalty counts: their kWh
    are the SG scores, already weighted by [site.sg]."""
    panels, banks = runs["panels"], runs["banks"]
    capex = panels * costs.capex_per_panel + banks * costs.capex_per_bank
    om = panels * costs.om_per_panel_year + banks * costs.om_per_bank_year
    grid = runs["grid_energy_kwh"] * costs.grid_price_per_kwh
    rewards = sum(runs[c] for c in kRewardColumns)
    penalties = sum(runs[c] for c in kPenaltyColumns)
    sg = penalties * costs.sg_penalty_value_per_kwh - rewards * costs.sg_reward_value_per_kwh
    yearly = om + grid + sg
    factor = costs.annuity_factor
    npc = capex + yearly * factor
    served = runs["consumption_kwh"] * factor
    with np.errstate(divide="ignore", invalid="ignore"):
        lcoe = np.where(served > 0, npc / served, np.nan)
    return Prices(capex, om, grid, sg, yearly, npc, lcoe)


def feasible(runs, grid_max=None, renewable_min=None):
    """The runs that draw at most grid_max kWh a year from the SG and cover at
    least renewable_min of their consumption otherwise; a limit not given
    holds for every run, and an undefined renewable share meets no limit."""
    ok = np.ones(len(runs["grid_energy_kwh"]), dtype=bool)
    if grid_max is not None:
        ok &= runs["grid_energy_kwh"] <= grid_max
    if renewable_min is not None:
        ok &= np.nan_to_num(runs["renewable_fraction"], nan=-np.inf) >= renewable_min
    return ok


def cheapest_first(npc, capex, runs, mask):
    """Indices of the runs in mask by NPC, smallest first; equal NPCs by
    capex, then by panel and bank count."""
    order = np.lexsort((runs["banks"], runs["panels"], capex, npc))
    return [int(k) for k in order if mask[k]]


def pareto_front(capex, grid_kwh):
    """The runs that no other run beats on both capex and grid energy (at
    most equal on both and below on one)."""
    front = np.ones(len(capex), dtype=bool)
    for k in range(len(capex)):
        no_worse = (capex <= capex[k]) & (grid_kwh <= grid_kwh[k])
        better = (capex < capex[k]) | (grid_kwh < grid_kwh[k])
        front[k] = not np.any(no_worse & better)
    return front
