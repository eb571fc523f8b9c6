"""The cost model of a sweep, per configuration of panels and banks: the
capex, the lifetime cash flows (replacements at each component's life,
salvage of the life left at the end, O&M, grid purchases less sales of the
PV surplus, the SG's rewards and penalties, escalated and discounted), the
net present cost (NPC) and the levelised cost of the site's energy (LCOE);
the configurations that meet a grid-energy and a renewable-share limit,
cheapest first; and the Pareto front of grid energy against capex.
Formulas, their sources and worked examples: docs/sizing.md.

Everything here works on the columns of summary.csv as numpy arrays, one
element per run, and on the [costs] section of a site file, whose keys'
types and ranges are the program's own (`sitesim --print-schema`)."""

import math
from dataclasses import dataclass, fields

import numpy as np

from . import program

__all__ = ["CostError", "Costs", "read_costs", "annuity_factor", "capital_recovery_factor", "real_rate",
           "replacements", "Prices", "price", "cash_flows", "feasible", "cheapest_first", "pareto_front",
           "kPriceColumns", "kThroughputColumn"]

# The summary.csv columns the prices are formed from.
kRewardColumns = ["reward_ack_up_kwh", "reward_ack_down_kwh"]
kPenaltyColumns = ["penalty_nack_up_kwh", "penalty_nack_down_kwh"]
kPriceColumns = ["panels", "banks", "grid_energy_kwh", "consumption_kwh", "pv_waste_kwh"] + kRewardColumns \
    + kPenaltyColumns
# Energy out of the battery in the year; a summary.csv without it is priced
# as if the battery had no throughput limit.
kThroughputColumn = "battery_throughput_kwh"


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
    inflation_rate: float = 0.0
    pv_lifetime_years: float = 0.0                # 0: lifetime_years
    battery_float_life_years: float = 0.0         # 0: lifetime_years
    battery_throughput_kwh_per_bank: float = 0.0  # 0: no throughput limit
    replacement_cost_per_panel: float = 0.0       # 0: capex_per_panel
    replacement_cost_per_bank: float = 0.0        # 0: capex_per_bank
    grid_sell_price_per_kwh: float = 0.0
    grid_price_escalation: float = 0.0

    @property
    def rate(self):
        """The real discount rate of every present value."""
        return real_rate(self.discount_rate, self.inflation_rate)

    @property
    def annuity_factor(self):
        return annuity_factor(self.rate, self.lifetime_years)

    @property
    def pv_life(self):
        return self.pv_lifetime_years or float(self.lifetime_years)

    @property
    def panel_replacement_cost(self):
        return self.replacement_cost_per_panel or self.capex_per_panel

    @property
    def bank_replacement_cost(self):
        return self.replacement_cost_per_bank or self.capex_per_bank


kCostFields = {f.name: f for f in fields(Costs)}


def _checked(key, value):
    spec = program.key_range(f"costs.{key}")
    kind = spec["type"]
    if kind == "string":
        if not isinstance(value, str):
            raise CostError(f"costs.{key}: {value!r} is of the wrong type (expected string)")
        return value
    # TOML's booleans are Python ints; a float is a wrong type for an integer key.
    if isinstance(value, bool) or not isinstance(value, (int, float)) or (kind == "integer"
                                                                           and isinstance(value, float)):
        raise CostError(f"costs.{key}: {value!r} is of the wrong type (expected {kind})")
    lo, hi = spec.get("min", -math.inf), spec.get("max", math.inf)
    above = lo < value if spec.get("min_open") else lo <= value
    below = value < hi if spec.get("max_open") else value <= hi
    if not (math.isfinite(value) and above and below):
        raise CostError(f"costs.{key}: {value!r} is out of range (expected {kind}, {spec['text']})")
    return int(value) if kind == "integer" else float(value)


def read_costs(table, base):
    """Costs from a [costs] table over `base` (a dict of keys): a key the
    table does not give keeps its value in `base`, or its field's default.
    An unknown key, a wrong type or a value out of range is a CostError."""
    for key in table:
        if key not in kCostFields or f"costs.{key}" not in program.schema()["keys"]:
            raise CostError(f"costs.{key}: unknown key")
    values = {}
    for key in kCostFields:
        merged = table[key] if key in table else base.get(key)
        if merged is not None:
            values[key] = _checked(key, merged)
    return Costs(**values)


def real_rate(nominal, inflation):
    """The real rate of a nominal rate under inflation: (d − f) ÷ (1 + f)."""
    return (nominal - inflation) / (1.0 + inflation)


