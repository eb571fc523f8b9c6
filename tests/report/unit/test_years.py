"""The two designs over made weather years: the typical-year optimum on the
means, the Px design on the years one by one, a configuration that a year
lacks, years_costs.csv's rows, and the figure of their spread drawn
in-process."""

import csv

import matplotlib.pyplot as plt
import numpy as np
import pytest

from sitesim_report import program, sizing
from sitesim_report.figures import years as years_figures
from sitesim_report.figures.common import kPaperStyle
from sitesim_report.page import Report
from sitesim_report.selection import Sizing
from sitesim_report.study import Site
from sitesim_report.years import Year, YearsSizing

kSite = Site(1.0)
# Three configurations (panels, banks) whose NPC rises in this order.
kConfigurations = [(1, 0), (2, 0), (3, 0)]


def made_year(name, grid, renewable, costs, configurations=kConfigurations, **limits):
    n = len(configurations)
    runs = {"panels": np.array([c[0] for c in configurations], dtype=float),
            "banks": np.array([c[1] for c in configurations], dtype=float),
            "grid_energy_kwh": np.array(grid, dtype=float), "renewable_fraction": np.array(renewable, dtype=float),
            "consumption_kwh": np.full(n, 1000.0), "pv_waste_kwh": np.zeros(n),
            "pv_peak_kwp": np.array([c[0] for c in configurations], dtype=float), "battery_usable_kwh": np.zeros(n)}
    for column in sizing.kRewardColumns + sizing.kPenaltyColumns:
        runs[column] = np.zeros(n)
    return Year(name, Sizing(runs, costs, limits.get("grid_max"), limits.get("renewable_min")), kSite, ())


@pytest.fixture(scope="module")
def costs():
    # A panel costs far more than the grid energy it saves: fewer panels are cheaper.
    return sizing.read_costs({"capex_per_panel": 10000.0, "grid_price_per_kwh": 0.01},
                             program.site_defaults()["costs"])


def ten_years(costs, **limits):
    """Renewable shares: (1, 0) 0.5 on average but below 0.45 in two years;
    (2, 0) below 0.45 in one year; (3, 0) always 0.6."""
    shares = [[0.40, 0.40] + [0.5125] * 8, [0.44] + [0.50] * 9, [0.6] * 10]
    return [made_year(f"y{j}", [500, 400, 300], [s[j] for s in shares], costs, **limits) for j in range(10)]


@pytest.mark.parametrize("renewable_min, level, typical, design", [
    (0.45, 90, (1, 0), (2, 0)),
    (0.45, 80, (1, 0), (1, 0)),
    (0.55, 90, (3, 0), (3, 0)),
    (0.7, 90, None, None),
])
def test_the_typical_optimum_on_the_means_and_the_design_year_by_year(costs, renewable_min, level, typical,
                                                                      design):
    ys = YearsSizing(ten_years(costs, renewable_min=renewable_min), renewable_min=renewable_min, p_level=level)
    assert (ys.configurations[ys.typical] if ys.typical is not None else None) == typical
    assert (ys.configurations[ys.design] if ys.design is not None else None) == design
    if renewable_min == 0.45:
        assert list(ys.within) == [8, 9, 10]


def test_a_configuration_a_year_lacks_is_no_design(costs):
    years = ten_years(costs, renewable_min=0.45)
    years[3] = made_year("y3", [400, 300], [0.5, 0.6], costs, configurations=kConfigurations[1:], renewable_min=0.45)
    ys = YearsSizing(years, renewable_min=0.45, p_level=80)
    assert ys.configurations == kConfigurations
    assert list(ys.present.sum(axis=1)) == [9, 10, 10]
    assert ys.configurations[ys.typical] == (2, 0)
    assert ys.configurations[ys.design] == (2, 0)


def test_years_costs_csv_rows(costs, tmp_path):
    ys = YearsSizing(ten_years(costs), p_level=80)
    ys.write_csv(tmp_path / "years_costs.csv")
    with open(tmp_path / "years_costs.csv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f))
    assert [(r["panels"], r["banks"], r["years"]) for r in rows] == [("1", "0", "10"), ("2", "0", "10"),
                                                                     ("3", "0", "10")]
    assert list(rows[0])[-3:] == ["lcoe_per_kwh_p80_normal", "lcoe_per_kwh_p80_empirical", "years_within_limits"]
    npc = ys.years[0].sizing.prices.npc
    for r, want in zip(rows, npc):
        # The same NPC every year: no spread, every level the NPC.
        assert float(r["npc_mean"]) == pytest.approx(want, abs=1e-6)
        assert r["npc_sd"] == "0.000000"
        assert float(r["npc_p80_empirical"]) == pytest.approx(want, abs=1e-6)
        assert r["years_within_limits"] == ""


@pytest.mark.parametrize("renewable_min, lines", [
    (0.45, {"grid-typical", "grid-design", "npc-typical", "npc-design", "npc-own"}),
    (0.55, {"grid-typical", "npc-typical", "npc-own"}),  # the two designs are one
])
def test_the_spread_figure_draws_each_design_in_every_year(costs, tmp_path, monkeypatch, renewable_min, lines):
    plt.rcParams.update(kPaperStyle)
    got = {}
    monkeypatch.setattr(years_figures, "show", lambda report, section, fig, stem, caption: got.update(
        fig=fig, stem=stem, caption=caption))
    ys = YearsSizing(ten_years(costs, renewable_min=renewable_min), renewable_min=renewable_min)
    report = Report(str(tmp_path), str(tmp_path))
    years_figures.years_spread_figure(report, report.section("s"), ys)
    fig = got["fig"]
    try:
        drawn = {line.get_gid(): line for ax in fig.axes for line in ax.lines if line.get_gid()}
        assert set(drawn) == lines
        assert all(len(drawn[gid].get_xdata()) == 10 for gid in lines)
        typical = ys.typical
        assert list(drawn["npc-typical"].get_ydata()) == pytest.approx(list(ys.npc[typical]))
        assert [t.get_text() for t in fig.axes[1].get_xticklabels()] == [f"y{j}" for j in range(10)]
        assert got["stem"] == "years_spread" and "each year priced with its own costs" in got["caption"]
    finally:
        plt.close(fig)


def test_no_design_is_a_note(costs, tmp_path):
    ys = YearsSizing(ten_years(costs, renewable_min=0.7), renewable_min=0.7)
    report = Report(str(tmp_path), str(tmp_path))
    section = report.section("s")
    years_figures.years_spread_figure(report, section, ys)
    assert section == ['<p class="note" data-note="years_spread">The spread over the years: neither design '
                       "exists.</p>"]
