"""The sizing's choice on a small sweep: limits, the optimum, sizing.csv,
and the words of a study's cases and seeds."""

import csv

import numpy as np
import pytest

from sitesim_report import cases, program, sizing, words
from sitesim_report.selection import Sizing, kSizingCsvColumns
from sitesim_report.study import Site


def small_sweep():
    """2 panels x 2 banks: grid energy falls with either."""
    runs = {"panels": np.array([1.0, 1.0, 2.0, 2.0]), "banks": np.array([0.0, 1.0, 0.0, 1.0]),
            "grid_energy_kwh": np.array([900.0, 700.0, 500.0, 100.0]),
            "consumption_kwh": np.array([1000.0] * 4), "pv_waste_kwh": np.array([10.0, 0.0, 300.0, 50.0]),
            "renewable_fraction": np.array([0.1, 0.3, 0.5, 0.9]),
            "pv_peak_kwp": np.array([10.0, 10.0, 20.0, 20.0]), "battery_usable_kwh": np.array([0.0, 1.68, 0.0, 1.68])}
    for column in sizing.kRewardColumns + sizing.kPenaltyColumns:
        runs[column] = np.zeros(4)
    return runs


@pytest.mark.parametrize("grid_max, renewable_min, optimum", [
    (None, None, (1, 0)),
    (600, None, (2, 0)),
    (None, 0.8, (2, 1)),
    (50, None, None),
])
def test_the_optimum_is_the_cheapest_that_meets_the_limits(grid_max, renewable_min, optimum):
    costs = sizing.read_costs({"grid_price_per_kwh": 0.15}, program.site_defaults()["costs"])
    s = Sizing(small_sweep(), costs, grid_max, renewable_min)
    assert (s.configuration(s.optimum) if s.optimum is not None else None) == optimum
    brute = [k for k in range(4) if (grid_max is None or s.runs["grid_energy_kwh"][k] <= grid_max)
             and (renewable_min is None or s.runs["renewable_fraction"][k] >= renewable_min)]
    assert s.order == sorted(brute, key=lambda k: s.prices.npc[k])


def test_sizing_csv_holds_every_run_and_the_lifetime_columns(tmp_path):
    costs = sizing.read_costs({"battery_float_life_years": 8.0}, program.site_defaults()["costs"])
    s = Sizing(small_sweep(), costs, 600, None)
    path = tmp_path / "sizing.csv"
    s.write_csv(str(path))
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    assert list(rows[0]) == kSizingCsvColumns
    assert [r["rank"] for r in rows] == ["1", "2", "", ""]
    for row in rows:
        parts = (float(row["capex"]) + float(row["replacement_pv"]) + float(row["replacement_battery"])
                 - float(row["salvage"]) + float(row["om"]) + float(row["grid_cost"]) - float(row["grid_sales"])
                 + float(row["sg_net"]))
        assert parts == pytest.approx(float(row["npc"]), abs=1e-5)
        assert row["battery_life_years"] == ("" if row["banks"] == "0" else "8.000000")


@pytest.mark.parametrize("seeds, text", [([1], "1"), ([1, 2, 3, 7, 9, 10], "1-3, 7, 9-10"), ([4, 6], "4, 6")])
def test_seeds_in_ranges(seeds, text):
    assert words.seeds_text(seeds) == text


def test_sizes_in_words():
    site = Site(2.5, "x", 2400.0, 0.7)
    assert words.panels_text(2, site) == "2 panels (5 kWp)"
    assert words.banks_text(0, site) == "no battery"
    assert words.banks_text(1, site) == "1 bank (1.68 kWh usable)"
    assert words.panels_text(1, Site(None)) == "1 panel"


@pytest.mark.parametrize("values, counts, size", [
    ([10.0, 20.0, np.nan], [1, 2, 3], 10.0),
    ([10.0, 21.0], [1, 2], None),
    ([0.0], [0], None),
])
def test_one_size_per_unit_or_none(values, counts, size):
    assert cases.size_per_unit(np.array(values), np.array(counts, dtype=float), 1e-6) == size


@pytest.mark.parametrize("design, panels, banks, edges", [
    ((3, 5), [1, 2, 3], [0, 5, 10], [("the largest PV panel count of the sweep (3)", "--panels")]),
    ((1, 10), [1, 2, 3], [0, 5, 10], [("the smallest PV panel count of the sweep (1)", "--panels-from"),
                                      ("the largest battery-bank count of the sweep (10)", "--banks")]),
    ((2, 0), [1, 2, 3], [0, 5, 10], []),  # 0 banks is no edge: there is nothing below it
    ((0, 5), [0, 1, 2], [0, 5, 10], []),
    ((2, 5), [2], [5], [("the largest PV panel count of the sweep (2)", "--panels"),
                        ("the largest battery-bank count of the sweep (5)", "--banks")]),
])
def test_the_edges_of_the_sweep_that_a_design_lies_on(design, panels, banks, edges):
    from sitesim_report.selection import edges_of
    assert [(e.words, e.option) for e in edges_of(*design, panels, banks)] == edges


def test_the_grid_only_site_beside_the_optimum():
    costs = sizing.read_costs({"grid_price_per_kwh": 0.15}, program.site_defaults()["costs"])
    runs = small_sweep()
    base = {c: np.zeros(1) for c in runs}
    base.update(grid_energy_kwh=np.array([1000.0]), consumption_kwh=np.array([1000.0]))
    s = Sizing(runs, costs, base=base)
    assert s.base == 4 and s.configuration(4) == (0, 0)
    assert s.configuration_text(4, Site(None)) == "the grid-only site (no PV, no battery)"
    # The grid-only site costs 1000 kWh x 0.15 a year and no capex: it beats every design.
    assert s.optimum == 4 and s.base_text().startswith("no design beats the grid-only site")
    assert s.edges() == []
    dear = sizing.read_costs({"grid_price_per_kwh": 50.0}, program.site_defaults()["costs"])
    s = Sizing(runs, dear, base=base)
    saved = s.prices.npc[4] - s.prices.npc[s.optimum]
    assert s.base_text().startswith(f"the optimum saves {saved:.2f} EUR over the grid-only site")


def test_an_optimum_dearer_than_the_grid_only_site_outside_the_limits():
    costs = sizing.read_costs({"grid_price_per_kwh": 0.15}, program.site_defaults()["costs"])
    base = {c: np.zeros(1) for c in small_sweep()}
    base.update(grid_energy_kwh=np.array([1000.0]), consumption_kwh=np.array([1000.0]))
    s = Sizing(small_sweep(), costs, grid_max=600, base=base)
    more = s.prices.npc[s.optimum] - s.prices.npc[4]
    assert more > 0 and s.optimum != 4
    assert s.base_text() == (f"the optimum costs {more:.2f} EUR more than the grid-only site (NPC "
                             f"{s.prices.npc[4]:.2f} EUR), which does not meet the limits")


def test_a_sweep_from_0_panels_and_0_banks_holds_its_own_grid_only_site():
    costs = sizing.read_costs({}, program.site_defaults()["costs"])
    runs = small_sweep()
    runs["panels"] = np.array([0.0, 0.0, 2.0, 2.0])
    s = Sizing(runs, costs)
    assert s.base == 0 and len(s) == 4
    assert s.configuration_text(0, Site(None)) == "the grid-only site (no PV, no battery)"
