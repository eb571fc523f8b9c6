"""A study directory: its record, its costs and its tables, each table read
when a section first uses it; the sweep's grid of panel and bank counts; the
sizes of one panel and one bank for axes in kWp and kWh. No drawing here."""

import functools
import hashlib
import os
import tomllib
from dataclasses import dataclass

import numpy as np

from . import program, sizing
from .tables import (InputError, kRecordName, load_last_year, load_mine, load_reductions, load_record, load_small,
                     load_summary, load_summary_csv, read_toml, rows_before)

__all__ = ["kRecordName", "read_toml", "site_defaults", "load_record", "costs_of", "read_site_costs", "flatten",
           "toml_text", "changed_site_values", "sha256_of", "Site", "Sweep", "Study", "site_of",
           "unfinished_outcome"]

kDefaultsName = "the defaults of the site file (sitesim --print-site)"


def site_defaults():
    """The complete default site file, as the program prints it."""
    try:
        return program.site_defaults()
    except program.ProgramError as e:
        raise InputError(str(e)) from None


def costs_of(tables, name, override=None):
    """The [costs] of a site file or study record over the defaults, and over
    them the keys of `override` (the [costs] table of --site), if any: an
    override changes only the keys it gives."""
    try:
        base = sizing.read_costs(tables.get("costs", {}), site_defaults()["costs"])
    except (sizing.CostError, program.ProgramError) as e:
        raise InputError(f"{name}: {e}") from None
    if override is None:
        return base
    try:
        return sizing.read_costs(override, vars(base))
    except sizing.CostError as e:
        raise InputError(f"--site: {e}") from None


def read_site_costs(path):
    """The [costs] table of the site file given with --site, checked: the keys
    it gives override a study's own costs."""
    try:
        table = read_toml(path).get("costs", {})
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from None
    if not isinstance(table, dict):
        raise InputError(f"{path}: costs is not a table")
    costs_of({"costs": table}, path)
    return table


def flatten(table, prefix=""):
    """{"site.battery.efficiency": 0.85, ...} from nested tables."""
    out = {}
    for key, value in table.items():
        if isinstance(value, dict):
            out.update(flatten(value, f"{prefix}{key}."))
        else:
            out[f"{prefix}{key}"] = value
    return out


def toml_text(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, list):
        return "[" + ", ".join(toml_text(v) for v in value) + "]"
    return repr(value)


def changed_site_values(record):
    """(key, value, default) of every [site.*] value of the record that is
    not the default's; the default is None for a key the defaults lack."""
    base = flatten(site_defaults()["site"], "site.")
    return [(key, value, base.get(key)) for key, value in flatten(record["site"], "site.").items()
            if key not in base or base[key] != value]


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()




@dataclass(frozen=True)
class Site:
    """Sizes of one PV panel and one battery bank, for axes in kWp and kWh."""
    panel_kwp: float | None  # None when summary.csv gives no peak power
    panel_source: str = ""   # where panel_kwp comes from, or why it is unknown
    bank_nominal_wh: float = 2400.0
    bank_usable_share: float = 0.70

    @property
    def bank_usable_kwh(self):
        return self.bank_nominal_wh * self.bank_usable_share / 1000.0


class Sweep:
    """Runs on the grid of panel and bank counts: those of output_result.txt,
    or the configurations that several studies have in common."""

    def __init__(self, panel_of_run, bank_of_run):
        self.panel_of_run = np.asarray(panel_of_run).astype(int)
        self.bank_of_run = np.asarray(bank_of_run).astype(int)
        self.panels = sorted(set(self.panel_of_run.tolist()))
        self.banks = sorted(set(self.bank_of_run.tolist()))

    @classmethod
    def of_summary(cls, table):
        return cls(table.numbers("num_PV"), table.numbers("BatteryBank"))

    def grid(self, values):
        """values per run as an array [panel index, bank index], NaN where no run."""
        out = np.full((len(self.panels), len(self.banks)), np.nan)
        for p, b, v in zip(self.panel_of_run, self.bank_of_run, values):
            out[self.panels.index(p), self.banks.index(b)] = v
        return out

    def along_lines(self, run):
        """The x of a run on lines over the bank counts (over the panel counts
        when there is a single bank count)."""
        return self.panel_of_run[run] if len(self.banks) == 1 else self.bank_of_run[run]

    @property
    def trace_run(self):
        return int(self.panel_of_run[-1]), int(self.bank_of_run[-1])


