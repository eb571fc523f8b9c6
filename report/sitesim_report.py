"""Builds an HTML report with figures from the output files of a sitesim study,
prices its configurations, compares studies, and compares the cases of a batch.

Usage: sitesim-report DIR [--grid-max KWH] [--renewable-min FRACTION] [--site FILE] [--out DIR]
       sitesim-report DIR1 DIR2 [DIR3 ...] [same options]
       sitesim-report --cases BATCH_DIR [--panels all|best|COUNT] [same options]

With one DIR: reads the outputs in DIR and writes DIR/report/index.html (or
OUT/index.html) with every figure beside it as PNG and SVG, and the sizing
table as sizing.csv. With several: a page that compares them, in
DIR1/report/compare/ (or OUT). With --cases: a page that compares the cases
of a sitesim-batch directory, in BATCH_DIR/report/ (or OUT). The figures are
drawn at the width of one column of a two-column paper (8.6 cm), with text of
7 to 9 pt at that size.
A figure whose input file is missing is left out with a line saying so, and a
figure with nothing to show is replaced by a short note; a malformed file is
reported with its name and line on standard error, its figures are left out,
and the exit status is 1.

Columns of a file with a header line are found by their names in it; the
files without one have their column names here, in one place each.
"""

import argparse
import csv
import functools
import hashlib
import html
import math
import os
import sys
import tomllib
from dataclasses import dataclass

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.collections import QuadMesh  # noqa: E402
from matplotlib.colors import LogNorm, Normalize  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from matplotlib.ticker import FuncFormatter, LogLocator, MaxNLocator, NullFormatter  # noqa: E402

import sizing  # noqa: E402

kSlots = 17520
kDays = 365

# Figure widths in inches: one column of a two-column paper, and the print
# resolution of the PNGs. The page shows a figure at kPixelsPerInch CSS pixels
# per inch of its print size.
kColumnWidth = 3.4
kPrintDpi = 300
kPixelsPerInch = 160

kPaperStyle = {
    "font.size": 8,
    "axes.titlesize": 9,
    "axes.labelsize": 8,
    "xtick.labelsize": 7,
    "ytick.labelsize": 7,
    "legend.fontsize": 7,
    "legend.title_fontsize": 7,
    "figure.titlesize": 9,
    "axes.linewidth": 0.6,
    "axes.titlepad": 4,
    "lines.linewidth": 1.0,
    "lines.markersize": 3,
    "xtick.major.width": 0.6,
    "ytick.major.width": 0.6,
    "xtick.major.size": 2.5,
    "ytick.major.size": 2.5,
    "grid.linewidth": 0.4,
    "grid.alpha": 0.5,
    "legend.frameon": False,
    "legend.handlelength": 1.6,
    "legend.columnspacing": 1.0,
    "savefig.dpi": kPrintDpi,
    # Text stays text in the SVGs, so that a figure can be edited for a paper.
    "svg.fonttype": "none",
    "svg.hashsalt": "sitesim-report",
}

kPv = "#e8a600"
kWaste = "#27ae60"
kConsumption = "#333333"
kGrid = "#c0392b"
kBattery = "#2471a3"
kUp = "#2ecc71"
kDown = "#e74c3c"


class InputError(Exception):
    """A malformed input file: the message names the file and the line."""


# --- tables --------------------------------------------------------------------

class Table:
    """The rows of a tab- or comma-separated file, with its columns looked up
    by name.

    `lines[k]` is the line number of `rows[k]` in the file, and `header_line`
    the number of the header line the names come from (0 for a file without
    one), so that every message can name the line it is about. In a table
    with `blanks`, an empty field is a number that is undefined (NaN)."""

    def __init__(self, name, names, rows, lines, header_line, blanks=False):
        self.name = name
        self.names = names
        self.rows = rows
        self.lines = lines
        self.header_line = header_line
        self.blanks = blanks
        self._numbers = {}

    def __len__(self):
        return len(self.rows)

    def index(self, column):
        hits = [i for i, name in enumerate(self.names) if name == column]
        where = f"{self.name} line {self.header_line}" if self.header_line else self.name
        if not hits:
            raise InputError(f"{where}: no column {column!r} in the header")
        if len(hits) > 1:
            raise InputError(f"{where}: column {column!r} appears {len(hits)} times in the header")
        return hits[0]

    def numbers(self, column):
        """The column as floats; a field that is not a number is an InputError."""
        if column not in self._numbers:
            i = self.index(column)
            values = np.empty(len(self.rows))
            for k, row in enumerate(self.rows):
                if self.blanks and row[i] == "":
                    values[k] = np.nan
                    continue
                try:
                    values[k] = float(row[i])
                except ValueError:
                    raise InputError(f"{self.name} line {self.lines[k]}: field {i + 1} ({column}) "
                                     f"is not a number: {row[i]!r}") from None
            self._numbers[column] = values
        return self._numbers[column]

    def texts(self, column):
        i = self.index(column)
        return np.array([row[i] for row in self.rows])

    def tail(self, count):
        """The table of the last `count` rows."""
        return Table(self.name, self.names, self.rows[-count:], self.lines[-count:], self.header_line, self.blanks)

    def require(self, numeric=(), text=()):
        """Checks now that the columns exist and the numeric ones hold numbers,
        so that a malformed file is found while it is loaded."""
        for column in numeric:
            self.numbers(column)
        for column in text:
            self.index(column)
        return self


def read_lines(path, skip=0):
    """The non-empty lines of a file as (line number, fields) pairs, but the
    first `skip` lines."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, start=1):
            line = line.rstrip("\n")
            if line and number > skip:
                out.append((number, line.split("\t")))
    return out


def make_table(name, names, numbered, header_line, blanks=False):
    for number, fields in numbered:
        if len(fields) != len(names):
            raise InputError(f"{name} line {number}: {len(fields)} fields, expected {len(names)}")
    return Table(name, names, [f for _, f in numbered], [n for n, _ in numbered], header_line, blanks)


def read_headed(path, skip=0):
    """A file whose first line names its columns. A file that every program
    run appends to repeats that line before each run's rows: the rows after
    the last copy of it are the latest run's."""
    name = os.path.basename(path)
    numbered = read_lines(path, skip)
    if not numbered:
        raise InputError(f"{name}: empty, expected a header line")
    header_line, names = numbered[0]
    start = 1
    for k in range(1, len(numbered)):
        if numbered[k][1] == names:
            header_line, start = numbered[k][0], k + 1
    return make_table(name, names, numbered[start:], header_line)


def read_plain(path, names, skip=0):
    """A file without a header line; `names` are its columns."""
    return make_table(os.path.basename(path), names, read_lines(path, skip), 0)


def read_csv(path):
    """A comma-separated file whose first line names its columns; an empty
    field is an undefined number."""
    name = os.path.basename(path)
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        reader = csv.reader(f)
        numbered = [(reader.line_num, row) for row in reader if row]
    if not numbered:
        raise InputError(f"{name}: empty, expected a header line")
    header_line, names = numbered[0]
    return make_table(name, names, numbered[1:], header_line, blanks=True)


def one_year(table):
    if len(table) != kSlots:
        raise InputError(f"{table.name}: {len(table)} rows, expected {kSlots}")
    return table


def last_year(table):
    """The rows of the last run in a file that every run appends to."""
    if len(table) < kSlots:
        raise InputError(f"{table.name}: {len(table)} rows, expected at least {kSlots} (one year)")
    return table.tail(kSlots)


# Columns of the files without a header line.
kMineColumns = ["day", "hh", "pre_battcharge", "post_battcharge", "current_cons", "energ_grid",
                "re_waste", "re_waste_total", "ev_energy"]
kEvColumns = ["day", "ev_energy"]
kPriceColumns = ["price"]

kSgAnswers = [("ack_UP", "nack_UP", "UP"), ("ack_DOWN", "nack_DOWN", "DOWN")]
kSgScores = [("Reward_ackUP", "ack UP reward"), ("Penalty_nackUP", "nack UP penalty"),
             ("reward_ackDOWN", "ack DOWN reward"), ("penalty_nackDOWN", "nack DOWN penalty")]
kClasses = [f"class{k}_reduction" for k in range(1, 5)] + ["class5_reduction(Wh)"]


def load_summary(path):
    table = read_headed(path)
    if not len(table):
        raise InputError(f"{table.name}: no runs (only the header line)")
    numeric = ["num_PV", "BatteryBank", "TotEnergyfromSG", "TotEnergyextra", "#Battcycles"]
    numeric += [c for answer in kSgAnswers for c in answer[:2]] + [c for c, _ in kSgScores]
    return table.require(numeric, ["RoD", "WiFi"])


# The summary.csv columns the report reads beside those of the prices.
kSizingColumns = sizing.kPriceColumns + ["renewable_fraction", "pv_peak_kwp", "battery_usable_kwh"]


def load_summary_csv(path):
    table = read_csv(path)
    if not len(table):
        raise InputError(f"{table.name}: no runs (only the header line)")
    return table.require(kSizingColumns, ["case"])


def load_small(path):
    table = one_year(read_headed(path))
    return table.require(["FE", "consafterwifi", "RE_prod", "energ_grid"], ["SGmessage"])


def load_mine(path):
    return one_year(read_plain(path, kMineColumns)).require(kMineColumns)


def load_reductions(path, skip=0):
    return one_year(read_headed(path, skip)).require(kClasses)


def load_price(path, skip=0):
    return last_year(read_plain(path, kPriceColumns, skip)).require(kPriceColumns)


def rows_before(record, name):
    """The lines the appended file `name` held before the study, as its
    record says ([record.rows_before]); 0 without a record or a count. The
    study's own rows come after them."""
    counts = (record or {}).get("record", {}).get("rows_before", {})
    count = counts.get(name, 0) if isinstance(counts, dict) else 0
    return count if isinstance(count, int) and not isinstance(count, bool) and count > 0 else 0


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


def load_evs(path):
    """The EV energy of the last run; an empty table when the study had no EVs."""
    table = read_plain(path, kEvColumns)
    if len(table):
        table = last_year(table)
    return table.require(kEvColumns)


def read_panel_kwp(path):
    """The peak power of one panel (the whole system of the PV file) in kW:
    its "DC System Size (kW)" in the preamble, or None when there is none."""
    with open(path, encoding="utf-8", errors="replace") as f:
        for _ in range(40):
            line = f.readline()
            if not line:
                break
            fields = next(csv.reader([line]), [])
            if len(fields) >= 2 and fields[0].strip().rstrip(":").strip() == "DC System Size (kW)":
                try:
                    kw = float(fields[1])
                except ValueError:
                    return None
                return kw if kw > 0 else None
    return None


# --- the study record and the costs -------------------------------------------

kRecordName = "sitesim-study.toml"
# A copy of the complete default site file (`sitesim --print-site`); the tests
# check the two against each other when the binary has that option.
kSiteDefaults = os.path.join(os.path.dirname(os.path.abspath(__file__)), "site_defaults.toml")


def read_toml(path):
    name = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except tomllib.TOMLDecodeError as e:  # its text gives the line and column
        raise InputError(f"{name}: {e}") from None
    except UnicodeError as e:
        raise InputError(f"{name}: not UTF-8 ({e})") from None


@functools.cache
def site_defaults():
    return read_toml(kSiteDefaults)


def load_record(path):
    """The study record as its tables; a section it lacks, or a battery size
    the axes cannot use, is an InputError."""
    name = os.path.basename(path)
    tables = read_toml(path)
    for section in ("study", "inputs", "site", "costs", "record"):
        if not isinstance(tables.get(section), dict):
            raise InputError(f"{name}: no [{section}] section")
    battery = tables["site"].get("battery", {})
    for key in ("bank_capacity_wh", "depth_of_discharge"):
        value = battery.get(key, 1)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
            raise InputError(f"{name}: site.battery.{key}: {value!r} is not a positive number")
    return tables


def costs_of(tables, name):
    """The [costs] of a site file or study record over the defaults."""
    try:
        return sizing.read_costs(tables.get("costs", {}), site_defaults()["costs"])
    except sizing.CostError as e:
        raise InputError(f"{name}: {e}") from None


def read_site_costs(path):
    """The [costs] of the site file given with --site."""
    try:
        return costs_of(read_toml(path), path)
    except OSError as e:
        raise InputError(f"{path}: {e.strerror}") from None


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


# --- the study -----------------------------------------------------------------

