"""The cost model against published worked examples of lifetime economics
(HOMER's), and the identities the report relies on."""

import math
import re

import numpy as np
import pytest

from sitesim_report import program, sizing


def costs(**keys):
    """Costs of the default site file with `keys` over them."""
    return sizing.read_costs(keys, program.site_defaults()["costs"])


def one_run(**columns):
    runs = {name: np.array([0.0]) for name in sizing.kPriceColumns}
    runs["consumption_kwh"] = np.array([1000.0])
    runs.update({name: np.array([float(value)]) for name, value in columns.items()})
    return runs


def test_discount_factor_of_five_percent_over_twelve_years():
    assert round((1 + 0.05) ** -12, 3) == 0.557


def test_real_rate_of_a_nominal_rate_under_inflation():
    assert round(sizing.real_rate(0.08, 0.035), 4) == 0.0435
    assert costs(discount_rate=0.08, inflation_rate=0.035).rate == pytest.approx(0.0434783, abs=1e-7)
    assert costs(discount_rate=0.05).rate == 0.05  # without inflation, the rate as given


@pytest.mark.parametrize("rate", [0.0, 0.06])
def test_a_component_of_25_years_in_a_20_year_project_salvages_a_fifth(rate):
    c = costs(capex_per_panel=10000.0, pv_lifetime_years=25.0, lifetime_years=20, discount_rate=rate,
              om_per_panel_year=0.0, grid_price_per_kwh=0.0)
    prices = sizing.price(c, one_run(panels=1))
    assert prices.salvage[0] == pytest.approx(2000.0 * (1 + rate) ** -20)
    assert prices.replacement_pv[0] == 0.0


def test_the_worked_net_present_cost():
    # Capital 96,000; replacement 48,000 every 3.52 years; O&M 2,471 and fuel
    # 34,969 a year; 25 years at 6 % real. The published 725,240 rounds the
    # replacement times to whole years; at their fractional times, with
    # linear salvage, 725,245.
    c = costs(capex_per_panel=0.0, om_per_panel_year=0.0, capex_per_bank=96000.0, replacement_cost_per_bank=48000.0,
              battery_float_life_years=3.52, om_per_bank_year=2471.0, grid_price_per_kwh=1.0, lifetime_years=25,
              discount_rate=0.06)
    prices = sizing.price(c, one_run(banks=1, grid_energy_kwh=34969))
    assert abs(prices.npc[0] - 725240) < 10
    assert prices.npc[0] == pytest.approx(725245.39, abs=0.01)


def test_battery_life_from_its_lifetime_throughput():
    c = costs(battery_float_life_years=20.0, battery_throughput_kwh_per_bank=876000.0)
    life = sizing.battery_life(c, np.array([1.0, 2.0, 1.0, 0.0]), np.array([87600.0, 87600.0, 0.0, 87600.0]))
    # 10 years; twice the banks share the throughput; no throughput or no battery: the float life.
    assert life.tolist() == [10.0, 20.0, 20.0, 20.0]


@pytest.mark.parametrize("life, years, count, last", [
    (10.0, 20, 1, 10.0),    # replaced at 10, not at 20: the project ends
    (20.0, 20, 0, 0.0),
    (25.0, 20, 0, 0.0),
    (3.52, 25, 7, 24.64),
    (0.5, 2, 3, 1.5),
    (20.0 / 3.0, 20, 2, 40.0 / 3.0),
])
def test_replacements_fall_at_each_life_before_the_end(life, years, count, last):
    counted, t_last = sizing.replacements(np.array([life]), years)
    assert counted[0] == count
    assert t_last[0] == pytest.approx(last)


def test_defaults_keep_the_model_of_one_repeated_year():
    c = costs()
    runs = one_run(panels=3, banks=2, grid_energy_kwh=1234.5, pv_waste_kwh=99.0, consumption_kwh=5000)
    prices = sizing.price(c, runs)
    yearly = 3 * c.om_per_panel_year + 2 * c.om_per_bank_year + 1234.5 * c.grid_price_per_kwh
    assert prices.npc[0] == 3 * c.capex_per_panel + 2 * c.capex_per_bank + yearly * c.annuity_factor
    assert prices.lcoe[0] == prices.npc[0] / (5000 * c.annuity_factor)
    assert prices.replacement_pv[0] == prices.replacement_battery[0] == prices.salvage[0] == 0.0


