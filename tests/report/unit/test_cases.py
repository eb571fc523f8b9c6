"""The spider of a batch: which cases make a parameter's line, and its figure
on a small set of cases."""

import types

import numpy as np
import pytest

from sitesim_report import cases, program, sizing
from sitesim_report.figures import cases as case_figures
from sitesim_report.page import Report
from sitesim_report.selection import Sizing


def case(name, parameters, grid_kwh, price=0.15):
    """A case of one configuration whose NPC follows its grid energy and price."""
    costs = sizing.read_costs({"grid_price_per_kwh": price}, program.site_defaults()["costs"])
    runs = {c: np.zeros(1) for c in sizing.kPriceColumns + ["renewable_fraction", "pv_peak_kwp", "battery_usable_kwh"]}
    runs.update(panels=np.ones(1), banks=np.ones(1), grid_energy_kwh=np.array([grid_kwh]),
                consumption_kwh=np.array([1000.0]))
    return types.SimpleNamespace(name=name, parameters=parameters, costs=costs, sizing=Sizing(runs, costs))


kParameters = ["costs.grid_price_per_kwh", "site.battery.efficiency", "inputs.pv_hourly"]


@pytest.fixture
def batch():
    return [case("base", ["0.2", "", "a.csv"], 500.0, 0.2),
            case("dear", ["0.3", "", "a.csv"], 500.0, 0.3),      # one parameter: on the price's line
            case("cheap", ["0.1", "", "a.csv"], 500.0, 0.1),
            case("efficient", ["0.2", "0.95", "a.csv"], 400.0, 0.2),  # against the default 0.85
            case("two", ["0.3", "0.95", "a.csv"], 400.0, 0.3),    # two parameters: on no line
            case("climate", ["0.2", "", "b.csv"], 300.0, 0.2)]   # not a number: no line


def test_lines_of_the_cases_that_vary_one_parameter(batch):
    lines = dict(cases.sensitivity_lines(batch, kParameters))
    assert set(lines) == {"costs.grid_price_per_kwh", "site.battery.efficiency"}
    price = lines["costs.grid_price_per_kwh"]
    assert [(round(x), name) for x, _, name in price] == [(-50, "cheap"), (0, "base"), (50, "dear")]
    assert price[0][1] < price[1][1] < price[2][1]
    efficiency = lines["site.battery.efficiency"]
    assert [name for *_, name in efficiency] == ["base", "efficient"]
    assert efficiency[1][0] == pytest.approx(100 * (0.95 / 0.85 - 1))


def test_the_spider_draws_a_line_per_parameter(batch, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt
    from sitesim_report.figures.common import kPaperStyle
    plt.rcParams.update(kPaperStyle)
    shown = {}
    monkeypatch.setattr(case_figures, "show", lambda report, section, fig, stem, caption:
                        shown.update(fig=fig, stem=stem, caption=caption))
    report = Report(str(tmp_path), str(tmp_path))
    case_figures.spider_figure(report, report.section("cases"), batch, kParameters)
    ax = shown["fig"].axes[0]
    assert shown["stem"] == "cases_sensitivity"
    assert sorted(line.get_gid() for line in ax.lines if line.get_gid()) == [
        "sensitivity-costs.grid_price_per_kwh", "sensitivity-site.battery.efficiency"]
    assert [text.get_text() for text in ax.get_legend().get_texts()] == [
        "costs.grid_price_per_kwh", "site.battery.efficiency"]
    assert "costs.grid_price_per_kwh (cheap, base, dear)" in shown["caption"]
    plt.close(shown["fig"])


def test_no_spider_without_a_one_parameter_case(tmp_path):
    report = Report(str(tmp_path), str(tmp_path))
    section = report.section("cases")
    case_figures.spider_figure(report, section, [case("a", ["0.2"], 1.0), case("b", ["x"], 1.0)],
                               ["costs.grid_price_per_kwh"])
    assert 'data-note="cases_sensitivity"' in section[0]