@dataclass(frozen=True)
class Site:
    """Sizes of one PV panel and one battery bank, for axes in kWp and kWh."""
    panel_kwp: float | None  # None when neither the costs nor the PV file give it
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
    """Every table of a study directory, loaded once. A table whose file is
    missing or malformed is None; the report has a line about it. The costs
    are `site_costs` (from --site) when given, else the record's, else the
    defaults of the site file."""

    def __init__(self, report, site_costs=None, site_costs_name=None):
        self.dir = report.dir
        self.label = report.label
        self.summary = report.load("output_result.txt", load_summary)
        self.sweep = Sweep.of_summary(self.summary) if self.summary is not None else None
        self.small = report.load("result_check_small.txt", load_small)
        self.mine = report.load("my_result_check.txt", load_mine)
        self.record = report.load(kRecordName, load_record, "the header shows no seed, answers or inputs")
        # The appended files: only the rows of this study.
        self.reductions = report.load("elconsumption_amountreduction.txt", functools.partial(
            load_reductions, skip=rows_before(self.record, "elconsumption_amountreduction.txt")))
        self.price = report.load("energyprice.txt", functools.partial(
            load_price, skip=rows_before(self.record, "energyprice.txt")))
        self.price_nohouse = report.load("energyprice_nohouse.txt", functools.partial(
            load_price, skip=rows_before(self.record, "energyprice_nohouse.txt")))
        self.evs = report.load("evs_energy_consumption.txt", load_evs)
        self.summary_csv = report.load("summary.csv", load_summary_csv, "no sizing table")
        if self.summary_csv is not None and self.summary is not None and not (
                np.array_equal(self.summary_csv.numbers("panels"), self.sweep.panel_of_run)
                and np.array_equal(self.summary_csv.numbers("banks"), self.sweep.bank_of_run)):
            report.problem(f"summary.csv: its {len(self.summary_csv)} runs are not the {len(self.summary)} of "
                           "output_result.txt: no sizing table")
            self.summary_csv = None
        self.costs, self.costs_source = self._costs(report, site_costs, site_costs_name)
        self.site = self._site()
        self.sizing = None  # set by the caller, who knows the limits

    def _costs(self, report, site_costs, site_costs_name):
        if site_costs is not None:
            return site_costs, f"{site_costs_name} (--site)"
        if self.record is not None:
            try:
                return costs_of(self.record, kRecordName), f"the study record ({kRecordName})"
            except InputError as e:
                report.problem(f"{e}: the costs are the site file's defaults", failed=True)
        return costs_of(site_defaults(), kSiteDefaults), \
            "the defaults of the site file, placeholders and not data (give your own with --site FILE)"

    @property
    def pv_path(self):
        name = self.record["inputs"].get("pv_hourly") if self.record is not None else None
        return os.path.join(self.dir, name if isinstance(name, str) else "pv_watts_file.csv")

    def _site(self):
        battery = (self.record or site_defaults())["site"].get("battery", {})
        defaults = site_defaults()["site"]["battery"]
        bank = {"bank_nominal_wh": float(battery.get("bank_capacity_wh", defaults["bank_capacity_wh"])),
                "bank_usable_share": float(battery.get("depth_of_discharge", defaults["depth_of_discharge"]))}
        if self.costs.panel_peak_kw > 0:
            return Site(self.costs.panel_peak_kw, "costs.panel_peak_kw", **bank)
        pv, name = self.pv_path, os.path.basename(self.pv_path)
        if not os.path.exists(pv):
            return Site(None, f"peak power unknown ({name} is missing): counts only", **bank)
        kwp = read_panel_kwp(pv)
        if kwp is None:
            return Site(None, f"peak power unknown (no DC System Size in {name}): counts only", **bank)
        return Site(kwp, f"DC System Size of {name}", **bank)


# --- output --------------------------------------------------------------------

def new_figure(height, rows=1, **kwargs):
    return plt.subplots(rows, 1, figsize=(kColumnWidth, height), layout="constrained", **kwargs)


def data_axes(fig):
    """The axes of a figure that show data: not colour bars (secondary axes
    are children of their axes and not listed in fig.axes)."""
    return [ax for ax in fig.axes if ax.get_label() != "<colorbar>"]


def drawn_points(ax):
    """How many data points, cells, bars or bands an axes shows."""
    count = 0
    for line in ax.lines:
        xy = line.get_xydata()
        count += int(np.isfinite(xy).all(axis=1).sum()) if len(xy) else 0
    for collection in ax.collections:
        if isinstance(collection, QuadMesh):
            count += int(np.ma.count(collection.get_array()))
        else:
            count += len(collection.get_paths())
    count += sum(1 for p in ax.patches if isinstance(p, Rectangle) and p.get_height() != 0)
    return count


class Report:
    """One page: its input files are read from `study_dir`, the page and its
    figures are written to `out`."""

    def __init__(self, study_dir, out, label=None):
        self.dir = study_dir
        self.out = out
        self.label = label  # names the study in every problem line of a comparison
        self.sections = []  # (title, [html pieces])
        self.problems = []  # lines about missing or malformed files
        self.failed = False
        self.figure_count = 0

    # --- inputs -------------------------------------------------------------

    def problem(self, text, failed=True):
        """A line in the page's list of what is not shown; a failure is also
        said on standard error and sets the exit status."""
        if self.label:
            text = f"{self.label}: {text}"
        if failed:
            print(f"sitesim-report: {text}", file=sys.stderr)
            self.failed = True
        self.problems.append(text if text.endswith(".") else text + ".")

    def load(self, name, loader, left_out="its figures are left out"):
        path = os.path.join(self.dir, name)
        if not os.path.exists(path):
            self.problem(f"{name} is missing: {left_out}", failed=False)
            return None
        try:
            return loader(path)
        except InputError as e:
            self.problem(f"{e}: {left_out}")
        except (OSError, UnicodeError) as e:
            self.problem(f"{name} cannot be read ({e}): {left_out}")
        return None

    # --- output -------------------------------------------------------------

    def section(self, title):
        pieces = []
        self.sections.append((title, pieces))
        return pieces

    def note(self, section, stem, text):
        """A short note in place of the figure `stem`, which has nothing to show."""
        section.append(f'<p class="note" data-note="{stem}">{html.escape(text)}</p>')

    def figure(self, section, fig, stem, caption):
        drawn = [drawn_points(ax) for ax in data_axes(fig)]
        if not drawn or min(drawn) == 0:
            plt.close(fig)
            self.note(section, stem, f"Nothing to show: {caption}")
            return
        self.figure_count += 1
        # The layout is worked out once, at print resolution, for both files.
        fig.set_dpi(kPrintDpi)
        fig.canvas.draw()
        fig.set_layout_engine("none")
        for ext in ("png", "svg"):
            fig.savefig(os.path.join(self.out, f"{stem}.{ext}"), metadata={"Date": None} if ext == "svg" else None)
        width = round(fig.get_size_inches()[0] * kPixelsPerInch)
        plt.close(fig)
        section.append(
            f'<figure data-drawn="{" ".join(map(str, drawn))}">'
            f'<img src="{stem}.png" alt="{html.escape(caption)}" style="width:{width}px">'
            f'<figcaption>{html.escape(caption)} '
            f'(<a href="{stem}.svg">SVG</a>)</figcaption></figure>'
        )

    def write_page(self, title, header):
        """The page: its title, the header table (HTML) and the sections."""
        parts = [
            "<!DOCTYPE html>",
            '<html lang="en"><head><meta charset="utf-8">',
            f"<title>{html.escape(title)}</title>",
            "<style>body{font-family:sans-serif;max-width:1100px;margin:2em auto;padding:0 1em;color:#222}"
            "figure{margin:1.5em 0;max-width:100%}img{max-width:100%;border:1px solid #ddd}"
            "figcaption{font-size:.9em;color:#444;margin-top:.3em;max-width:45em}"
            ".problems{background:#fff4e5;border-left:4px solid #f0a000;padding:.5em 1em}"
            ".note{color:#555;font-style:italic;max-width:45em}"
            "table{border-collapse:collapse}td,th{padding:.1em .8em;vertical-align:top}"
            "th{text-align:left;border-bottom:1px solid #999}td.n{text-align:right}"
            "tr.optimum td{background:#fde8f3;font-weight:bold}tr.differs td{background:#eef4fb}"
            ".wide{overflow-x:auto}</style>",
            "</head><body>",
            f"<h1>{html.escape(title)}</h1>",
            header,
        ]
        if self.problems:
            parts.append('<div class="problems"><p>Not shown:</p><ul>'
                         + "".join(f"<li>{html.escape(p)}</li>" for p in self.problems)
                         + "</ul></div>")
        for title, pieces in self.sections:
            if pieces:
                parts.append(f"<h2>{html.escape(title)}</h2>")
                parts.extend(pieces)
        # Marks the page when every image has loaded, for automated checks.
        parts.append(
            "<script>window.addEventListener('load',function(){var i=Array.prototype.slice.call("
            "document.images),b=i.filter(function(x){return !x.complete||x.naturalWidth===0;});"
            "document.body.setAttribute('data-image-check',b.length?'failed '+b.map(function(x)"
            "{return x.getAttribute('src');}).join(' '):'ok '+i.length);});</script>"
        )
        parts.append("</body></html>")
        with open(os.path.join(self.out, "index.html"), "w", encoding="utf-8") as f:
            f.write("\n".join(parts) + "\n")


def html_table(head, rows, classes=None, numeric=()):
    """A table of texts (escaped here): `head` the column titles, `rows` lists
    of texts, `classes` a class per row (or None), `numeric` the indices of
    right-aligned columns. A text that is a list is one line per element."""
    def cell(text, tag, k):
        lines = text if isinstance(text, list) else [text]
        attr = ' class="n"' if k in numeric and tag == "td" else ""
        return f"<{tag}{attr}>" + "<br>".join(html.escape(t) for t in lines) + f"</{tag}>"
    out = ["<table>"]
    if head:
        out.append("<tr>" + "".join(cell(h, "th", k) for k, h in enumerate(head)) + "</tr>")
    for r, row in enumerate(rows):
        kind = classes[r] if classes and classes[r] else None
        out.append((f'<tr class="{kind}">' if kind else "<tr>")
                   + "".join(cell(t, "td", k) for k, t in enumerate(row)) + "</tr>")
    out.append("</table>")
    return "".join(out)


# --- axes in counts, kWp and kWh -----------------------------------------------

def count_ticks(axis):
    axis.set_major_locator(MaxNLocator(integer=True, steps=[1, 2, 5, 10]))


def size_ticks(axis):
    """Round kWh or kWp on an axis beside a count."""
    axis.set_major_locator(MaxNLocator(6, steps=[1, 2, 5, 10]))


def bank_axis(ax, site, top=None):
    """Labels the x axis of ax in battery banks and gives the usable capacity
    in kWh on the top of `top` (ax itself unless given)."""
    ax.set_xlabel("battery banks")
    count_ticks(ax.xaxis)
    k = site.bank_usable_kwh
    secondary = (top or ax).secondary_xaxis("top", functions=(lambda b: b * k, lambda e: e / k))
    secondary.set_xlabel("usable capacity (kWh)")
    size_ticks(secondary.xaxis)


def panel_axis(ax, site, x=True, top=None):
    """Labels an axis of ax in PV panels and, when the PV file gives it, the
    peak power in kWp on the opposite side (of `top` for an x axis)."""
    axis = ax.xaxis if x else ax.yaxis
    axis.set_label_text("PV panels")
    count_ticks(axis)
    if site.panel_kwp is None:
        return
    k = site.panel_kwp
    functions = (lambda p: p * k, lambda w: w / k)
    if x:
        secondary = (top or ax).secondary_xaxis("top", functions=functions)
        secondary.set_xlabel("peak power (kWp)")
        size_ticks(secondary.xaxis)
    else:
        secondary = ax.secondary_yaxis("right", functions=functions)
        secondary.set_ylabel("peak power (kWp)")
        size_ticks(secondary.yaxis)


def panels_text(count, site):
    unit = "panel" if count == 1 else "panels"
    return f"{count} {unit}" + (f" ({count * site.panel_kwp:g} kWp)" if site.panel_kwp else "")


def banks_text(count, site):
    if count == 0:
        return "no battery"
    unit = "bank" if count == 1 else "banks"
    return f"{count} {unit} ({count * site.bank_usable_kwh:.4g} kWh usable)"


def day_axis(ax):
    ax.set_xlabel("day of the year")
    ax.set_xlim(1, kDays)
    ax.grid(True)


def per_day(values, how=np.sum):
    return how(values.reshape(kDays, 48), axis=1)


def value_text(value):
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"


def energy_unit(kwh):
    """kWh, or MWh once the values reach 10 000 kWh: (kWh in one unit, its name)."""
    return (1000.0, "MWh") if np.nanmax(np.abs(kwh)) >= 10000 else (1.0, "kWh")


def only_run_text(sweep, site):
    return f"the only run, with {panels_text(sweep.panels[0], site)} and {banks_text(sweep.banks[0], site)}"


# --- the sweep -----------------------------------------------------------------

