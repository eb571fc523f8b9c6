"""A study over several weather years (DIR/years.csv beside DIR/years/NAME/,
one complete study per year): every configuration of every year priced with
that year's own [costs]; per configuration the NPC and LCOE over the years
(years_costs.csv, the statistics of years.csv); the typical-year optimum
(the cheapest by mean NPC whose mean grid energy and renewable share meet
the limits) and the Px design (the cheapest by mean NPC that meets the
limits in at least x % of the years). Pure: no drawing."""

import math
import os
from dataclasses import dataclass

import numpy as np

from . import exceedance, sizing
from .selection import Sizing, runs_of
from .study import Site, costs_of, kRecordName, load_record, site_of
from .tables import InputError, load_summary_csv, read_csv, read_toml

__all__ = ["kYearsTable", "kYearsFolder", "kYearsCostsName", "kCostQuantities", "kDesignLevel", "is_several_years",
           "year_names", "Year", "load_year", "YearsSizing", "years_csv_differences"]

kYearsTable = "years.csv"
kYearsFolder = "years"
kYearsCostsName = "years_costs.csv"
# The quantities of years_costs.csv: the sizing's NPC and LCOE (sizing.csv's names).
kCostQuantities = ("npc", "lcoe_per_kwh")
kDesignLevel = 90.0


def is_several_years(directory):
    """Whether `directory` is a study over several weather years."""
    return (os.path.isfile(os.path.join(directory, kYearsTable))
            and os.path.isdir(os.path.join(directory, kYearsFolder)))


def year_names(directory):
    """The years' NAMEs in the order of [pv] weather: that of the study's own
    record (its [[record.years]]), else of the weather column of
    DIR/summary.csv, else the folders of DIR/years/ by name. The record names
    a year whose rows are missing from summary.csv too, so that the page can
    say it is left out."""
    try:
        years = read_toml(os.path.join(directory, kRecordName)).get("record", {}).get("years")
        names = [year["name"] for year in years]
        if names and all(isinstance(n, str) and n for n in names):
            return list(dict.fromkeys(names))
    except (InputError, OSError, UnicodeError, TypeError, KeyError, AttributeError):
        pass
    try:
        names = read_csv(os.path.join(directory, "summary.csv")).texts("weather").tolist()
        return list(dict.fromkeys(names))
    except (InputError, OSError, UnicodeError):
        folder = os.path.join(directory, kYearsFolder)
        return sorted(n for n in os.listdir(folder) if os.path.isdir(os.path.join(folder, n)))


@dataclass(frozen=True)
class Year:
    """One weather year's sweep, priced with its own costs."""
    name: str
    sizing: Sizing    # with the limits: its prices, and its own optimum
    site: Site        # the sizes of a panel and a bank, for the words
    costs_key: tuple  # the costs' values, to tell whether the years' costs differ

    def index(self):
        """(panels, banks) -> the run of that configuration."""
        s = self.sizing
        return {s.configuration(run): run for run in range(s.swept)}


def load_year(report, name, site_costs, grid_max, renewable_min):
    """Year `name` of the study of `report`, or None (with a problem line)
    when its summary.csv or its record cannot be read."""
    where = os.path.join(kYearsFolder, name)
    for file in ("summary.csv", kRecordName):
        if not os.path.isfile(os.path.join(report.dir, where, file)):
            report.problem(f"{where}/{file} is missing: weather year {name} is left out")
            return None
    table = report.load(os.path.join(where, "summary.csv"), load_summary_csv, f"weather year {name} is left out")
    record = report.load(os.path.join(where, kRecordName), load_record, f"weather year {name} is left out")
    if table is None or record is None:
        return None
    outcome = record["record"].get("outcome", "complete")
    if outcome != "complete":
        report.problem(f"{where}/{kRecordName}: the year did not complete (outcome = \"{outcome}\"): "
                       f"weather year {name} is left out")
        return None
    try:
        costs = costs_of(record, f"{where}/{kRecordName}", site_costs)
    except InputError as e:
        report.problem(f"{e}: weather year {name} is left out")
        return None
    return Year(name, Sizing(runs_of(table), costs, grid_max, renewable_min), site_of(table, record),
                tuple(vars(costs).items()))