def test_npc_is_the_sum_of_its_parts_and_the_end_of_the_cash_flows():
    c = costs(discount_rate=0.08, inflation_rate=0.02, pv_lifetime_years=12.5, battery_float_life_years=7.0,
              battery_throughput_kwh_per_bank=3000.0, replacement_cost_per_panel=8000.0,
              replacement_cost_per_bank=900.0, grid_sell_price_per_kwh=0.04, grid_price_escalation=0.02,
              sg_penalty_value_per_kwh=0.1, sg_reward_value_per_kwh=0.05)
    runs = one_run(panels=2, banks=3, grid_energy_kwh=2500, pv_waste_kwh=700, consumption_kwh=9000,
                   penalty_nack_up_kwh=10, reward_ack_down_kwh=30, battery_throughput_kwh=600)
    p = sizing.price(c, runs)
    parts = (p.capex + p.replacement_pv + p.replacement_battery - p.salvage + p.om + p.grid_cost - p.grid_sales
             + p.sg_net)
    assert p.npc[0] == pytest.approx(parts[0])
    assert p.battery_life_years[0] == 7.0  # 3 banks x 3000 kWh / 600 kWh a year = 15 years, above the float life
    flows = sizing.cash_flows(c, p, runs, 0)
    assert flows.cumulative_present[-1] == pytest.approx(p.npc[0])
    assert flows.replacement[7] == 2700.0 and flows.replacement[13] == 16000.0 + 0 and flows.replacement[14] == 2700.0
    assert p.lcoe[0] == pytest.approx(p.npc[0] * sizing.capital_recovery_factor(c.rate, 20) / 9000)


@pytest.mark.parametrize("key, value, words", [
    ("discount_rate", 1.0, "costs.discount_rate: 1.0 is out of range (expected float64, 0 <= value < 1)"),
    ("lifetime_years", 2.5, "costs.lifetime_years: 2.5 is of the wrong type (expected integer)"),
    ("capex_per_bank", True, "costs.capex_per_bank: True is of the wrong type (expected float64)"),
    ("grid_price_escalation", -1.0, "costs.grid_price_escalation: -1.0 is out of range (expected float64, "
                                    "-1 < value <= 1)"),
    ("currency", 3, "costs.currency: 3 is of the wrong type (expected string)"),
    ("capex_per_pannel", 1.0, "costs.capex_per_pannel: unknown key"),
])
def test_a_bad_cost_names_its_key_and_the_program_s_range(key, value, words):
    with pytest.raises(sizing.CostError, match=f"^{re.escape(words)}$"):
        costs(**{key: value})


def test_an_override_keeps_every_key_it_does_not_give():
    base = costs(capex_per_bank=900.0, lifetime_years=15)
    over = sizing.read_costs({"capex_per_panel": 7000.0}, vars(base))
    assert (over.capex_per_panel, over.capex_per_bank, over.lifetime_years) == (7000.0, 900.0, 15)


def test_annuity_and_capital_recovery_factors():
    for rate, years in [(0.0, 20), (0.05, 20), (0.1, 2), (-0.01, 30)]:
        factor = sizing.annuity_factor(rate, years)
        assert factor == pytest.approx(sum((1 + rate) ** -t for t in range(1, years + 1)))
        assert sizing.capital_recovery_factor(rate, years) * factor == pytest.approx(1.0)
    assert math.isclose(sizing.escalated_annuity_factor(0.05, 20, 0.0), sizing.annuity_factor(0.05, 20))


def test_cheapest_first_breaks_ties_by_capex_then_counts():
    runs = {"panels": np.array([2, 1, 1, 3]), "banks": np.array([0, 1, 0, 0])}
    npc = np.array([10.0, 10.0, 10.0, 5.0])
    capex = np.array([3.0, 3.0, 1.0, 9.0])
    assert sizing.cheapest_first(npc, capex, runs, np.array([True, True, True, False])) == [2, 1, 0]


def test_pareto_front():
    capex = np.array([1.0, 2.0, 2.0, 3.0])
    grid = np.array([5.0, 4.0, 6.0, 4.0])
    assert sizing.pareto_front(capex, grid).tolist() == [True, True, False, False]


def test_pareto_front_is_the_pairwise_rule_on_ties_and_undefined_values():
    """The sorted front against the rule itself, run by run: ties in either
    value, NaN (neither beats nor is beaten), infinities and -0."""
    def pairwise(capex, grid):
        return np.array([not np.any((capex <= capex[k]) & (grid <= grid[k]) & ((capex < capex[k]) | (grid < grid[k])))
                         for k in range(len(capex))], dtype=bool)
    rng = np.random.default_rng(7)
    for _ in range(2000):
        n = int(rng.integers(0, 30))
        values = []
        for _ in range(2):
            v = rng.integers(-2, 5, n).astype(float)
            v[rng.random(n) < 0.1] = np.nan
            v[rng.random(n) < 0.05] = np.inf
            v[rng.random(n) < 0.05] = -np.inf
            v[rng.random(n) < 0.05] = -0.0
            values.append(v)
        assert sizing.pareto_front(*values).tolist() == pairwise(*values).tolist(), values
