"""The cases of a batch (cases.csv and replicates.csv): each case's
configurations, values and seeds, checked against each other, and its
sizing. Pure: no drawing."""

from dataclasses import dataclass
import os

import numpy as np

from . import sizing
from .page import Report
from .selection import Sizing
from .study import costs_of, kDefaultsName, kRecordName, load_record, site_defaults
from .tables import InputError, field, kSizingColumns, read_csv
from .words import configuration_words

__all__ = ["parameter_value", "sensitivity_lines", "optimum_npc", "kCasesTable", "kReplicatesTable", "kBestCsv", "kParameterPrefixes", "kCaseConfigurationColumns",
           "CaseValue", "kCaseValues", "kCaseResultColumns", "kCaseLineStyles", "kMostCaseLines",
           "kMostLegendCases", "load_cases_csv", "load_replicates_csv", "rows_by_case", "configuration_of",
           "check_replicates", "Case", "parameter_columns", "batch_cases", "price_cases", "size_per_unit",
           "unit_sizes", "panels_to_draw"]


kCasesTable = "cases.csv"
kReplicatesTable = "replicates.csv"
kBestCsv = "cases_best.csv"
# The case table's columns in cases.csv: keys of the site file by their dotted names.
kParameterPrefixes = ("study.", "inputs.", "site.", "costs.")
kCaseConfigurationColumns = ["panels", "banks", "pv_peak_kwp", "battery_usable_kwh"]


@dataclass(frozen=True)
class CaseValue:
    """A value of each configuration that the cases are compared on."""
    column: str
    stem: str
    words: str
    unit: str        # "energy" (kWh, or MWh for large values) or the axis label of a share
    limit: str = ""  # the key of the sizing limit on it


kCaseValues = [
    CaseValue("grid_energy_kwh", "cases_grid_energy", "Energy drawn from the SG", "energy", "grid"),
    CaseValue("pv_waste_kwh", "cases_pv_waste", "PV energy wasted", "energy"),
    CaseValue("renewable_fraction", "cases_renewable_fraction", "Renewable share", "renewable share", "renewable"),
]
kCaseResultColumns = list(dict.fromkeys([v.column for v in kCaseValues]
                                        + [c for c in kSizingColumns if c not in kCaseConfigurationColumns]))
kCaseLineStyles = ["-", "--", ":", "-."]
# More lines than this, and each case is drawn at one panel count only.
kMostCaseLines = 8
# More cases than this, and their colours are a colour bar of their order, not a legend.
kMostLegendCases = 12


def load_cases_csv(path):
    table = read_csv(path)
    if not len(table):
        raise InputError(f"{table.name}: no rows (only the header line)")
    return table.require(kCaseConfigurationColumns + kCaseResultColumns + ["seed"], ["case"])


def load_replicates_csv(path):
    """The statistics over the seeds; no rows when no case has replicates."""
    numeric = kCaseConfigurationColumns + ["replicates"]
    numeric += [f"{c}_{s}" for c in kCaseResultColumns for s in ("mean", "p5", "p95")]
    return read_csv(path).require(numeric, ["case"])


def rows_by_case(table):
    """{case: [row index]}, the cases in the order of their first rows."""
    groups = {}
    for k, name in enumerate(table.texts("case")):
        groups.setdefault(str(name), []).append(k)
    return groups


def configuration_of(table, k):
    return int(table.numbers("panels")[k]), int(table.numbers("banks")[k])


def check_replicates(name, cases, rows, replicates, stats):
    """An InputError where the rows of a case in cases.csv do not match its
    statistics in replicates.csv (`stats`: None when it has none): a
    configuration run more than once needs them, and they cover each
    configuration with as many replicates as cases.csv has rows of it."""
    first = {}
    count = {}
    for k in rows:
        configuration = configuration_of(cases, k)
        first.setdefault(configuration, k)
        count[configuration] = count.get(configuration, 0) + 1
        if stats is None and count[configuration] > 1:
            raise InputError(f"{kCasesTable} line {cases.lines[k]}: case {name!r} runs "
                             f"{configuration_words(configuration)} again (line "
                             f"{cases.lines[first[configuration]]}), and {kReplicatesTable} has no statistics of it")
    if stats is None:
        return
    for k in stats:
        configuration = configuration_of(replicates, k)
        listed = replicates.numbers("replicates")[k]
        if count.pop(configuration, 0) != listed:
            raise InputError(f"{kReplicatesTable} line {replicates.lines[k]}: case {name!r} with "
                             f"{configuration_words(configuration)} has {listed:g} replicates, not the rows of "
                             f"{kCasesTable}")
    for configuration in count:
        raise InputError(f"{kCasesTable} line {cases.lines[first[configuration]]}: case {name!r} with "
                         f"{configuration_words(configuration)} is not in {kReplicatesTable}")