class Study:
    """The tables of a study directory, each loaded when first used. A table
    whose file is missing or malformed is None; the report has a line about
    it. The costs are the record's (else the site file's defaults), with the
    keys of `site_costs` (the [costs] of --site) over them."""

    def __init__(self, report, site_costs=None, site_costs_name=None):
        self.dir = report.dir
        self.label = report.label
        self.page = report
        self.summary = report.load("output_result.txt", load_summary)
        self.sweep = Sweep.of_summary(self.summary) if self.summary is not None else None
        self.record = report.load(kRecordName, load_record, "the header shows no seed, answers or inputs")
        self.summary_csv = report.load("summary.csv", load_summary_csv, "no sizing table")
        if self.summary_csv is not None and self.summary is not None and not (
                np.array_equal(self.summary_csv.numbers("panels"), self.sweep.panel_of_run)
                and np.array_equal(self.summary_csv.numbers("banks"), self.sweep.bank_of_run)):
            report.problem(f"summary.csv: its {len(self.summary_csv)} runs are not the {len(self.summary)} of "
                           "output_result.txt: no sizing table")
            self.summary_csv = None
        self.costs, self.costs_source = self._costs(report, site_costs, site_costs_name)
        self.site = site_of(self.summary_csv, self.record or site_defaults())
        self.sizing = None  # set by the caller, who knows the limits
        self.base_case = None  # the grid-only site's sizing row, when there is one

    @functools.cached_property
    def small(self):
        return self.page.load("result_check_small.txt", load_small)

    @functools.cached_property
    def mine(self):
        return self.page.load("my_result_check.txt", load_mine)

    # The appended files: only the rows of this study, after those its record counts before it.
    def _appended(self, name, loader, **options):
        return self.page.load(name, functools.partial(loader, skip=rows_before(self.record, name), **options))

    @functools.cached_property
    def reductions(self):
        return self._appended("elconsumption_amountreduction.txt", load_reductions)

    @functools.cached_property
    def price(self):
        return self._appended("energyprice.txt", load_last_year)

    @functools.cached_property
    def price_nohouse(self):
        return self._appended("energyprice_nohouse.txt", load_last_year)

    @functools.cached_property
    def evs(self):
        return self.page.load("evs_energy_consumption.txt", functools.partial(load_last_year, allow_empty=True))

    @property
    def tariff_per_mwh(self):
        """The site's tariff of the energy drawn from the SG."""
        price = (self.record or site_defaults())["site"].get("price", {})
        return price.get("tariff_per_mwh", site_defaults()["site"]["price"]["tariff_per_mwh"])

    def _costs(self, report, site_costs, site_costs_name):
        over = f", with the keys of {site_costs_name} (--site) over them" if site_costs is not None else ""
        if self.record is not None:
            try:
                return costs_of(self.record, kRecordName, site_costs), f"the study record ({kRecordName}){over}"
            except InputError as e:
                report.problem(f"{e}: the costs are the site file's defaults", failed=True)
        costs = costs_of(site_defaults(), kDefaultsName, site_costs)
        if site_costs is None:
            return costs, f"{kDefaultsName}, placeholders and not data (give your own with --site FILE)"
        return costs, f"{kDefaultsName}{over}"


def unfinished_outcome(directory):
    """The outcome of the study in `directory` when its record says it did
    not complete ("failed", "interrupted"); None when it did, or without a
    readable record."""
    try:
        with open(os.path.join(directory, kRecordName), "rb") as f:
            outcome = tomllib.load(f).get("record", {}).get("outcome", "complete")
    except (OSError, UnicodeError, tomllib.TOMLDecodeError, AttributeError):
        return None
    return None if outcome == "complete" else str(outcome)


def site_of(summary_csv, tables):
    """The sizes of one panel and one bank: the peak power of a panel from
    summary.csv (pv_peak_kwp ÷ panels), the bank from the [site.battery] of
    `tables` (a record, or the defaults)."""
    defaults = site_defaults()["site"]["battery"]
    battery = tables["site"].get("battery", {})
    bank = {"bank_nominal_wh": float(battery.get("bank_capacity_wh", defaults["bank_capacity_wh"])),
            "bank_usable_share": float(battery.get("depth_of_discharge", defaults["depth_of_discharge"]))}
    if summary_csv is None:
        return Site(None, "peak power unknown (no summary.csv): counts only", **bank)
    kwp, panels = summary_csv.numbers("pv_peak_kwp"), summary_csv.numbers("panels")
    known = np.isfinite(kwp) & (panels > 0)
    if not known.any():
        return Site(None, "peak power unknown (summary.csv gives no pv_peak_kwp: no DC System Size in the PV "
                          "file and no costs.panel_peak_kw): counts only", **bank)
    return Site(float(kwp[known][0] / panels[known][0]), "pv_peak_kwp of summary.csv", **bank)