def colour_scale(values):
    """A logarithmic scale for values over a wide positive range; otherwise a
    linear one, capped when the top tenth of the cells would take most of it."""
    lo, hi = float(np.nanmin(values)), float(np.nanmax(values))
    if lo > 0 and hi / lo >= 5:
        return LogNorm(lo, hi), "logarithmic", None
    cap = float(np.nanpercentile(values, 90))
    if hi - cap > cap - lo > 0:
        return Normalize(lo, cap), "linear", cap
    return Normalize(lo, hi), "linear", None


def contour_levels(norm):
    lo, hi = norm.vmin, norm.vmax
    locator = LogLocator(subs=(1, 2, 5)) if isinstance(norm, LogNorm) else MaxNLocator(5)
    return [v for v in locator.tick_values(lo, hi) if lo < v < hi]


def text_colour(rgba):
    return "white" if 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2] < 0.5 else "black"


def label_cells(fig, ax, sweep, grid, cmap, norm):
    """Writes each cell's value in it at 7 pt when every value fits its cell;
    otherwise none, and the contour lines carry the values."""
    # One number of decimals for the whole map: three significant digits of its largest value.
    decimals = max(0, 2 - int(np.floor(np.log10(np.nanmax(np.abs(grid))))))
    labels = [[f"{v:.{decimals}f}" if np.isfinite(v) else "" for v in row] for row in grid]
    fig.canvas.draw()
    box = ax.get_window_extent()
    cell_w = box.width / fig.dpi * 72 / len(sweep.banks)
    cell_h = box.height / fig.dpi * 72 / len(sweep.panels)
    longest = max(len(t) for row in labels for t in row)
    if longest * 0.64 * 7 > 0.9 * cell_w or 7 > 0.8 * cell_h:  # a digit is 0.64 em wide
        return False
    for i, p in enumerate(sweep.panels):
        for j, b in enumerate(sweep.banks):
            if labels[i][j]:
                ax.text(b, p, labels[i][j], ha="center", va="center", fontsize=7,
                        color=text_colour(cmap(norm(grid[i, j]))), gid=f"cell-{p}-{b}")
    return True


# Marks of the sizing on the sweep figures: the cheapest configuration that
# meets the limits, and the limits' lines.
kMark = "#ff00cc"
kLimitColour = "#e31a1c"


@dataclass(frozen=True)
class Limit:
    """A limit of the sizing on a value of every run."""
    key: str            # "grid" or "renewable"; the SVG group of its line is limit-<key>
    values: np.ndarray  # per run
    level: float
    at_most: bool
    words: str          # "the grid-energy limit of 300 kWh/year"
    style: str
    style_words: str

    def met(self):
        values = np.nan_to_num(self.values, nan=np.inf if self.at_most else -np.inf)
        return values <= self.level if self.at_most else values >= self.level


@dataclass(frozen=True)
class Marks:
    """What the sweep figures mark: `run` is ringed (outlined on a heat map)
    unless None; `limits` are drawn as lines of equal value on heat maps."""
    run: int | None = None
    run_words: str = ""
    limits: tuple = ()

    def ring(self, ax, sweep, values):
        """Rings the run on lines over the bank (or panel) counts of `values`."""
        if self.run is not None and np.isfinite(values[self.run]):
            ax.plot([sweep.along_lines(self.run)], [values[self.run]], linestyle="none", marker="o",
                    markersize=7, markerfacecolor="none", markeredgecolor=kMark, markeredgewidth=1.2,
                    zorder=5, gid=f"optimum-{ax.figure.axes.index(ax)}")

    def outline(self, ax, sweep):
        if self.run is not None:
            p, b = sweep.panel_of_run[self.run], sweep.bank_of_run[self.run]
            ax.add_patch(Rectangle((b - 0.5, p - 0.5), 1, 1, fill=False, edgecolor=kMark, linewidth=1.4,
                                   zorder=4, gid="optimum"))

    def caption(self, how):
        return f"; {how} in magenta: {self.run_words}" if self.run is not None else ""


def draw_limits(ax, sweep, limits):
    """Each limit as its line of equal value on a heat map; words for the caption."""
    words = []
    b = np.array(sweep.banks, dtype=float)
    p = np.array(sweep.panels, dtype=float)
    for limit in limits:
        grid = sweep.grid(limit.values)
        met = limit.met()
        if met.all() or not met.any():
            words.append(f"{'every' if met.all() else 'no'} run meets {limit.words}, which has no line")
            continue
        lines = ax.contour(b, p, np.ma.masked_invalid(grid), levels=[limit.level], colors=kLimitColour,
                           linestyles=limit.style, linewidths=1.1)
        for collection in lines.collections:
            collection.set_gid(f"limit-{limit.key}")
        words.append(f"{limit.style_words} red line: {limit.words}")
    return words


def heat_map(fig, ax, sweep, site, grid, unit, marks=Marks(), diverging=False):
    """A panels x banks heat map of grid, in `unit` per year, with each cell's
    value or, where they do not fit, contour lines, and the marks; a
    diverging map is centred on 0. Returns words for the caption."""
    if diverging:
        cmap = plt.get_cmap("RdBu_r")
        top = float(np.nanmax(np.abs(grid)))
        norm, scale, cap = Normalize(-top, top), "linear scale centred on 0 (red: more, blue: less)", None
    else:
        cmap = plt.get_cmap("viridis")
        norm, scale, cap = colour_scale(grid)
        scale = f"{scale} scale"
    b = np.array(sweep.banks, dtype=float)
    p = np.array(sweep.panels, dtype=float)
    mesh = ax.pcolormesh(np.append(b - 0.5, b[-1] + 0.5), np.append(p - 0.5, p[-1] + 0.5),
                         np.ma.masked_invalid(grid), cmap=cmap, norm=norm, shading="flat")
    bar = fig.colorbar(mesh, ax=ax, label=f"{unit}/year", extend="max" if cap is not None else "neither", pad=0.03)
    if isinstance(norm, LogNorm):
        ticks = [v for v in LogLocator(subs=(1, 2, 3, 5)).tick_values(norm.vmin, norm.vmax)
                 if norm.vmin <= v <= norm.vmax]
        bar.ax.minorticks_off()
        bar.set_ticks(ticks, labels=[value_text(v) for v in ticks])
    bank_axis(ax, site)
    panel_axis(ax, site, x=False)
    words = [f"colour on a {scale}" + (f", cells above {value_text(cap)} {unit} in the top colour"
                                       if cap is not None else "")]
    if label_cells(fig, ax, sweep, grid, cmap, norm):
        words.append(f"each cell gives its value in {unit}")
    else:
        # Cells too small for their values: lines of equal value carry them.
        levels = contour_levels(norm)
        if levels:
            colours = [text_colour(cmap(norm(v))) for v in levels]
            lines = ax.contour(b, p, np.ma.masked_invalid(grid), levels=levels, colors=colours, linewidths=0.6)
            for k, collection in enumerate(lines.collections):
                collection.set_gid(f"contour-{k}")
            ax.clabel(lines, fontsize=7, fmt=value_text, inline_spacing=2)
            words.append(f"lines of equal energy labelled in {unit}")
    marks.outline(ax, sweep)
    words += draw_limits(ax, sweep, marks.limits)
    return words


def values_figure(report, section, sweep, site, kwh, stem, what, marks=Marks(), limit_key=None,
                  diverging=False, common=False):
    """A yearly energy of every run, in kWh: a heat map over panels and banks,
    or a line when the sweep varies only one of them. On a line, the limit
    `limit_key` (a limit on these values) is a horizontal line. The runs of
    a `common` sweep are the configurations that studies have in common."""
    kwh_per_unit, unit = energy_unit(kwh)
    values = kwh / kwh_per_unit
    if len(values) == 1:
        only = (f"the only configuration in common, {panels_text(sweep.panels[0], site)} and "
                f"{banks_text(sweep.banks[0], site)}") if common else only_run_text(sweep, site)
        report.note(section, stem, f"{what}: {value_text(values[0])} {unit} in the year of {only}.")
        return
    if np.nanmax(values) == np.nanmin(values):
        every = "every configuration in common" if common else "every run"
        report.note(section, stem, f"{what}: {value_text(values[0])} {unit} in the year of {every}.")
        return
    if len(sweep.panels) == 1 or len(sweep.banks) == 1:
        fig, ax = new_figure(2.3)
        if len(sweep.panels) == 1:
            ax.plot(sweep.banks, sweep.grid(values)[0], marker="o", color=kBattery)
            bank_axis(ax, site)
            caption = (f"{what} in the year over the battery-bank count, in {unit}, "
                       f"for {panels_text(sweep.panels[0], site)}")
        else:
            ax.plot(sweep.panels, sweep.grid(values)[:, 0], marker="o", color=kPv)
            panel_axis(ax, site)
            caption = (f"{what} in the year over the PV panel count, in {unit}, "
                       f"with {banks_text(sweep.banks[0], site)}")
        marks.ring(ax, sweep, values)
        for limit in marks.limits:
            if limit.key == limit_key:
                ax.axhline(limit.level / kwh_per_unit, color=kLimitColour, ls=limit.style, lw=1.0,
                           gid=f"limit-{limit.key}")
                caption += f"; {limit.style_words} red line: {limit.words}"
        ax.set_ylabel(f"{unit}/year")
        if diverging:
            ax.axhline(0, color="#888888", lw=0.4)
        else:
            ax.set_ylim(bottom=0)
        ax.grid(True)
        report.figure(section, fig, stem, caption + marks.caption("ringed") + ".")
        return
    fig, ax = new_figure(min(3.4, 1.6 + 0.16 * len(sweep.panels)))
    words = heat_map(fig, ax, sweep, site, sweep.grid(values), unit, marks, diverging)
    runs = "configuration the studies have in common" if common else \
        "PV panel count and battery-bank count of the sweep"
    report.figure(section, fig, stem, f"{what} in the year for every {runs}, in {unit}; "
                  + "; ".join(words) + marks.caption("outlined") + ".")


def sweep_value_figure(report, section, study, marks, column, stem, what, limit_key=None):
    values_figure(report, section, study.sweep, study.site, study.summary.numbers(column) / 1000.0, stem, what,
                  marks, limit_key)


def panel_colours(count):
    return plt.get_cmap("viridis")(np.linspace(0.0, 0.85, count))


def per_panel_lines(ax, sweep, values, marks):
    """values per run: one line per panel count over the bank counts, or one
    line over the panel counts when there is a single bank count; the marked
    run ringed."""
    if len(sweep.banks) == 1:
        ax.plot(sweep.panels, sweep.grid(values)[:, 0], marker="o", color=kPv)
    else:
        grid = sweep.grid(values)
        for i, colour in enumerate(panel_colours(len(sweep.panels))):
            ax.plot(sweep.banks, grid[i], color=colour, marker="o" if len(sweep.banks) <= 20 else None,
                    markersize=2)
    marks.ring(ax, sweep, values)


def per_run_axes(sweep, site, rows, height):
    """Stacked axes over the bank counts (or the panel counts, with a single
    bank count), the count below the last and its kWh or kWp above the first."""
    fig, axes = new_figure(height, rows, sharex=True, squeeze=False)
    axes = list(axes[:, 0])
    for ax in axes:
        ax.grid(True)
    if len(sweep.banks) == 1:
        panel_axis(axes[-1], site, top=axes[0])
    else:
        bank_axis(axes[-1], site, top=axes[0])
    return fig, axes


def panel_key(fig, axes, sweep, site):
    """The colours of the panel counts' lines, as a colour bar of counts."""
    if len(sweep.banks) == 1 or len(sweep.panels) == 1:
        return
    colours = matplotlib.colors.ListedColormap(panel_colours(len(sweep.panels)))
    edges = np.arange(len(sweep.panels) + 1) - 0.5
    mappable = matplotlib.cm.ScalarMappable(matplotlib.colors.BoundaryNorm(edges, colours.N), colours)
    bar = fig.colorbar(mappable, ax=axes, pad=0.02, aspect=30)
    bar.set_ticks(range(len(sweep.panels)), labels=[str(p) for p in sweep.panels])
    bar.ax.tick_params(labelsize=7, length=0)
    label = "PV panels" + (f" (× {site.panel_kwp:g} kWp)" if site.panel_kwp else "")
    bar.set_label(label)


def runs_line(sweep, site):
    if len(sweep.banks) == 1:
        return f"over the PV panel count, with {banks_text(sweep.banks[0], site)}"
    if len(sweep.panels) == 1:
        return f"over the battery-bank count, for {panels_text(sweep.panels[0], site)}"
    return "over the battery-bank count, one line per PV panel count"


