"""The sizing table of a study, from the report's cost model
(sitesim_report/sizing.py, built into this package as cost_model.sizing)."""

import tomllib

import numpy as np
import pandas as pd

from . import _core
from .cost_model import sizing as cost_model
from .site import Site


def _default_costs():
    return tomllib.loads(_core.default_site_text())["costs"]


def sizing_table(summary, record, grid_max, renewable_min, costs):
    """The prices and the sizing answer of every run of `summary`, with the
    [costs] of `record` (the built-in ones without it) under `costs`. Over
    several weather years (a weather column) each year is sized on its own:
    its rows together, in the order of the years, ranked among that year's."""
    Site(costs=costs)  # every value checked as the program checks it
    base = dict(_default_costs())
    if record is not None:
        base.update(record.get("costs", {}))
    model = cost_model.read_costs(costs, base)
    if "weather" not in summary.columns:
        return _sized_runs(summary, model, grid_max, renewable_min)
    years = [_sized_runs(rows.reset_index(drop=True), model, grid_max, renewable_min)
             for _, rows in summary.groupby("weather", sort=False)]
    return pd.concat(years, ignore_index=True)


def _sized_runs(summary, model, grid_max, renewable_min):
    """The sizing table of the runs of one weather year."""
    runs = {c: summary[c].to_numpy() for c in summary.columns}
    prices = cost_model.price(model, runs)
    ok = cost_model.feasible(runs, grid_max, renewable_min)
    order = cost_model.cheapest_first(prices.npc, prices.capex, runs, ok)
    others = cost_model.cheapest_first(prices.npc, prices.capex, runs, ~ok)
    rank = np.zeros(len(ok), dtype=np.int64)
    rank[order] = np.arange(1, len(order) + 1)
    key_columns = [c for c in ("weather", "case", "seed", "panels", "banks") if c in summary.columns]
    table = summary[key_columns].copy()
    for name in ("capex", "om_per_year", "grid_per_year", "sg_per_year", "yearly", "npc", "lcoe"):
        table[name] = getattr(prices, name)
    table["grid_energy_kwh"] = runs["grid_energy_kwh"]
    table["renewable_fraction"] = runs["renewable_fraction"]
    table["feasible"] = ok
    table["rank"] = rank
    table["pareto"] = cost_model.pareto_front(prices.capex, runs["grid_energy_kwh"])
    return table.iloc[order + others].reset_index(drop=True)
