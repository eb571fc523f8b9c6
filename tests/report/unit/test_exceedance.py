"""The statistics over weather years against a hand computation on ten made
values, the levels that a count of years defines, and the refusal of P95
with ten years."""

import math

import pytest

from sitesim_report import exceedance

# Ten made years, in no order.
kValues = [12.0, 7.0, 10.0, 15.0, 9.0, 11.0, 8.0, 14.0, 13.0, 6.0]


def test_ten_values_by_hand():
    # Mean 105 / 10; squared deviations 82.5 over 9.
    assert exceedance.mean_of(kValues) == 10.5
    sd = math.sqrt(82.5 / 9)
    assert exceedance.standard_deviation_of(kValues) == pytest.approx(sd, rel=1e-15)
    # Highest to lowest: 15 14 13 12 11 10 9 8 7 6, rank i at 10 i %.
    levels = exceedance.levels_of()
    assert levels == [50.0, 90.0]
    stats = exceedance.statistics_of(kValues, levels + [25.0, 10.0])
    z90 = 1.2815515655446004
    want = [10.5, sd,
            10.5, 11.0,                   # P50: the 5th
            10.5 - z90 * sd, 7.0,         # P90: the 9th
            10.5 + 0.6744897501960817 * sd, 13.5,  # P25 (z of 0.25 is -0.674): halfway between the 2nd and the 3rd
            10.5 + z90 * sd, 15.0]        # P10: the highest
    assert stats == pytest.approx(want, rel=1e-12)


@pytest.mark.parametrize("x, n, defined", [
    (90, 10, True), (95, 10, False), (10, 10, True), (5, 10, False), (50, 2, True), (50, 1, False),
    (90, 9, False), (100 / 3, 3, True), (200 / 3, 3, True), (70, 3, False), (95, 20, True),
])
def test_the_levels_a_count_of_years_defines(x, n, defined):
    assert exceedance.px_defined(x, n) is defined
    values = [float(k) for k in range(n)]
    assert (exceedance.px_normal(values, x) is not None) is defined
    assert (exceedance.px_empirical(values, x) is not None) is defined


def test_p95_with_ten_years_is_refused_in_the_program_s_words():
    assert exceedance.statistics_of(kValues, [95.0]) == [10.5, pytest.approx(math.sqrt(82.5 / 9)), None, None]
    assert exceedance.range_text(95, 10) == "--p-level 95: not defined for 10 weather years (needs 10 <= X <= 90)"
    assert exceedance.range_text(80, 3) == ("--p-level 80: not defined for 3 weather years "
                                            "(needs 33.3333 <= X <= 66.6667)")


def test_column_names_are_those_of_years_csv():
    assert exceedance.column_names("npc", exceedance.levels_of(100 / 3)) == [
        "npc_mean", "npc_sd", "npc_p50_normal", "npc_p50_empirical", "npc_p90_normal", "npc_p90_empirical",
        "npc_p33.3333_normal", "npc_p33.3333_empirical"]
    assert exceedance.levels_of(90) == exceedance.levels_of(50) == [50.0, 90.0]


def test_an_undefined_year_makes_every_statistic_undefined():
    assert exceedance.statistics_of([1.0, math.nan, 3.0], [50.0]) == [None] * 4