def sg_answers_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_sg_answers"
    if len(table) == 1:
        answers = [f"{table.numbers(ack)[0]:.0f} of {table.numbers(ack)[0] + table.numbers(nack)[0]:.0f} "
                   f"{request}" for ack, nack, request in kSgAnswers]
        report.note(section, stem, f"SG answers: {' and '.join(answers)} requests acknowledged in "
                                   f"{only_run_text(sweep, site)}.")
        return
    kinds, same = [], []
    for ack, nack, request in kSgAnswers:
        total = table.numbers(ack) + table.numbers(nack)
        if total.max() == 0:
            same.append(f"the SG sent no {request} request")
            continue
        share = 100.0 * table.numbers(ack) / np.where(total > 0, total, np.nan)
        if np.nanmin(share) == np.nanmax(share):
            same.append(f"every run acknowledged {np.nanmax(share):.3g} % of its {request} requests")
        else:
            kinds.append((request, share, total))
    if not kinds:
        report.note(section, stem, f"SG answers: {' and '.join(same)}.")
        return
    fig, axes = per_run_axes(sweep, site, len(kinds), 1.3 + 1.1 * len(kinds))
    counts = []
    for ax, (request, share, total) in zip(axes, kinds):
        per_panel_lines(ax, sweep, share, marks)
        ax.set_ylabel(f"{request} acked (%)")
        counts.append(f"{int(total[0])} {request}" if total.min() == total.max()
                      else f"{int(total.min())} to {int(total.max())} {request}")
    panel_key(fig, axes, sweep, site)
    report.figure(section, fig, stem,
                  f"Share of the SG's {' and '.join(k[0] for k in kinds)} requests that the site acknowledged in each "
                  f"run ({' and '.join(counts)} requests per run), in %, {runs_line(sweep, site)}"
                  + (f"; not drawn: {' and '.join(same)}" if same else "") + marks.caption("ringed") + ".")


def sg_scores_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_sg_scores"
    if len(table) == 1:
        scores = [f"{name} {value_text(table.numbers(c)[0] / 1000)} kWh" for c, name in kSgScores]
        report.note(section, stem, f"SG rewards and penalties: {', '.join(scores)} in {only_run_text(sweep, site)}.")
        return
    shown = [(c, name) for c, name in kSgScores if np.any(table.numbers(c) != 0)]
    if not shown:
        report.note(section, stem, "SG rewards and penalties: zero in every run.")
        return
    fig, axes = per_run_axes(sweep, site, len(shown), 0.9 + 0.95 * len(shown))
    for ax, (c, name) in zip(axes, shown):
        per_panel_lines(ax, sweep, table.numbers(c) / 1000.0, marks)
        ax.set_ylabel(f"{name}\n(kWh)")
    panel_key(fig, axes, sweep, site)
    zero = [name for c, name in kSgScores if (c, name) not in shown]
    report.figure(section, fig, stem,
                  "Rewards of acknowledged and penalties of refused SG requests in each run, in kWh measured against "
                  f"the site's forecast consumption, {runs_line(sweep, site)}"
                  + (f"; zero in every run, so not drawn: {', '.join(zero)}" if zero else "")
                  + marks.caption("ringed") + ".")


def battery_cycles_figure(report, section, study, marks):
    sweep, site, table, stem = study.sweep, study.site, study.summary, "sweep_battery_cycles"
    cycles = table.numbers("#Battcycles")
    if sweep.banks == [0]:
        report.note(section, stem, "Battery cycles: the sweep has no battery.")
        return
    if len(table) == 1:
        report.note(section, stem, f"Battery cycles: {cycles[0]:.1f} in the year of {only_run_text(sweep, site)}.")
        return
    fig, axes = per_run_axes(sweep, site, 1, 2.4)
    per_panel_lines(axes[0], sweep, cycles, marks)
    axes[0].set_ylabel("cycles/year")
    axes[0].set_ylim(bottom=0)
    panel_key(fig, axes, sweep, site)
    report.figure(section, fig, stem,
                  "Battery cycles in the year of each run (one cycle is twice the usable capacity of throughput), "
                  f"{runs_line(sweep, site)}" + marks.caption("ringed") + ".")


def sweep_figures(report, study):
    section = report.section("The sweep (output_result.txt)")
    marks = study.sizing.marks(study.site) if study.sizing is not None else Marks()
    sweep_value_figure(report, section, study, marks, "TotEnergyfromSG", "sweep_grid_energy",
                       "Energy drawn from the SG", limit_key="grid")
    sweep_value_figure(report, section, study, marks, "TotEnergyextra", "sweep_re_waste", "PV energy wasted")
    sg_answers_figure(report, section, study, marks)
    sg_scores_figure(report, section, study, marks)
    battery_cycles_figure(report, section, study, marks)


# --- sizing --------------------------------------------------------------------

kShownConfigurations = 20
kSizingCsvColumns = ["rank", "feasible", "pareto", "panels", "banks", "pv_peak_kwp", "battery_usable_kwh",
                     "grid_energy_kwh", "renewable_fraction", "capex", "om_per_year", "grid_cost_per_year",
                     "sg_cost_per_year", "yearly_cost", "npc", "lcoe_per_kwh"]


class Sizing:
    """The prices of every run of summary.csv and the runs that meet the
    limits (grid energy at most grid_max kWh/year, renewable share at least
    renewable_min; a limit not given holds for every run), cheapest first."""

    def __init__(self, runs, costs, grid_max=None, renewable_min=None):
        """`runs` maps each column of kSizingColumns to its values per run."""
        self.costs = costs
        self.grid_max, self.renewable_min = grid_max, renewable_min
        self.runs = runs
        self.prices = sizing.price(costs, self.runs)
        self.feasible = sizing.feasible(self.runs, grid_max, renewable_min)
        npc, capex = self.prices.npc, self.prices.capex
        self.order = sizing.cheapest_first(npc, capex, self.runs, self.feasible)
        self.others = sizing.cheapest_first(npc, capex, self.runs, ~self.feasible)
        self.front = sizing.pareto_front(capex, self.runs["grid_energy_kwh"])

    def __len__(self):
        return len(self.feasible)

    @property
    def limited(self):
        return self.grid_max is not None or self.renewable_min is not None

    @property
    def optimum(self):
        return self.order[0] if self.order else None

    def limits(self):
        out = []
        if self.grid_max is not None:
            out.append(Limit("grid", self.runs["grid_energy_kwh"], self.grid_max, True,
                             f"the grid-energy limit of {self.grid_max:g} kWh/year", "--", "dashed"))
        if self.renewable_min is not None:
            out.append(Limit("renewable", self.runs["renewable_fraction"], self.renewable_min, False,
                             f"the renewable-share limit of {self.renewable_min:g}", "-.", "dash-dotted"))
        return tuple(out)

    def limits_text(self):
        parts = []
        if self.grid_max is not None:
            parts.append(f"grid energy at most {self.grid_max:g} kWh/year")
        if self.renewable_min is not None:
            parts.append(f"renewable share at least {self.renewable_min:g}")
        return " and ".join(parts)

    def configuration(self, run):
        return int(self.runs["panels"][run]), int(self.runs["banks"][run])

    def configuration_text(self, run, site):
        panels, banks = self.configuration(run)
        return f"{panels_text(panels, site)} and {banks_text(banks, site)}"

    def optimum_text(self, site):
        what = "the cheapest configuration that meets the limits" if self.limited else "the cheapest configuration"
        run = self.optimum
        return (f"{what}, {self.configuration_text(run, site)}, NPC {self.prices.npc[run]:.2f} "
                f"{self.costs.currency}")

    def marks(self, site):
        if self.optimum is None:
            return Marks(limits=self.limits())
        return Marks(self.optimum, self.optimum_text(site), self.limits())

    def write_csv(self, path):
        """Every run: those that meet the limits first, each group by NPC."""
        p = self.prices
        columns = {"feasible": self.feasible.astype(int), "pareto": self.front.astype(int),
                   "panels": self.runs["panels"], "banks": self.runs["banks"],
                   "pv_peak_kwp": self.runs["pv_peak_kwp"], "battery_usable_kwh": self.runs["battery_usable_kwh"],
                   "grid_energy_kwh": self.runs["grid_energy_kwh"],
                   "renewable_fraction": self.runs["renewable_fraction"], "capex": p.capex,
                   "om_per_year": p.om_per_year, "grid_cost_per_year": p.grid_per_year,
                   "sg_cost_per_year": p.sg_per_year, "yearly_cost": p.yearly, "npc": p.npc, "lcoe_per_kwh": p.lcoe}
        counts = {"feasible", "pareto", "panels", "banks"}
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(",".join(kSizingCsvColumns) + "\n")
            for rank, run in enumerate(self.order + self.others, start=1):
                fields = [str(rank) if rank <= len(self.order) else ""]
                for name in kSizingCsvColumns[1:]:
                    value = columns[name][run]
                    fields.append("" if not np.isfinite(value) else
                                  str(int(value)) if name in counts else f"{value:.6f}")
                f.write(",".join(fields) + "\n")


def make_sizing(study, grid_max, renewable_min):
    if study.summary_csv is None:
        return None
    return Sizing({c: study.summary_csv.numbers(c) for c in kSizingColumns}, study.costs, grid_max, renewable_min)


def costs_text(c, source):
    return (f"Costs from {source}, in {c.currency}: capex {c.capex_per_panel:g} per panel and "
            f"{c.capex_per_bank:g} per bank; operation and maintenance {c.om_per_panel_year:g} per panel and "
            f"{c.om_per_bank_year:g} per bank and year; grid energy {c.grid_price_per_kwh:g} per kWh; an SG reward "
            f"worth {c.sg_reward_value_per_kwh:g} and a penalty {c.sg_penalty_value_per_kwh:g} per kWh; "
            f"{c.lifetime_years} years at a discount rate of {c.discount_rate:g} (annuity factor "
            f"{c.annuity_factor:.6f}). Net present cost (NPC) = capex + yearly cost × annuity factor; levelised "
            "cost of energy (LCOE) = NPC ÷ (consumption × annuity factor); docs/sizing.md gives the formulas.")


def sizing_rows(study, runs):
    s = study.sizing
    rows = []
    for run in runs:
        panels, banks = s.configuration(run)
        renewable = s.runs["renewable_fraction"][run]
        lcoe = s.prices.lcoe[run]
        kwp = s.runs["pv_peak_kwp"][run]
        rows.append([str(s.order.index(run) + 1) if run in s.order else "", str(panels),
                     f"{kwp:g}" if np.isfinite(kwp) else "", str(banks),
                     f"{s.runs['battery_usable_kwh'][run]:g}", f"{s.runs['grid_energy_kwh'][run]:.1f}",
                     f"{renewable:.4f}" if np.isfinite(renewable) else "", f"{s.prices.capex[run]:.2f}",
                     f"{s.prices.yearly[run]:.2f}", f"{s.prices.npc[run]:.2f}",
                     f"{lcoe:.4f}" if np.isfinite(lcoe) else ""])
    return rows


def sizing_head(currency):
    return ["rank", "PV panels", "kWp", "banks", "usable kWh", "grid energy (kWh/year)", "renewable share",
            f"capex ({currency})", f"yearly cost ({currency})", f"NPC ({currency})", f"LCOE ({currency}/kWh)"]


def best_text(s, site, column, words, best, unit=""):
    values = np.nan_to_num(s.runs[column], nan=-np.inf if best is np.argmax else np.inf)
    run = int(best(values))
    return f"{words} {s.runs[column][run]:.4g}{unit}, with {s.configuration_text(run, site)}"


def sizing_section(report, study):
    s, site = study.sizing, study.site
    section = report.section("Sizing (summary.csv)")
    section.append(f"<p>{html.escape(costs_text(study.costs, study.costs_source))}</p>")
    if s.limited:
        section.append(f"<p>Configurations that meet the limits, {html.escape(s.limits_text())}: "
                       f"{len(s.order)} of {len(s)}, cheapest first.</p>")
    else:
        section.append(f"<p>No limit given (--grid-max, --renewable-min): all {len(s)} configurations, "
                       "cheapest first.</p>")
    if s.order:
        shown = s.order[:kShownConfigurations]
        section.append('<div class="wide" data-table="sizing">'
                       + html_table(sizing_head(s.costs.currency), sizing_rows(study, shown),
                                    ["optimum"] + [None] * (len(shown) - 1), numeric=range(11)) + "</div>")
        if len(s.order) > len(shown):
            section.append(f"<p>… and {len(s.order) - len(shown)} more: every one in sizing.csv.</p>")
    else:
        section.append('<p data-note="sizing_none">No configuration meets the limits: '
                       + html.escape(best_text(s, site, "grid_energy_kwh", "the least grid energy is", np.argmin,
                                               " kWh/year") + "; "
                                     + best_text(s, site, "renewable_fraction", "the highest renewable share is",
                                                 np.argmax))
                       + ".</p>")
    section.append('<p><a href="sizing.csv">sizing.csv</a>: every configuration with its costs, those that meet '
                   "the limits first, each group by NPC.</p>")
    s.write_csv(os.path.join(report.out, "sizing.csv"))
    pareto_figure(report, section, study)