def annuity_factor(rate, years):
    """sum over t = 1..years of (1 + rate)^-t: what a yearly amount paid at the
    end of each year of the lifetime is worth today, in years of it."""
    if rate == 0:
        return float(years)
    return (1.0 - (1.0 + rate) ** -years) / rate


def capital_recovery_factor(rate, years):
    """The yearly amount over `years` that is worth 1 today: 1 ÷ the annuity factor."""
    return 1.0 / annuity_factor(rate, years)


def escalated_annuity_factor(rate, years, escalation):
    """sum over t = 1..years of (1 + escalation)^(t-1) (1 + rate)^-t."""
    t = np.arange(1, years + 1, dtype=float)
    return float(np.sum((1.0 + escalation) ** (t - 1) * (1.0 + rate) ** -t))


def replacements(life, years):
    """How often a component of `life` years (array) is replaced in a project
    of `years`: at t = L, 2L, ... while t < years. Returns (count, t_last),
    t_last 0 where it is never replaced."""
    life = np.asarray(life, dtype=float)
    count = np.maximum(np.ceil(years / life) - 1, 0)
    # ceil of a quotient can be one off where years is a multiple of the life.
    count = np.where(count * life >= years, count - 1, count)
    count = np.where((count + 1) * life < years, count + 1, count)
    count = np.maximum(count, 0)
    return count, count * life


def _replaced(cost, life, years, rate):
    """(present value of the replacements, present value of the salvage at
    the end) of a component costing `cost` (array) per installation."""
    count, last = replacements(life, years)
    r = (1.0 + rate) ** -life
    with np.errstate(divide="ignore", invalid="ignore"):
        series = np.where(r == 1.0, count, r * (1.0 - r ** count) / (1.0 - r))
    salvage_value = cost * (life - (years - last)) / life
    return cost * series, salvage_value * (1.0 + rate) ** -years


def battery_life(costs, banks, throughput_kwh):
    """L_b = min(float life, banks × lifetime throughput per bank ÷ the
    year's throughput); no throughput limit where either is 0."""
    float_life = np.full(len(banks), costs.battery_float_life_years or float(costs.lifetime_years))
    per_bank = costs.battery_throughput_kwh_per_bank
    with np.errstate(divide="ignore", invalid="ignore"):
        wear = np.where((per_bank > 0) & (throughput_kwh > 0) & (banks > 0),
                        banks * per_bank / throughput_kwh, np.inf)
    return np.minimum(float_life, wear)


@dataclass(frozen=True)
class Prices:
    """Per run, in the currency of the costs (LCOE per kWh). The lifetime
    amounts are present values: npc = capex + replacement_pv +
    replacement_battery − salvage + om + grid_cost − grid_sales + sg_net."""
    capex: np.ndarray
    om_per_year: np.ndarray
    grid_per_year: np.ndarray
    sg_per_year: np.ndarray  # penalties less rewards: negative when the rewards are worth more
    yearly: np.ndarray       # the first year's O&M + grid less sales + SG
    npc: np.ndarray
    lcoe: np.ndarray         # NaN where the site consumed nothing
    replacement_pv: np.ndarray
    replacement_battery: np.ndarray
    salvage: np.ndarray
    om: np.ndarray
    grid_cost: np.ndarray
    grid_sales: np.ndarray
    sg_net: np.ndarray
    battery_life_years: np.ndarray  # NaN without a battery
    sales_per_year: np.ndarray


def throughput_of(runs):
    return runs.get(kThroughputColumn, np.zeros(len(runs["panels"])))