class Case:
    """One case of a batch: its configurations, in the order of its runs, and
    the values of each: those of its one simulated year (cases.csv), or of a
    case with seed replicates the means over the seeds, with their 5th and
    95th percentiles (replicates.csv)."""

    def __init__(self, name, cases, rows, replicates=None, stats=None):
        self.name = name
        self.parameters = [cases.rows[rows[0]][cases.index(c)] for c in parameter_columns(cases)]
        self.seeds = sorted({int(s) for s in cases.numbers("seed")[rows]})
        self.replicated = stats is not None
        self.source, self.at = (replicates, stats) if self.replicated else (cases, rows)
        self.replicates = int(replicates.numbers("replicates")[stats].max()) if self.replicated else 1
        self.runs = {c: self.source.numbers(c)[self.at] for c in kCaseConfigurationColumns}
        self.runs.update({c: self.source.numbers(self.column(c))[self.at] for c in kCaseResultColumns})
        self.costs, self.costs_source, self.sizing = None, "", None

    def column(self, name, statistic="mean"):
        """The column of `source` that holds a value (its mean, p5 or p95 for a replicated case)."""
        return f"{name}_{statistic}" if self.replicated and name in kCaseResultColumns else name

    def percentile(self, name, statistic):
        return self.source.numbers(self.column(name, statistic))[self.at]

    def text(self, name, run, statistic="mean"):
        """A value of a run as the batch wrote it."""
        return field(self.source, self.at[run], self.column(name, statistic))

    @property
    def panels(self):
        return sorted({int(p) for p in self.runs["panels"]})

    @property
    def banks(self):
        return sorted({int(b) for b in self.runs["banks"]})

    @property
    def record_name(self):
        folder = os.path.join("cases", self.name, f"seed-{self.seeds[0]}" if self.replicated else "")
        return os.path.join(folder, kRecordName)

    def cheapest(self):
        """The cheapest configuration that meets the limits, else the cheapest."""
        s = self.sizing
        if s.optimum is not None:
            return s.optimum
        return sizing.cheapest_first(s.prices.npc, s.prices.capex, s.runs, np.ones(len(s), dtype=bool))[0]


def parameter_columns(cases):
    return [name for name in cases.names if name.startswith(kParameterPrefixes)]


def batch_cases(report, cases, replicates):
    """The cases of cases.csv in their order; a case whose rows disagree with
    replicates.csv is left out, with its problem."""
    stats = rows_by_case(replicates) if replicates is not None else {}
    groups = rows_by_case(cases)
    out = []
    for name, rows in groups.items():
        try:
            check_replicates(name, cases, rows, replicates, stats.get(name))
        except InputError as e:
            report.problem(f"{e}: the case is left out")
            continue
        out.append(Case(name, cases, rows, replicates, stats.get(name)))
    for name, rows in stats.items():
        if name not in groups:
            report.problem(f"{kReplicatesTable} line {replicates.lines[rows[0]]}: case {name!r} is not in "
                           f"{kCasesTable}: its statistics are left out")
    return out