def pareto_figure(report, section, study):
    s, site, stem = study.sizing, study.site, "sizing_pareto"
    capex, grid = s.prices.capex, s.runs["grid_energy_kwh"]
    if len(capex) == 1:
        report.note(section, stem, f"Grid energy against capex: the only run, {s.configuration_text(0, site)}, "
                                   f"has a capex of {capex[0]:.2f} {s.costs.currency} and draws "
                                   f"{value_text(grid[0])} kWh a year from the SG.")
        return
    kwh_per_unit, unit = energy_unit(grid)
    money_per_unit, money = (1000.0, f"thousand {s.costs.currency}") if capex.max() >= 10000 \
        else (1.0, s.costs.currency)
    x, y, front = capex / money_per_unit, grid / kwh_per_unit, s.front
    fig, ax = new_figure(2.6)
    ax.plot(x[~front], y[~front], linestyle="none", marker="o", markersize=2.5, color="#b0b0b0", label="dominated")
    order = np.argsort(x[front], kind="stable")
    ax.plot(x[front][order], y[front][order], marker="o", markersize=3, color=kBattery, drawstyle="steps-post",
            label="Pareto front")
    words = []
    if s.grid_max is not None:
        ax.axhline(s.grid_max / kwh_per_unit, color=kLimitColour, ls="--", lw=1.0, gid="limit-grid", label="limit")
        words.append(f"dashed red line: {s.limits()[0].words}")
    if s.optimum is not None:
        ax.plot([x[s.optimum]], [y[s.optimum]], linestyle="none", marker="o", markersize=7, markerfacecolor="none",
                markeredgecolor=kMark, markeredgewidth=1.2, zorder=5, gid="optimum-0")
        words.append(f"ringed in magenta: {s.optimum_text(site)}")
    ax.set_xlabel(f"capex ({money})")
    ax.set_ylabel(f"{unit}/year from the SG")
    # A wide range on a logarithmic scale, so that the configurations near a
    # low limit stay apart.
    logarithmic = y.min() > 0 and y.max() / y.min() >= 10
    if logarithmic:
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 3, 5)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: value_text(v)))
        ax.yaxis.set_minor_formatter(NullFormatter())
    else:
        ax.set_ylim(bottom=0)
    ax.grid(True)
    top_legend(ax, ncol=3)
    report.figure(section, fig, stem,
                  f"Energy drawn from the SG in the year against the capex of each of the {len(capex)} configurations, "
                  f"in {unit}" + (" on a logarithmic scale" if logarithmic else "")
                  + f" and {money}: {int(front.sum())} on the Pareto front (blue: no other configuration has "
                  "a capex as low and draws as little with one of them lower), the others grey"
                  + "".join(f"; {w}" for w in words) + ".")


# --- the trace year ------------------------------------------------------------

def top_legend(ax, ncol=2):
    ax.legend(loc="lower left", bbox_to_anchor=(0, 1.01), ncol=ncol, borderaxespad=0)


def energy_per_day_figure(report, section, study):
    small, mine = study.small, study.mine
    days = np.arange(1, kDays + 1)
    fig, (pv_ax, site_ax) = new_figure(3.2, 2, sharex=True)
    pv = per_day(small.numbers("RE_prod")) / 1000
    if mine is not None:
        wasted = per_day(mine.numbers("re_waste")) / 1000
        used = np.clip(pv - wasted, 0, None)
        pv_ax.fill_between(days, 0, used, color=kPv, lw=0, label="PV used or stored")
        pv_ax.fill_between(days, used, used + wasted, color=kWaste, alpha=0.6, lw=0, label="PV wasted")
        pv_words = "PV production, split into the energy used by the site or stored and the energy wasted"
    else:
        pv_ax.fill_between(days, 0, pv, color=kPv, lw=0, label="PV production")
        pv_words = "PV production"
    pv_ax.set_ylabel("kWh/day")
    top_legend(pv_ax)
    fe = small.numbers("FE")
    offloaded = fe - small.numbers("consafterwifi")
    site_ax.plot(days, per_day(fe) / 1000, label="site consumption", color=kConsumption, lw=0.8)
    site_ax.plot(days, per_day(small.numbers("energ_grid")) / 1000, label="energy from the SG", color=kGrid, lw=0.8)
    site_words = ["the site's consumption", "the energy drawn from the SG"]
    if np.any(offloaded != 0):
        site_ax.plot(days, per_day(offloaded) / 1000, label="offloaded to WiFi", color=kBattery, lw=0.8)
        site_words.append(f"the consumption offloaded to WiFi ({offloaded.sum() / 1000:.4g} kWh in the year)")
    site_ax.set_ylabel("kWh/day")
    site_ax.set_ylim(bottom=0)
    top_legend(site_ax)
    for ax in (pv_ax, site_ax):
        day_axis(ax)
        ax.set_ylim(bottom=0)
    pv_ax.xaxis.label.set_visible(False)
    report.figure(section, fig, "trace_energy_per_day",
                  f"Per day of the trace run, in kWh: above, the {pv_words}; below, "
                  f"{', '.join(site_words[:-1])} and {site_words[-1]}.")


def battery_charge_figure(report, section, study, banks):
    stem = "trace_battery_charge"
    charge = study.mine.numbers("post_battcharge") / 1000
    if banks == 0 or not np.any(charge):
        report.note(section, stem, "Battery charge: the trace run has no battery"
                    + ("." if banks == 0 else " charge in any step."))
        return
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.2)
    ax.fill_between(days, per_day(charge, np.min), per_day(charge, np.max), alpha=0.3, color=kBattery,
                    lw=0, label="daily min to max")
    ax.plot(days, per_day(charge, np.mean), color=kBattery, lw=0.8, label="daily mean")
    if banks is not None:
        capacity = banks * study.site.bank_usable_kwh
        ax.axhline(capacity, color="#555555", ls=":", lw=0.8, label=f"usable capacity ({capacity:.4g} kWh)")
    ax.set_ylabel("battery charge (kWh)")
    ax.set_ylim(bottom=0)
    day_axis(ax)
    top_legend(ax)
    report.figure(section, fig, stem,
                  "Battery charge at the end of each half-hour step of the trace run: the band spans each day's "
                  "minimum and maximum, the line is the daily mean, in kWh.")


def spans(mask):
    """(start, end) step indices of the runs of True in mask."""
    edges = np.diff(np.concatenate([[0], mask.astype(int), [0]]))
    return zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))


def week_figure(report, section, study):
    small, mine = study.small, study.mine
    sg = small.texts("SGmessage")
    weekly = np.convolve(per_day((sg == "DOWN").astype(float)), np.ones(7), mode="valid")
    start = int(np.argmax(weekly))
    lo, hi = start * 48, (start + 7) * 48
    t = np.arange(lo, hi) / 48.0 + 1

    def kw(values):  # Wh in a half hour as the half hour's mean power
        return values[lo:hi] * 2 / 1000

    rows = 3 if mine is not None else 2
    fig, axes = new_figure(1.0 + 1.15 * rows, rows, sharex=True)
    axes[0].plot(t, kw(small.numbers("RE_prod")), color=kPv, label="PV production")
    if mine is not None:
        axes[0].plot(t, kw(mine.numbers("re_waste")), color=kWaste, lw=0.8, label="PV wasted")
    axes[0].set_ylabel("power (kW)")
    axes[1].plot(t, kw(small.numbers("FE")), color=kConsumption, label="site consumption")
    axes[1].plot(t, kw(small.numbers("energ_grid")), color=kGrid, lw=0.8, label="from the SG")
    axes[1].set_ylabel("power (kW)")
    if mine is not None:
        axes[2].plot(t, mine.numbers("post_battcharge")[lo:hi] / 1000, color=kBattery, label="battery charge")
        axes[2].set_ylabel("charge (kWh)")
    for ax in axes:
        for request, colour in (("UP", kUp), ("DOWN", kDown)):
            for a, b in spans(sg[lo:hi] == request):
                ax.axvspan(t[a], t[a] + (b - a) / 48.0, color=colour, alpha=0.2, lw=0)
        ax.set_ylim(bottom=0)
        ax.grid(True)
        ax.set_xlim(t[0], t[-1] + 1 / 48.0)
    axes[0].plot([], [], color=kDown, alpha=0.35, lw=5, label="DOWN step")
    axes[0].plot([], [], color=kUp, alpha=0.35, lw=5, label="UP step")
    top_legend(axes[0], ncol=2)
    for ax in axes[1:]:
        top_legend(ax)
    axes[-1].set_xlabel("day of the year")
    count_ticks(axes[-1].xaxis)
    report.figure(section, fig, "trace_week",
                  f"Days {start + 1} to {start + 7} of the trace run, the week with the most DOWN requests "
                  f"({int(weekly[start])}), at half-hour resolution: PV production"
                  + (" and PV energy wasted" if mine is not None else "")
                  + ", site consumption and energy from the SG as mean power over each half hour in kW"
                  + (", the battery charge in kWh" if mine is not None else "")
                  + "; shaded steps carry an UP (green) or DOWN (red) request.")


def grid_day_hour_figure(report, section, study):
    stem = "trace_grid_day_hour"
    per_hour = study.small.numbers("energ_grid").reshape(kDays, 24, 2).sum(axis=2) / 1000  # kWh per hour
    if not np.any(per_hour > 0):
        report.note(section, stem, "Energy drawn from the SG per hour: none in the whole trace year.")
        return
    positive = per_hour[per_hour > 0]
    top = float(positive.max())
    cap = float(np.percentile(positive, 99))
    capped = cap < 0.8 * top
    fig, ax = new_figure(2.4)
    # The palest colours are left out, so that a small draw is not taken for none (white).
    cmap = matplotlib.colors.ListedColormap(plt.get_cmap("magma_r")(np.linspace(0.15, 1.0, 256)))
    cmap.set_under("white")
    norm = Normalize(vmin=1e-9, vmax=cap if capped else top)
    mesh = ax.pcolormesh(np.arange(kDays + 1) + 0.5, np.arange(25), per_hour.T, cmap=cmap, norm=norm,
                         shading="flat", rasterized=True)
    bar = fig.colorbar(mesh, ax=ax, label="kWh in the hour", extend="max" if capped else "neither", pad=0.02)
    bar.ax.tick_params(labelsize=7)
    ax.set_yticks([0, 6, 12, 18, 24])
    ax.set_ylabel("hour of the day")
    ax.set_xlabel("day of the year")
    ax.set_xlim(0.5, kDays + 0.5)
    drawn = int((per_hour > 0).sum())
    report.figure(section, fig, stem,
                  f"Energy drawn from the SG in each hour of each day of the trace run, in kWh ({drawn} of the "
                  f"{kDays * 24} hours draw any; white: none"
                  + (f"; hours above {cap:.3g} kWh in the darkest colour" if capped else "") + ").")


def trace_figures(report, study):
    run = f": {panels_text(study.sweep.trace_run[0], study.site)}, " \
          f"{banks_text(study.sweep.trace_run[1], study.site)}" if study.sweep is not None else ""
    section = report.section(f"The trace year (last run of the sweep{run})")
    banks = study.sweep.trace_run[1] if study.sweep is not None else None
    if study.small is not None:
        energy_per_day_figure(report, section, study)
    if study.mine is not None:
        battery_charge_figure(report, section, study, banks)
    if study.small is not None:
        week_figure(report, section, study)
        grid_day_hour_figure(report, section, study)


# --- households, prices and EVs ------------------------------------------------

def households_figure(report, section, study):
    stem = "households_reduction"
    per_class = [(k + 1, per_day(study.reductions.numbers(c))) for k, c in enumerate(kClasses)]
    shown = [(k, v) for k, v in per_class if np.any(v != 0)]
    if not shown:
        report.note(section, stem, "Household consumption change: no class changed its consumption in the trace run.")
        return
    days = np.arange(1, kDays + 1)
    fig, axes = new_figure(0.8 + 0.55 * len(shown), len(shown), sharex=True, sharey=True, squeeze=False)
    axes = list(axes[:, 0])
    colours = plt.get_cmap("tab10").colors
    for ax, (k, values) in zip(axes, shown):
        ax.plot(days, values, color=colours[k - 1], lw=0.7)
        ax.axhline(0, color="#888888", lw=0.4)
        ax.set_ylabel(f"class {k}", rotation=0, ha="right", va="center")
        day_axis(ax)
        ax.xaxis.label.set_visible(ax is axes[-1])
        ax.yaxis.set_major_locator(MaxNLocator(3))
    fig.supylabel("Wh/day per household", fontsize=8)
    quiet = [str(k) for k, v in per_class if not np.any(v != 0)]
    report.figure(section, fig, stem,
                  "Change of one household's consumption per day and class in the trace run, in Wh (negative: "
                  "reduced on DOWN requests; positive: held-back energy given back)"
                  + (f"; class {', '.join(quiet)} never changed and is not drawn" if quiet else "") + ".")


