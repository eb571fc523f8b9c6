"""Figures drawn in-process on small sweeps, checked on their artists: the
heat map of an amount with its optimum and cell values, and the cash flows
of the optimum."""

import matplotlib.pyplot as plt
import numpy as np
import pytest

from sitesim_report import program, sizing
from sitesim_report.figures import common, sizing as sizing_figures
from sitesim_report.figures.common import Marks, kPaperStyle
from sitesim_report.page import Report
from sitesim_report.selection import Sizing
from sitesim_report.study import Site, Sweep


@pytest.fixture
def shown(monkeypatch):
    """What show() was given, instead of files."""
    plt.rcParams.update(kPaperStyle)
    got = {}

    def keep(report, section, fig, stem, caption):
        got.update(fig=fig, stem=stem, caption=caption)
    monkeypatch.setattr(common, "show", keep)
    monkeypatch.setattr(sizing_figures, "show", keep)
    yield got
    if "fig" in got:
        plt.close(got["fig"])


def test_a_heat_map_of_an_amount(shown, tmp_path):
    sweep = Sweep([1, 1, 2, 2], [1, 2, 1, 2])
    npc = np.array([100.0, 120.0, 90.0, 150.0])
    report = Report(str(tmp_path), str(tmp_path))
    common.values_figure(report, report.section("s"), sweep, Site(10.0, "x"), npc, "sizing_npc", "Net present cost",
                         Marks(run=2, run_words="the cheapest"), amount="EUR")
    fig = shown["fig"]
    ax = common.data_axes(fig)[0]
    cells = {t.get_gid(): t.get_text() for t in ax.texts}
    assert cells == {"cell-1-1": "100", "cell-1-2": "120", "cell-2-1": "90", "cell-2-2": "150"}
    assert [p.get_gid() for p in ax.patches] == ["optimum"]
    assert [a.get_ylabel() for a in fig.axes if a.get_label() == "<colorbar>"] == ["EUR"]
    assert "in the year" not in shown["caption"] and "in EUR" in shown["caption"]


def test_the_cash_flows_end_at_the_npc(shown, tmp_path):
    costs = sizing.read_costs({"battery_float_life_years": 6.0, "lifetime_years": 15},
                              program.site_defaults()["costs"])
    runs = {c: np.zeros(1) for c in sizing.kPriceColumns + ["renewable_fraction", "pv_peak_kwp", "battery_usable_kwh"]}
    runs.update(panels=np.ones(1), banks=np.array([2.0]), grid_energy_kwh=np.array([800.0]),
                consumption_kwh=np.array([2000.0]))
    study = type("S", (), {})()
    study.sizing, study.site = Sizing(runs, costs), Site(10.0, "x")
    report = Report(str(tmp_path), str(tmp_path))
    sizing_figures.cash_flow_figure(report, report.section("s"), study)
    ax = shown["fig"].axes[0]
    total = ax.get_lines()[0].get_ydata()
    assert len(total) == 16 and total[-1] == pytest.approx(study.sizing.prices.npc[0])
    bars = {c.get_label(): [round(p.get_x() + p.get_width() / 2) for p in c if p.get_height()] for c in ax.containers}
    assert bars["replacement"] == [6, 12]  # the battery, replaced at 6 and 12 years
    assert bars["capital"] == [0] and bars["salvage"] == [15]
    assert f"{study.sizing.prices.npc[0]:.2f}" in shown["caption"]


@pytest.mark.parametrize("counts, edges", [
    ([1, 2, 3], [0.5, 1.5, 2.5, 3.5]),
    ([0, 5, 10], [-2.5, 2.5, 7.5, 12.5]),
    ([4], [3.5, 4.5]),
    ([0, 1, 3], [-0.5, 0.5, 2.0, 4.0]),
])
def test_cells_around_counts_that_step(counts, edges):
    assert common.cell_edges(counts).tolist() == edges


def test_the_optimum_outlines_its_cell_in_a_stepped_sweep(shown, tmp_path):
    sweep = Sweep([0, 0, 5, 5, 10, 10], [0, 4, 0, 4, 0, 4])
    report = Report(str(tmp_path), str(tmp_path))
    common.values_figure(report, report.section("s"), sweep, Site(1.0, "x"), np.arange(1.0, 7.0), "m", "Energy",
                         Marks(run=3, run_words="it"))
    box = [p for p in common.data_axes(shown["fig"])[0].patches if p.get_gid() == "optimum"][0]
    assert (box.get_x(), box.get_y(), box.get_width(), box.get_height()) == (2.0, 2.5, 4.0, 5.0)