def price_cases(report, cases, site_costs, site_name, grid_max, renewable_min):
    """Each case's costs (those of its study record, else the defaults, with
    the keys of --site over them) and its sizing."""
    over = f", with the keys of {site_name} (--site) over them" if site_costs is not None else ""
    for case in cases:
        loader = Report(report.dir, report.out, label=f"case {case.name}")
        record = loader.load(case.record_name, load_record, "the costs are the defaults of the site file")
        case.costs, case.costs_source = None, f"each case's study record (cases/NAME/{kRecordName}){over}"
        if record is not None:
            try:
                case.costs = costs_of(record, case.record_name, site_costs)
            except InputError as e:
                loader.problem(f"{e}: the costs are the defaults of the site file")
        if case.costs is None:
            case.costs = costs_of(site_defaults(), kDefaultsName, site_costs)
            case.costs_source = f"{kDefaultsName}{over}" if site_costs is not None else \
                f"{kDefaultsName}, placeholders and not data (give your own with --site FILE)"
        report.problems += loader.problems
        report.failed = report.failed or loader.failed
        case.sizing = Sizing({c: case.runs[c] for c in kSizingColumns}, case.costs, grid_max, renewable_min)


def size_per_unit(values, counts, tolerance):
    """values ÷ counts where both are known and counts > 0, when that is the
    same everywhere (within `tolerance`); None otherwise."""
    known = (counts > 0) & np.isfinite(values)
    ratios = values[known] / counts[known]
    if not len(ratios) or ratios.max() - ratios.min() > tolerance:
        return None
    return float(ratios.max())


def unit_sizes(cases):
    """The peak power of a panel in kWp and the usable capacity of a bank in
    kWh, from the cases' own columns; None for one that is not the same in
    every case."""
    def joined(column):
        return np.concatenate([case.runs[column] for case in cases])
    panels, banks = joined("panels"), joined("banks")
    # Each bank count's usable capacity is rounded to whole Wh.
    return (size_per_unit(joined("pv_peak_kwp"), panels, 1e-6),
            size_per_unit(joined("battery_usable_kwh"), banks, 1e-3))


def panels_to_draw(cases, wanted):
    """{case name: the panel counts of its lines}, and how they were chosen:
    every panel count (while the lines are few), the panel count of each
    case's cheapest configuration, or the panel count asked for."""
    every = {case.name: case.panels for case in cases}
    if wanted is None:
        few = sum(len(p) for p in every.values()) <= kMostCaseLines
        wanted = "all" if few and len({p for c in every.values() for p in c}) <= len(kCaseLineStyles) else "best"
    if wanted == "all":
        return every, "all"
    if wanted == "best":
        return {case.name: [int(case.runs["panels"][case.cheapest()])] for case in cases}, "best"
    return {case.name: [wanted] if wanted in case.panels else [] for case in cases}, "count"


def parameter_value(text, key):
    """A case's value of a parameter column as a number: its text, or the
    default of the site file where the case leaves it empty; None when it is
    no number."""
    if text == "":
        value = site_defaults()
        for part in key.split("."):
            value = value.get(part, {}) if isinstance(value, dict) else None
        text = value
    if isinstance(text, bool):
        return None
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if np.isfinite(value) else None


def sensitivity_lines(cases, parameters):
    """The spider of the optimum's NPC over the batch: the first case is the
    base; per parameter, the cases that differ from it in that parameter
    only, as (key, [(change in % of the base's value, NPC, case name)]) with
    the base's point (0 %) among them, by change. A parameter whose base
    value is 0 or no number has no line."""
    if len(cases) < 2:
        return []
    base = cases[0]
    base_npc = optimum_npc(base)
    lines = []
    for k, key in enumerate(parameters):
        reference = parameter_value(base.parameters[k], key)
        if reference is None or reference == 0 or base_npc is None:
            continue
        points = [(0.0, base_npc, base.name)]
        for case in cases[1:]:
            others = [j for j in range(len(parameters)) if j != k]
            if case.parameters[k] == base.parameters[k] or any(case.parameters[j] != base.parameters[j]
                                                               for j in others):
                continue
            value, npc = parameter_value(case.parameters[k], key), optimum_npc(case)
            if value is not None and npc is not None:
                points.append((100.0 * (value / reference - 1.0), npc, case.name))
        if len(points) > 1:
            lines.append((key, sorted(points)))
    return lines


def optimum_npc(case):
    """The NPC of a case's cheapest configuration that meets the limits, or None."""
    run = case.sizing.optimum
    return float(case.sizing.prices.npc[run]) if run is not None else None