def price_figure(report, section, study):
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.1)
    daily = per_day(study.price.numbers("price"))
    ax.plot(days, daily, color=kGrid, lw=0.8)
    ax.axhline(0, color="#888888", lw=0.4)
    ax.set_ylabel("price per day")
    day_axis(ax)
    report.figure(section, fig, "price_per_day",
                  "Daily sum of the price of the energy drawn from the SG in the trace run, in the tariff's units "
                  f"(37 per MWh drawn, with rewards and surcharges per request; {daily.sum():.4g} in the year).")


def price_difference_figure(report, section, study):
    stem = "price_difference"
    step = study.price.numbers("price") - study.price_nohouse.numbers("price")
    if not np.any(step != 0):
        report.note(section, stem, "Price difference: the households' reduction changed the price of no step, so "
                                   "the price with and without the households is the same.")
        return
    days = np.arange(1, kDays + 1)
    daily = per_day(step)
    fig, ax = new_figure(2.1)
    changed = daily != 0
    ax.vlines(days[changed], 0, daily[changed], color=kBattery, lw=0.8)
    ax.plot(days[changed], daily[changed], "o", color=kBattery, markersize=2)
    ax.axhline(0, color="#888888", lw=0.4)
    ax.set_ylabel("difference per day")
    day_axis(ax)
    report.figure(section, fig, stem,
                  "Price paid minus the price without the households' reduction, per day of the trace run, in the "
                  f"tariff's units: {int((step != 0).sum())} steps on {int(changed.sum())} days differ, "
                  f"{step.sum():.4g} in the year (negative: the households lowered the price).")


def evs_figure(report, section, study):
    stem = "evs_per_day"
    if not len(study.evs):
        report.note(section, stem, "EVs: none in this study (evs_energy_consumption.txt is empty).")
        return
    daily = per_day(study.evs.numbers("ev_energy")) / 1000
    if not np.any(daily):
        report.note(section, stem, "EVs: they charged nothing in the trace run.")
        return
    days = np.arange(1, kDays + 1)
    fig, ax = new_figure(2.1)
    ax.fill_between(days, daily, step="mid", color=kWaste, alpha=0.5, lw=0)
    ax.plot(days, daily, drawstyle="steps-mid", color=kWaste, lw=0.6)
    ax.set_ylabel("kWh/day")
    ax.set_ylim(bottom=0)
    day_axis(ax)
    report.figure(section, fig, stem,
                  "Energy charged into the EVs per day of the trace run, in kWh (the EV step's energy of each "
                  f"half-hour step, summed per day; {daily.sum():.4g} kWh in the year).")


def flexible_figures(report, study):
    section = report.section("Households, prices and EVs (trace run)")
    if study.reductions is not None:
        households_figure(report, section, study)
    if study.price is not None:
        price_figure(report, section, study)
        if study.price_nohouse is not None:
            price_difference_figure(report, section, study)
    if study.evs is not None:
        evs_figure(report, section, study)


def answer_text(answers):
    return ", ".join(f"{key} = {toml_text(value)}" for key, value in answers.items() if key != "seed")


def input_lines(study):
    """Each input of the record with its checksum, and whether the file in
    the study's folder now differs from it."""
    inputs, sums = study.record["inputs"], study.record["record"].get("input_sha256", {})
    lines = []
    for key, name in inputs.items():
        recorded = sums.get(key, "")
        line = f"{key}: {name}" + (f", SHA-256 {recorded[:12]}" if recorded else ", no checksum")
        path = os.path.join(study.dir, str(name))
        if not os.path.isfile(path):
            line += " (not there now)"
        elif recorded and sha256_of(path) != recorded:
            line += " (the file there now differs)"
        lines.append(line)
    return lines


def record_lines(study):
    record = study.record
    if record is None:
        return [("Study record", f"{kRecordName} is missing: seed, answers and inputs are not known")]
    run, answers = record["record"], record["study"]
    lines = []
    if study.summary_csv is not None and study.summary_csv.texts("case")[0]:
        lines.append(("Case", study.summary_csv.texts("case")[0]))
    lines += [
        ("Seed", str(answers["seed"]) if "seed" in answers else "none: the clock seeded the draws"),
        ("Answers", answer_text(answers) or "none recorded"),
        ("Outcome", f"{run.get('outcome', 'unknown')}: {run.get('runs_done', '?')} of "
                    f"{run.get('runs_planned', '?')} runs, exit status {run.get('exit_status', '?')}"),
        ("Version", f"{run.get('program', 'sitesim')} {run.get('version', '?')}, started {run.get('started', '?')}"),
        ("Inputs", input_lines(study)),
    ]
    changed = changed_site_values(record)
    lines.append(("Site values not at their defaults",
                  [f"{key} = {toml_text(value)}" + (f" (default {toml_text(default)})" if default is not None
                                                    else " (not a key of this version)")
                   for key, value, default in changed] or "none: every site value at its default"))
    return lines


def study_summary(study):
    table, sweep, site = study.summary, study.sweep, study.site
    if table is None:
        lines = [("Study", "output_result.txt is missing or malformed")]
    else:
        if study.record is not None:
            count = study.record["study"].get("num_EVs", 0)
            evs = str(count) if isinstance(count, int) and count > 0 else "none"
        else:
            evs_present = study.evs is not None and len(study.evs) > 0
            evs = "yes (their number is not recorded in the outputs)" if evs_present else "none"
        lines = [
            ("PV panels", f"{sweep.panels[0]} to {sweep.panels[-1]}"),
            ("Battery banks", f"{sweep.banks[0]} to {sweep.banks[-1]}"
                              + (" (0: no battery)" if sweep.banks[0] == 0 else "")),
            ("Runs", str(len(table))),
            ("WiFi offload", table.texts("WiFi")[0]),
            ("RoD (micro-BS sleep)", table.texts("RoD")[0]),
            ("EVs", evs),
        ]
    lines.append(("PV panel", f"{site.panel_kwp:g} kWp ({site.panel_source})" if site.panel_kwp
                  else site.panel_source))
    lines.append(("Battery bank", f"{site.bank_nominal_wh:g} Wh nominal, {site.bank_usable_kwh * 1000:g} Wh "
                                  f"usable ({site.bank_usable_share * 100:g} %)"))
    return lines + record_lines(study)


def report_study(directory, out, site_costs, site_name, grid_max, renewable_min):
    report = Report(directory, out)
    os.makedirs(out, exist_ok=True)
    study = Study(report, site_costs, site_name)
    study.sizing = make_sizing(study, grid_max, renewable_min)
    if study.record is not None and study.record["record"].get("outcome", "complete") != "complete":
        report.problem(f"the study did not complete ({study.record['record'].get('outcome')}): the figures show "
                       "the runs it made", failed=False)
    if study.sizing is not None:
        sizing_section(report, study)
    if study.sweep is not None:
        sweep_figures(report, study)
    if study.small is not None or study.mine is not None:
        trace_figures(report, study)
    flexible_figures(report, study)
    report.write_page("sitesim study report",
                      '<div data-table="header">' + html_table(None, study_summary(study)) + "</div>")
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(out, 'index.html')}")
    return 1 if report.failed else 0


# --- comparison ----------------------------------------------------------------

def configurations(table):
    """{(panels, banks): row index} of summary.csv."""
    return {(int(p), int(b)): k for k, (p, b) in enumerate(zip(table.numbers("panels"), table.numbers("banks")))}


def common_configurations(studies):
    """The configurations every study ran, in order of panels, then banks."""
    sets = [set(configurations(s.summary_csv)) for s in studies]
    return sorted(set.intersection(*sets)) if sets else []


def common_site(studies):
    """The site of the axes: the first study's, in counts only when the
    studies' panels or banks differ in size."""
    first = studies[0].site
    if all(s.site == first for s in studies):
        return first
    return Site(None, "the studies' panels or banks differ in size", first.bank_nominal_wh, first.bank_usable_share)


def on_off(flag):
    return {"1": "ON", "0": "OFF"}.get(flag, flag)


def study_line(study):
    table, s, record = study.summary_csv, study.sizing, study.record
    run = record["record"] if record is not None else {}
    line = [study.label, table.texts("case")[0] if table is not None else "", run.get("outcome", ""),
            str(record["study"].get("seed", "clock")) if record is not None else "",
            str(run.get("version", ""))]
    if table is None:
        return line + [""] * 8
    panels, banks = table.numbers("panels"), table.numbers("banks")
    least = int(np.argmin(table.numbers("grid_energy_kwh")))
    line += [str(len(table)), f"{panels.min():.0f} to {panels.max():.0f}", f"{banks.min():.0f} to {banks.max():.0f}",
             on_off(table.texts("wifi")[0]), on_off(table.texts("rod")[0]), table.texts("evs")[0],
             f"{table.numbers('grid_energy_kwh')[least]:.1f} ({s.configuration_text(least, study.site)})",
             s.optimum_text(study.site) if s.optimum is not None else "none meets the limits"]
    return line


def studies_table(studies):
    head = ["study", "case", "outcome", "seed", "version", "runs", "PV panels", "banks", "WiFi", "RoD", "EVs",
            "least grid energy (kWh/year)", "cheapest"]
    return '<div class="wide" data-table="studies">' + html_table(head, [study_line(s) for s in studies]) + "</div>"


def difference_figures(page, studies):
    """Per study after the first, its grid energy and PV waste less the
    first study's, on the configurations the two have in common."""
    base = studies[0]
    section = page.section(f"Differences from {base.label}")
    at_base = configurations(base.summary_csv)
    for k, other in enumerate(studies[1:], start=2):
        at_other = configurations(other.summary_csv)
        common = common_configurations([base, other])
        for column, name, what in (("grid_energy_kwh", "compare_grid_energy", "Energy drawn from the SG"),
                                   ("pv_waste_kwh", "compare_re_waste", "PV energy wasted")):
            stem = f"{name}_{k}"
            if not common:
                page.note(section, stem, f"{what}: {other.label} and {base.label} have no configuration in common.")
                continue
            theirs, ours = other.summary_csv.numbers(column), base.summary_csv.numbers(column)
            kwh = np.array([theirs[at_other[c]] - ours[at_base[c]] for c in common])
            sweep = Sweep([p for p, _ in common], [b for _, b in common])
            values_figure(page, section, sweep, common_site([base, other]), kwh, stem,
                          f"{what} by {other.label} less that by {base.label}", diverging=True, common=True)


def field(table, row, name, missing=""):
    """The text of column `name` in row `row`, as written; `missing` for a
    column the table lacks."""
    return table.rows[row][table.names.index(name)] if name in table.names else missing


def write_comparison_csv(path, studies, common, names):
    """The summary.csv rows of the configurations in common, study after study."""
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(["study"] + names)
        for s in studies:
            at = configurations(s.summary_csv)
            for c in common:
                writer.writerow([s.label] + [field(s.summary_csv, at[c], name) for name in names])


def side_by_side(page, studies):
    """summary.csv of the largest configuration every study ran, one column
    per study; every configuration in common in comparison.csv."""
    section = page.section("Summary columns side by side")
    common = common_configurations(studies)
    if not common:
        section.append('<p class="note" data-note="side_by_side">The studies have no configuration in common.</p>')
        return
    panels, banks = common[-1]
    rows = [configurations(s.summary_csv)[(panels, banks)] for s in studies]
    names = list(dict.fromkeys(name for s in studies for name in s.summary_csv.names))
    table_rows, classes = [], []
    for name in names:
        texts = [field(s.summary_csv, r, name, "—") for s, r in zip(studies, rows)]
        table_rows.append([name] + texts)
        classes.append("differs" if len(set(texts)) > 1 else None)
    section.append(f"<p>summary.csv of {panels} panels and {banks} banks, the largest configuration that every study "
                   f"ran ({len(common)} in common); shaded: the columns in which they differ. Every common "
                   'configuration of every study: <a href="comparison.csv">comparison.csv</a>.</p>')
    section.append('<div class="wide" data-table="side_by_side">'
                   + html_table(["column"] + [s.label for s in studies], table_rows, classes,
                                numeric=range(1, len(studies) + 1)) + "</div>")
    write_comparison_csv(os.path.join(page.out, "comparison.csv"), studies, common, names)


def record_values(record):
    """The record's answers, inputs, site values and costs, its version and
    its inputs' checksums (short), by their dotted keys."""
    values = flatten({key: record[key] for key in ("study", "inputs", "site", "costs")})
    values["record.version"] = record["record"].get("version")
    for key, digest in record["record"].get("input_sha256", {}).items():
        values[f"record.input_sha256.{key}"] = str(digest)[:12]
    return values