def price(costs, runs):
    """The prices of every run; `runs` maps the summary.csv columns of
    kPriceColumns (and kThroughputColumn, when there) to arrays. Every
    reward and every penalty counts: their kWh are the SG scores, already
    weighted by [site.sg]."""
    panels, banks = runs["panels"], runs["banks"]
    n, i = costs.lifetime_years, costs.rate
    capex = panels * costs.capex_per_panel + banks * costs.capex_per_bank
    om = panels * costs.om_per_panel_year + banks * costs.om_per_bank_year
    grid = runs["grid_energy_kwh"] * costs.grid_price_per_kwh
    sales = runs["pv_waste_kwh"] * costs.grid_sell_price_per_kwh
    rewards = sum(runs[c] for c in kRewardColumns)
    penalties = sum(runs[c] for c in kPenaltyColumns)
    sg = penalties * costs.sg_penalty_value_per_kwh - rewards * costs.sg_reward_value_per_kwh
    life_b = battery_life(costs, banks, throughput_of(runs))
    pv_repl, pv_salvage = _replaced(panels * costs.panel_replacement_cost, np.full(len(panels), costs.pv_life), n, i)
    bank_repl, bank_salvage = _replaced(banks * costs.bank_replacement_cost, life_b, n, i)
    factor = costs.annuity_factor
    replaced = pv_repl + bank_repl - pv_salvage - bank_salvage
    if costs.grid_price_escalation == 0:
        # The order of the model of one repeated year, so that its numbers stay as they were.
        escalated = factor
        npc = capex + (om + grid - sales + sg) * factor + replaced
    else:
        escalated = escalated_annuity_factor(i, n, costs.grid_price_escalation)
        npc = capex + (om + sg) * factor + (grid - sales) * escalated + replaced
    # NPC × CRF ÷ consumption, with CRF = 1 ÷ the annuity factor.
    served = runs["consumption_kwh"] * factor
    with np.errstate(divide="ignore", invalid="ignore"):
        lcoe = np.where(served > 0, npc / served, np.nan)
    return Prices(capex, om, grid, sg, om + grid - sales + sg, npc, lcoe, pv_repl, bank_repl,
                  pv_salvage + bank_salvage, om * factor, grid * escalated, sales * escalated, sg * factor,
                  np.where(banks > 0, life_b, np.nan), sales)


@dataclass(frozen=True)
class CashFlows:
    """One run's cash flows by project year 0..N, not discounted (real
    money of year 0): the capex in year 0, each replacement in the year it
    falls in, the salvage (negative) in year N; and the discounted running
    total, which ends at the NPC."""
    years: np.ndarray
    capital: np.ndarray
    replacement: np.ndarray
    salvage: np.ndarray
    operation: np.ndarray  # O&M + grid less sales + SG
    cumulative_present: np.ndarray


def cash_flows(costs, prices, runs, run):
    """The cash flows of run `run` (an index into `runs` and `prices`)."""
    n, i = costs.lifetime_years, costs.rate
    years = np.arange(n + 1)
    capital = np.zeros(n + 1)
    replacement = np.zeros(n + 1)
    salvage = np.zeros(n + 1)
    present = np.zeros(n + 1)
    capital[0] = prices.capex[run]
    present[0] = capital[0]
    components = [(runs["panels"][run] * costs.panel_replacement_cost, costs.pv_life)]
    if runs["banks"][run] > 0:
        components.append((runs["banks"][run] * costs.bank_replacement_cost, prices.battery_life_years[run]))
    for cost, life in components:
        count, last = replacements(np.array([life]), n)
        for k in range(1, int(count[0]) + 1):
            t = k * life
            replacement[int(math.ceil(t))] += cost
            present[int(math.ceil(t))] += cost * (1 + i) ** -t
        value = cost * (life - (n - float(last[0]))) / life
        salvage[n] -= value
        present[n] -= value * (1 + i) ** -n
    t = years[1:].astype(float)
    fixed = prices.om_per_year[run] + prices.sg_per_year[run]
    energy = (prices.grid_per_year[run] - prices.sales_per_year[run]) * (1 + costs.grid_price_escalation) ** (t - 1)
    operation = np.concatenate([[0.0], fixed + energy])
    present[1:] += operation[1:] * (1 + i) ** -t
    return CashFlows(years, capital, replacement, salvage, operation, np.cumsum(present))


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
    most equal on both and below on one). A run with an undefined value
    neither beats nor is beaten. Sorted by capex: a run is beaten when a
    cheaper one draws at most its grid energy, or one of the same capex
    draws less."""
    capex, grid_kwh = np.asarray(capex, dtype=float), np.asarray(grid_kwh, dtype=float)
    front = np.ones(len(capex), dtype=bool)
    known = np.flatnonzero(~(np.isnan(capex) | np.isnan(grid_kwh)))
    if len(known) < 2:
        return front
    order = known[np.lexsort((grid_kwh[known], capex[known]))]
    cost, grid = capex[order], grid_kwh[order]
    starts = np.r_[0, np.flatnonzero(cost[1:] != cost[:-1]) + 1]
    group = np.repeat(np.arange(len(starts)), np.diff(np.r_[starts, len(cost)]))
    least = np.minimum.reduceat(grid, starts)  # of each capex
    cheaper = np.r_[np.nan, np.minimum.accumulate(least)[:-1]]  # of every lower capex (none: NaN)
    front[order] = ~((cheaper[group] <= grid) | (least[group] < grid))
    return front