class YearsSizing:
    """Every configuration over the years (rows: configurations, by panels
    then banks; columns: years, NaN where a year lacks the configuration)
    and the two designs. A configuration that a year lacks is no design."""

    def __init__(self, years, grid_max=None, renewable_min=None, p_level=None):
        self.years = years
        self.grid_max, self.renewable_min = grid_max, renewable_min
        self.level = kDesignLevel if p_level is None else float(p_level)
        self.levels = exceedance.levels_of(p_level)
        indices = [y.index() for y in years]
        self.configurations = sorted({c for index in indices for c in index})
        self.present = np.array([[c in index for index in indices] for c in self.configurations], dtype=bool)

        def matrix(values_of):
            out = np.full(self.present.shape, np.nan)
            for j, (year, index) in enumerate(zip(years, indices)):
                values = values_of(year.sizing)
                for i, c in enumerate(self.configurations):
                    if c in index:
                        out[i, j] = values[index[c]]
            return out
        self.grid = matrix(lambda s: s.runs["grid_energy_kwh"])
        self.renewable = matrix(lambda s: s.runs["renewable_fraction"])
        self.npc = matrix(lambda s: s.prices.npc)
        self.lcoe = matrix(lambda s: s.prices.lcoe)
        self.capex = matrix(lambda s: s.prices.capex)
        self.meets = matrix(lambda s: s.feasible.astype(float)) == 1.0
        self.whole = self.present.all(axis=1)
        self._order()

    def _order(self):
        columns = {"panels": np.array([c[0] for c in self.configurations], dtype=float),
                   "banks": np.array([c[1] for c in self.configurations], dtype=float)}
        self.mean_npc = np.where(self.whole, self.mean_of(self.npc), np.nan)
        capex = np.nan_to_num(self.mean_of(self.capex), nan=np.inf)
        typical = sizing.feasible({"grid_energy_kwh": self.mean_of(self.grid),
                                   "renewable_fraction": self.mean_of(self.renewable)},
                                  self.grid_max, self.renewable_min)
        npc = np.nan_to_num(self.mean_npc, nan=np.inf)
        self.typical_order = sizing.cheapest_first(npc, capex, columns, typical & self.whole)
        self.within = self.meets.sum(axis=1)
        n = len(self.years)
        held = self.within * 100.0 >= self.level * n - exceedance.kTolerance
        self.design_order = sizing.cheapest_first(npc, capex, columns, held & self.whole) \
            if self.level_defined else []

    def __len__(self):
        return len(self.configurations)

    @property
    def limited(self):
        return self.grid_max is not None or self.renewable_min is not None

    @property
    def level_defined(self):
        return exceedance.px_defined(self.level, len(self.years))

    @property
    def typical(self):
        """The typical-year optimum (a row), or None."""
        return self.typical_order[0] if self.typical_order else None

    @property
    def design(self):
        """The Px design (a row), or None (none holds, or x undefined for the years)."""
        return self.design_order[0] if self.design_order else None

    def mean_of(self, matrix):
        """Per configuration, the mean over the years it has (the order of years.csv)."""
        return np.array([exceedance.mean_of(row[ok]) if ok.any() else math.nan
                         for row, ok in zip(matrix, self.present)])

    def own_optimum(self, j):
        """Year j's own optimum: (panels, banks), or None when none meets the limits."""
        s = self.years[j].sizing
        return s.configuration(s.optimum) if s.optimum is not None and s.optimum < s.swept else None

    def row_of(self, configuration):
        return self.configurations.index(configuration)

    def costs_differ(self):
        return len({y.costs_key for y in self.years}) > 1

    def values(self, matrix, i):
        """Configuration i's values of `matrix` in the years it has, in their order."""
        return matrix[i][self.present[i]].tolist()

    def statistics(self, matrix, i):
        """The years.csv statistics of one configuration's years of `matrix`."""
        return exceedance.statistics_of(self.values(matrix, i), self.levels)

    def csv_columns(self):
        names = ["panels", "banks", "years"]
        for q in kCostQuantities:
            names += exceedance.column_names(q, self.levels)
        return names + ["years_within_limits"]

    def write_csv(self, path):
        """years_costs.csv: per configuration, NPC and LCOE over its years, and
        the count of its years within the limits (empty without a limit)."""
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(",".join(self.csv_columns()) + "\n")
            for i, (panels, banks) in enumerate(self.configurations):
                fields = [str(panels), str(banks), str(int(self.present[i].sum()))]
                for matrix in (self.npc, self.lcoe):
                    fields += ["" if v is None else f"{v:.6f}" for v in self.statistics(matrix, i)]
                fields.append(str(int(self.within[i])) if self.limited else "")
                f.write(",".join(fields) + "\n")


def years_csv_differences(table, years_sizing):
    """The configurations whose grid-energy and renewable-share statistics in
    years.csv (the table `table`) are not those of the years' summary.csv,
    to the six decimals years.csv prints; a configuration one lacks counts."""
    ys = years_sizing
    rows = {(int(p), int(b)): k for k, (p, b) in enumerate(zip(table.numbers("panels"), table.numbers("banks")))}
    differ = sorted(set(rows) ^ set(ys.configurations))
    for i, configuration in enumerate(ys.configurations):
        if configuration not in rows:
            continue
        for quantity, matrix in (("grid_energy_kwh", ys.grid), ("renewable_fraction", ys.renewable)):
            names = exceedance.column_names(quantity, exceedance.levels_of())
            for name, ours in zip(names, ys.statistics(matrix, i)):
                theirs = table.numbers(name)[rows[configuration]]
                same = (ours is None and not np.isfinite(theirs)) or (
                    ours is not None and abs(ours - theirs) <= 1e-6 * max(1.0, abs(ours)))
                if not same and configuration not in differ:
                    differ.append(configuration)
    return differ