def site_differences(page, studies):
    section = page.section("Answers, site values, costs and inputs in which the studies differ")
    recorded = [s for s in studies if s.record is not None]
    missing = [s.label for s in studies if s.record is None]
    if missing:
        section.append(f'<p class="note">No study record ({kRecordName}) in {html.escape(", ".join(missing))}: '
                       "its values are not known.</p>")
    if len(recorded) < 2:
        return
    values = [record_values(s.record) for s in recorded]
    keys = list(dict.fromkeys(key for v in values for key in v))
    rows = [[key] + [toml_text(v[key]) if key in v else "—" for v in values] for key in keys
            if len({toml_text(v[key]) if key in v else None for v in values}) > 1]
    if not rows:
        section.append('<p data-note="site_differences">The records agree on every answer, site value, cost and '
                       "input.</p>")
        return
    section.append('<div class="wide" data-table="site_differences">'
                   + html_table(["key"] + [s.label for s in recorded], rows) + "</div>")


def compare_studies(directories, out, site_costs, site_name, grid_max, renewable_min):
    page = Report(directories[0], out)
    os.makedirs(out, exist_ok=True)
    studies = []
    for directory in directories:
        loader = Report(directory, out, label=os.path.normpath(directory))
        study = Study(loader, site_costs, site_name)
        study.sizing = make_sizing(study, grid_max, renewable_min)
        page.problems += loader.problems
        page.failed = page.failed or loader.failed
        studies.append(study)
    priced = [s for s in studies if s.summary_csv is not None]
    if len(priced) >= 2:
        difference_figures(page, priced)
        side_by_side(page, priced)
    else:
        page.section("Differences").append('<p class="note" data-note="comparison">Fewer than two of the studies '
                                           "have a summary.csv: nothing to compare.</p>")
    site_differences(page, studies)
    page.write_page(f"sitesim comparison of {len(studies)} studies", studies_table(studies))
    print(f"sitesim-report: {page.figure_count} figures in {os.path.join(out, 'index.html')}")
    return 1 if page.failed else 0


# --- the cases of a batch ------------------------------------------------------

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


def configuration_words(configuration):
    panels, banks = configuration
    return f"{panels} panel{'' if panels == 1 else 's'} and {banks} bank{'' if banks == 1 else 's'}"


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
    """Each case's costs (those of --site, else of its study record, else the
    defaults) and its sizing."""
    for case in cases:
        if site_costs is not None:
            case.costs, case.costs_source = site_costs, f"{site_name} (--site)"
        else:
            loader = Report(report.dir, report.out, label=f"case {case.name}")
            record = loader.load(case.record_name, load_record, "the costs are the defaults of the site file")
            case.costs, case.costs_source = None, f"each case's study record (cases/NAME/{kRecordName})"
            if record is not None:
                try:
                    case.costs = costs_of(record, case.record_name)
                except InputError as e:
                    loader.problem(f"{e}: the costs are the defaults of the site file")
            if case.costs is None:
                case.costs = costs_of(site_defaults(), kSiteDefaults)
                case.costs_source = "the defaults of the site file, placeholders and not data (give your own " \
                                    "with --site FILE)"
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


def legend_width(columns):
    """About how wide, in inches, a legend of these columns of handles is at
    7 pt: the handle, the gaps and a character of 0.6 em for each label."""
    em = 7 / 72
    return sum((plt.rcParams["legend.handlelength"] + 0.8 + plt.rcParams["legend.columnspacing"]) * em
               + 0.6 * em * max(len(h.get_label()) for h in column) for column in columns)


def panels_words(count):
    return f"{count} panel" + ("" if count == 1 else "s")


def and_list(words):
    return words[0] if len(words) == 1 else ", ".join(words[:-1]) + " and " + words[-1]


def case_colours(count):
    if count <= 10:
        return list(plt.get_cmap("tab10").colors[:count])
    return list(plt.get_cmap("viridis")(np.linspace(0.0, 0.9, count)))


def case_key(fig, ax, colours):
    """The colours of many cases as a colour bar of their order in cases.csv."""
    cmap = matplotlib.colors.ListedColormap(colours)
    edges = np.arange(len(colours) + 1) + 0.5
    mappable = matplotlib.cm.ScalarMappable(matplotlib.colors.BoundaryNorm(edges, cmap.N), cmap)
    bar = fig.colorbar(mappable, ax=ax, pad=0.02, aspect=30)
    count_ticks(bar.ax.yaxis)
    bar.ax.minorticks_off()
    bar.set_label(f"case (its place among the {len(colours)} of {kCasesTable})")


def case_lines(case, panels, over_panels):
    """(key, runs in order along the x axis) of each line of a case: one per
    panel count over the banks, or one over the panels."""
    if over_panels:
        order = np.argsort(case.runs["panels"], kind="stable")
        return [(f"b{case.banks[0]}", order)]
    lines = []
    for p in panels:
        runs = np.flatnonzero(case.runs["panels"] == p)
        lines.append((f"p{p}", runs[np.argsort(case.runs["banks"][runs], kind="stable")]))
    return lines


class CaseAxes:
    """What the comparison figures share: the cases, their lines and colours,
    the x axis (banks, or panels when each case ran a single bank count) and
    the words that describe them."""

    def __init__(self, cases, wanted_panels, limits):
        self.cases = cases
        self.colours = case_colours(len(cases))
        self.over_panels = all(len(c.banks) == 1 for c in cases) and any(len(c.panels) > 1 for c in cases)
        self.panels, self.how = panels_to_draw(cases, wanted_panels)
        self.wanted_panels = wanted_panels
        counts = sorted({p for c in self.panels.values() for p in c})
        self.styles = {p: kCaseLineStyles[k % len(kCaseLineStyles)] for k, p in enumerate(counts)}
        self.panel_kwp, self.bank_kwh = unit_sizes(cases)
        self.limits = limits  # {key: (level, line style, words)}

    def x_label(self):
        """The count of the x axis and, when every case's are alike, the size
        of one panel or bank (in the label: the legend takes the top)."""
        if self.over_panels:
            return "PV panels" + (f" ({self.panel_kwp:g} kWp each)" if self.panel_kwp else "")
        return "battery banks" + (f" ({self.bank_kwh:.4g} kWh usable each)" if self.bank_kwh else "")

    @property
    def styled(self):
        """Whether the line style tells the panel counts of a case apart."""
        return not self.over_panels and self.how == "all" and len(self.styles) > 1

    def style(self, key):
        return self.styles[int(key[1:])] if self.styled else "-"

    def case_label(self, case):
        if self.how == "best":
            return f"{case.name} ({panels_words(self.panels[case.name][0])})"
        return case.name

    def legend(self, ax, banded):
        """Above the axes: the cases' colours in the first columns (a colour
        bar of their order instead when they are many), the line styles of
        the panel counts and the band in the last."""
        cases = [Line2D([], [], color=colour, label=self.case_label(case))
                 for case, colour in zip(self.cases, self.colours) if self.over_panels or self.panels[case.name]]
        if len(self.cases) > kMostLegendCases:
            case_key(ax.figure, ax, self.colours)
            cases = []
        key = []
        if self.styled:
            key += [Line2D([], [], color="#555555", ls=style, label=panels_words(p))
                    for p, style in self.styles.items()]
        if banded:
            key.append(Patch(color="#555555", alpha=0.25, lw=0, label="p5 to p95 of seeds"))
        if not cases and not key:
            return
        for case_columns in range(4 if key else 5, 0, -1):
            rows = max(len(key), math.ceil(len(cases) / case_columns))
            columns = [cases[k:k + rows] for k in range(0, len(cases), rows)] + ([key] if key else [])
            if legend_width(columns) <= 0.95 * kColumnWidth:
                break
        blank = Line2D([], [], color="none", label=" ")
        handles = [h for column in columns for h in column + [blank] * (rows - len(column))]
        ax.legend(handles=handles, loc="lower left", bbox_to_anchor=(0, 1.01), ncol=len(columns), borderaxespad=0)

    def lines_words(self):
        if self.over_panels:
            return "over the PV panel count, one line per case"
        words = "over the battery-bank count, "
        counts = list(self.styles)
        if self.how == "all":
            if len(counts) == 1:
                return words + f"one line per case, for {counts[0]} panels"
            return words + "one line per case and PV panel count (colour: case; line style: panel count)"
        if self.how == "best":
            return words + ("one line per case at the PV panel count of its cheapest configuration"
                            + (" that meets the limits" if self.limited else ""))
        missing = [c.name for c in self.cases if not self.panels[c.name]]
        count = self.wanted_panels
        return words + f"one line per case, for {count} panels" + (
            f" ({and_list(missing)} ran no configuration with {count} panels)" if missing else "")

    @property
    def limited(self):
        return any(c.sizing.limited for c in self.cases)

    def bands_words(self):
        replicated = [c for c in self.cases if c.replicated and c.replicates > 1]
        single = [c.name for c in self.cases if c.replicated and c.replicates == 1]
        words = []
        if replicated:
            names = and_list([f"{c.name} ({c.replicates} seeds)" for c in replicated])
            words.append(f"for the cases with seed replicates, {names}, the mean over the seeds with a band from "
                         "the 5th to the 95th percentile (replicates.csv)")
            others = [c.name for c in self.cases if not (c.replicated and c.replicates > 1)]
            if others:
                words.append(f"for {and_list(others)}, {'its' if len(others) == 1 else 'their'} one simulated "
                             "year (cases.csv)")
        if single:
            words.append(f"{and_list(single)} {'has' if len(single) == 1 else 'have'} a single seed and no band")
        return words


def case_figure(report, section, axes, value):
    """A value of every configuration of every case: lines per case, bands
    over the seeds of the replicated ones, each case's cheapest configuration
    ringed and the limit on the value, if any, as a line."""
    cases = axes.cases
    values = np.concatenate([c.runs[value.column] for c in cases] + [c.percentile(value.column, s)
                                                                     for c in cases if c.replicated
                                                                     for s in ("p5", "p95")])
    finite = values[np.isfinite(values)]
    if value.unit == "energy":
        scale, unit = energy_unit(finite) if len(finite) else (1.0, "kWh")
        label, unit_words = f"{unit}/year", f", in {unit}"
    else:
        scale, label, unit_words = 1.0, value.unit, ""
    fig, ax = new_figure(2.9)
    banded = False
    rings = 0
    for case, colour in zip(cases, axes.colours):
        for key, runs in case_lines(case, axes.panels[case.name], axes.over_panels):
            x = case.runs["panels" if axes.over_panels else "banks"][runs]
            if case.replicated and case.replicates > 1:
                ax.fill_between(x, case.percentile(value.column, "p5")[runs] / scale,
                                case.percentile(value.column, "p95")[runs] / scale, color=colour, alpha=0.25, lw=0,
                                gid=f"band-{case.name}-{key}")
                banded = True
            ax.plot(x, case.runs[value.column][runs] / scale, color=colour, ls=axes.style(key), marker="o",
                    markersize=2.5, gid=f"mean-{case.name}-{key}")
            best = case.sizing.optimum
            if best is not None and best in runs and np.isfinite(case.runs[value.column][best]):
                ax.plot([case.runs["panels" if axes.over_panels else "banks"][best]],
                        [case.runs[value.column][best] / scale], linestyle="none", marker="o", markersize=7,
                        markerfacecolor="none", markeredgecolor=kMark, markeredgewidth=1.2, zorder=5,
                        gid=f"best-{case.name}")
                rings += 1
    words = [axes.lines_words()] + axes.bands_words()
    if len(cases) > kMostLegendCases:
        words.insert(1, f"colour: the case's place in {kCasesTable} (colour bar)")
    if value.limit in axes.limits:
        level, style, limit_words = axes.limits[value.limit]
        ax.axhline(level / scale, color=kLimitColour, ls=style, lw=1.0, gid=f"limit-{value.limit}")
        words.append(limit_words)
    if rings:
        what = "cheapest configuration that meets the limits" if axes.limited else "cheapest configuration"
        words.append(f"ringed in magenta: each case's {what} (table above)")
    ax.set_xlabel(axes.x_label())
    count_ticks(ax.xaxis)
    ax.set_ylabel(label)
    ax.ticklabel_format(axis="y", useOffset=False)
    ax.grid(True)
    axes.legend(ax, banded)
    report.figure(section, fig, value.stem, f"{value.words} in the year of each configuration of each case"
                  f"{unit_words}, " + "; ".join(words) + ".")


def seeds_text(seeds):
    """1-3, 7, 9-10: the seeds in ranges."""
    parts, start = [], 0
    for k in range(1, len(seeds) + 1):
        if k == len(seeds) or seeds[k] != seeds[k - 1] + 1:
            run = seeds[start:k]
            parts.append(str(run[0]) if len(run) == 1 else f"{run[0]}-{run[-1]}")
            start = k
    return ", ".join(parts)


def range_text(counts):
    return str(counts[0]) if len(counts) == 1 else f"{counts[0]}\u00a0to\u00a0{counts[-1]}"


def case_value_text(case, column, run, decimals):
    """The value of a run, and below it the 5th to 95th percentile of a
    replicated case."""
    value = case.runs[column][run]
    if not np.isfinite(value):
        return ""
    if not (case.replicated and case.replicates > 1):
        return f"{value:.{decimals}f}"
    low, high = case.percentile(column, "p5")[run], case.percentile(column, "p95")[run]
    return [f"{value:.{decimals}f}", f"[{low:.{decimals}f},\u00a0{high:.{decimals}f}]"]


def case_row(case, currency):
    """The cells of a case in the table; non-breaking spaces keep each line of
    a cell whole where the table is wider than the page."""
    row = [case.name, *case.parameters, seeds_text(case.seeds), range_text(case.panels), range_text(case.banks)]
    run = case.sizing.optimum
    if run is None:
        return row + ["none meets the limits"] + [""] * 4
    kwp = case.runs["pv_peak_kwp"][run]
    panels, banks = case.sizing.configuration(run)
    npc = f"{case.sizing.prices.npc[run]:.2f}" + ("" if currency else f" {case.costs.currency}")
    configuration = [f"{panels} panel{'' if panels == 1 else 's'}" + (f" ({kwp:g} kWp)" if np.isfinite(kwp) else ""),
                     f"{banks} bank{'' if banks == 1 else 's'} ({case.runs['battery_usable_kwh'][run]:g} kWh)"]
    return row + [[line.replace(" ", "\u00a0") for line in configuration],
                  case_value_text(case, "grid_energy_kwh", run, 1), case_value_text(case, "pv_waste_kwh", run, 1),
                  case_value_text(case, "renewable_fraction", run, 4), npc]


def cases_table(cases, parameters):
    currencies = {c.costs.currency for c in cases}
    currency = next(iter(currencies)) if len(currencies) == 1 else None
    head = ["case", *parameters, "seeds", "PV panels", "banks", "cheapest configuration", "grid energy (kWh/year)",
            "PV wasted (kWh/year)", "renewable share", "NPC" + (f" ({currency})" if currency else "")]
    numeric = range(len(head) - 4, len(head))
    return '<div class="wide" data-table="cases">' + html_table(head, [case_row(c, currency) for c in cases],
                                                                  numeric=numeric) + "</div>"


kBestCsvValues = ["grid_energy_kwh", "pv_waste_kwh", "renewable_fraction"]


def write_best_csv(path, cases, parameters):
    """Each case's cheapest configuration that meets the limits, its values as
    the batch wrote them and its prices; empty where none meets them."""
    head = ["case", *parameters, "replicates", "panels", "banks", "pv_peak_kwp", "battery_usable_kwh"]
    head += [f"{c}{s}" for c in kBestCsvValues for s in ("", "_p5", "_p95")]
    head += ["capex", "npc", "lcoe_per_kwh", "currency"]
    with open(path, "w", encoding="utf-8", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(head)
        for case in cases:
            row = [case.name, *case.parameters, str(case.replicates)]
            run = case.sizing.optimum
            if run is None:
                writer.writerow(row + [""] * (len(head) - len(row)))
                continue
            row += [case.text(c, run) for c in ("panels", "banks", "pv_peak_kwp", "battery_usable_kwh")]
            for c in kBestCsvValues:
                row.append(case.text(c, run))
                row += [case.text(c, run, s) if case.replicated else "" for s in ("p5", "p95")]
            p = case.sizing.prices
            row += [f"{p.capex[run]:.6f}", f"{p.npc[run]:.6f}",
                    f"{p.lcoe[run]:.6f}" if np.isfinite(p.lcoe[run]) else "", case.costs.currency]
            writer.writerow(row)


def cases_costs_text(cases):
    kinds = {(c.costs, c.costs_source) for c in cases}
    if len(kinds) == 1:
        costs, source = next(iter(kinds))
        return costs_text(costs, source)
    return ("Costs from each case's study record (cases/NAME/sitesim-study.toml), or the defaults of the site file "
            "where it has none; they differ between the cases, and each is priced with its own.")


def cases_header(report, table, cases, parameters):
    replicated = [c.name for c in cases if c.replicated]
    lines = [("Batch", os.path.normpath(report.dir)),
             ("Cases", f"{len(cases)}" + (f", {len(replicated)} with seed replicates ({', '.join(replicated)})"
                                          if replicated else ", none with seed replicates")),
             ("Simulated years", str(len(table))),
             ("Case parameters", ", ".join(parameters) or "none: the cases differ in name only")]
    limits = next((c.sizing.limits_text() for c in cases if c.sizing.limited), "")
    lines.append(("Limits", limits or "none given (--grid-max, --renewable-min)"))
    return '<div data-table="header">' + html_table(None, lines) + "</div>"


def case_limits(grid_max, renewable_min):
    limits = {}
    if grid_max is not None:
        limits["grid"] = (grid_max, "--", f"dashed red line: the grid-energy limit of {grid_max:g} kWh/year")
    if renewable_min is not None:
        limits["renewable"] = (renewable_min, "-.",
                               f"dash-dotted red line: the renewable-share limit of {renewable_min:g}")
    return limits


def load_batch(directory, out):
    """The page of a batch directory, with its cases.csv and replicates.csv
    loaded: (report, cases.csv, replicates.csv), a table None when missing
    or malformed."""
    report = Report(directory, out)
    cases = report.load(kCasesTable, load_cases_csv, "nothing to compare")
    replicates = report.load(kReplicatesTable, load_replicates_csv,
                             "the cases with seed replicates are left out")
    return report, cases, replicates


def report_cases(loaded, site_costs, site_name, grid_max, renewable_min, panels):
    report, table, replicates = loaded
    os.makedirs(report.out, exist_ok=True)
    cases, parameters = [], []
    if table is not None:
        parameters = parameter_columns(table)
        cases = batch_cases(report, table, replicates)
        price_cases(report, cases, site_costs, site_name, grid_max, renewable_min)
    section = report.section(f"The cases ({kCasesTable})")
    if cases:
        section.append(cases_table(cases, parameters))
        limits = cases[0].sizing.limits_text()
        what = f"the cheapest that meets the limits ({limits})" if limits else "the cheapest, with no limit given"
        words = (f"PV panels and banks: the counts each case's sweep ran. Its configuration is {what}, by net "
                 "present cost (NPC). A case with seed replicates is sized on the means over its seeds: the limits "
                 "apply to them, and the NPC of the means is the mean of the seeds' NPCs; below each of its values, "
                 "the 5th and 95th percentiles over the seeds in brackets.")
        section.append(f'<p>{html.escape(words)} <a href="{kBestCsv}">{kBestCsv}</a>: the same, the values as the '
                       "batch wrote them.</p>")
        section.append(f"<p>{html.escape(cases_costs_text(cases))}</p>")
        write_best_csv(os.path.join(report.out, kBestCsv), cases, parameters)
        figures = report.section("The cases compared")
        axes = CaseAxes(cases, panels, case_limits(grid_max, renewable_min))
        for value in kCaseValues:
            case_figure(report, figures, axes, value)
    else:
        report.note(section, "cases", "No case to compare.")
    header = cases_header(report, table, cases, parameters) if table is not None else ""
    report.write_page(f"sitesim comparison of the cases of {os.path.basename(os.path.abspath(report.dir))}", header)
    print(f"sitesim-report: {report.figure_count} figures in {os.path.join(report.out, 'index.html')}")
    return 1 if report.failed else 0


# --- the command line ----------------------------------------------------------

def limit_value(low, high, what):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError(f"{text} is out of range (expected {what})")
        return value
    return parse


def panels_choice(text):
    if text in ("all", "best"):
        return text
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither all, best nor a panel count") from None
    if count < 0:
        raise argparse.ArgumentTypeError(f"{text} is not a panel count (0 or more)")
    return count


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="sitesim-report",
        usage="%(prog)s DIR [DIR ...] [options]\n       %(prog)s --cases BATCH_DIR [options]",
        description="Builds the HTML report of a sitesim study (DIR/report/index.html), with its sizing table "
                    "(sizing.csv beside it); with two or more studies, a page that compares them on the "
                    "configurations they have in common (DIR1/report/compare/index.html, with comparison.csv); "
                    "with --cases, a page that compares the cases of a sitesim-batch directory.")
    parser.add_argument("dirs", nargs="*", metavar="DIR", help="a study directory; two or more are compared")
    parser.add_argument("--partial", action="store_true",
                        help="report a study whose record says it failed or was interrupted "
                             "(refused without it): the figures show the runs it made")
    parser.add_argument("--cases", metavar="BATCH_DIR",
                        help="compare the cases of a batch (the --out DIR of sitesim-batch), from its cases.csv and "
                             "replicates.csv: grid energy, PV waste and renewable share over the battery-bank "
                             "count, one line per case (and PV panel count, see --panels), the mean and a band "
                             "from the 5th to the 95th percentile for a case with seed replicates; a table of the "
                             "cases, their parameters and their cheapest configuration (cases_best.csv). Written "
                             "to BATCH_DIR/report/index.html unless --out")
    parser.add_argument("--panels", type=panels_choice, metavar="all|best|COUNT",
                        help="with --cases, the lines of each case: one per PV panel count (all), one at the panel "
                             "count of its cheapest configuration (best) or one at COUNT panels (default: all "
                             f"while there are at most {kMostCaseLines} lines and {len(kCaseLineStyles)} panel "
                             "counts, else best)")
    parser.add_argument("--grid-max", type=limit_value(0, math.inf, "kWh, 0 or more"), metavar="KWH",
                        help="sizing: only the configurations that draw at most KWH kWh a year from the SG")
    parser.add_argument("--renewable-min", type=limit_value(0, 1, "a fraction from 0 to 1"), metavar="FRACTION",
                        help="sizing: only the configurations whose renewable share (1 - grid energy / "
                             "consumption) is at least FRACTION")
    parser.add_argument("--site", metavar="FILE",
                        help="price with the [costs] of this site file instead of those of the study record")
    parser.add_argument("--out", metavar="DIR",
                        help="write the page and its files to DIR (default: DIR/report for one study, "
                             "DIR1/report/compare for a comparison, BATCH_DIR/report for --cases)")
    args = parser.parse_args(argv[1:])
    if args.cases is not None and args.dirs:
        parser.error("--cases compares the cases of one batch: give no study directory beside it")
    if args.cases is None and not args.dirs:
        parser.error("give a study directory (DIR), several to compare, or --cases BATCH_DIR")
    if args.panels is not None and args.cases is None:
        parser.error("--panels goes with --cases")
    return args


def usage_error(text):
    print(f"sitesim-report: {text}", file=sys.stderr)
    return 2


def main_cases(args, site_costs):
    """sitesim-report --cases DIR; exit status 2 before anything is written
    for a directory that is not a batch or a panel count no case ran."""
    directory = args.cases
    if not os.path.isdir(directory):
        return usage_error(f"{directory} is not a directory")
    if not os.path.exists(os.path.join(directory, kCasesTable)):
        return usage_error(f"{directory} has no {kCasesTable}: not the directory of a complete batch "
                           "(sitesim-batch writes it once every study is done)")
    loaded = load_batch(directory, args.out or os.path.join(directory, "report"))
    table = loaded[1]
    if isinstance(args.panels, int) and table is not None and args.panels not in table.numbers("panels"):
        counts = sorted({int(p) for p in table.numbers("panels")})
        return usage_error(f"--panels {args.panels}: no case ran {args.panels} panels "
                           f"({kCasesTable} has {', '.join(map(str, counts))})")
    return report_cases(loaded, site_costs, args.site, args.grid_max, args.renewable_min, args.panels)


def main(argv):
    args = parse_arguments(argv)
    for directory in args.dirs:
        if not os.path.isdir(directory):
            return usage_error(f"{directory} is not a directory")
        outcome = unfinished_outcome(directory)
        if outcome is not None and not args.partial:
            print(f"sitesim-report: {directory}: the study did not complete ({kRecordName}: outcome = "
                  f"\"{outcome}\"): its files hold only the runs it made; --partial reports those",
                  file=sys.stderr)
            return 1
    names = [os.path.realpath(d) for d in args.dirs]
    if len(set(names)) < len(names):
        return usage_error("a study is given twice")
    site_costs = None
    if args.site is not None:
        try:
            site_costs = read_site_costs(args.site)
        except InputError as e:
            return usage_error(str(e))
    plt.rcParams.update(kPaperStyle)
    if args.cases is not None:
        return main_cases(args, site_costs)
    if len(args.dirs) == 1:
        out = args.out or os.path.join(args.dirs[0], "report")
        return report_study(args.dirs[0], out, site_costs, args.site, args.grid_max, args.renewable_min)
    out = args.out or os.path.join(args.dirs[0], "report", "compare")
    return compare_studies(args.dirs, out, site_costs, args.site, args.grid_max, args.renewable_min)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
