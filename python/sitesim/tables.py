"""The tables of a study's and a batch's files, read once for every user
(sitesim.load, sitesim-report, sitesim-batch's collect step): columns found
by their names in a header line, or for the files without one by the names
the core gives (`sitesim --print-schema`); appended files read from their
latest run or their last year; the study record; summary.csv, cases.csv and
replicates.csv as pandas DataFrames or as the rows of their text. Every
problem names the file and the line. No drawing; the core and pandas are
imported when a reader needs them, so that the batch's collect step (text
only) imports neither."""

import csv
import io
import operator
import os
import tomllib

import numpy as np

from .cost_model.sizing import kPriceColumns

__all__ = ["rows_before", "kSlots", "kDays", "InputError", "Table", "read_lines", "make_table", "read_headed", "read_plain",
           "read_csv", "one_year", "last_year", "kSgAnswers", "kSgScores", "kClasses", "load_summary",
           "kSizingColumns", "load_summary_csv", "load_small", "load_mine", "load_reductions", "load_last_year",
           "tail_lines", "field", "headerless_columns", "kRecordName", "read_toml", "load_record", "read_record",
           "csv_frame", "frame_of_csv_bytes", "read_summary_rows", "kTraceFormats", "read_traces"]


kSlots = 17520
kDays = 365
kRecordName = "sitesim-study.toml"


def headerless_columns(name):
    """The columns of the output file `name`, which has no header line, as
    the core's row writers write them."""
    from . import _core
    return list(_core.headerless_columns()[name])


class InputError(Exception):
    """A malformed input file: the message names the file and the line."""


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
            fields = map(operator.itemgetter(i), self.rows)
            if self.blanks:
                fields = (field or "nan" for field in fields)
            try:  # float() of every field at once; a field it refuses is found below
                self._numbers[column] = np.fromiter(map(float, fields), float, len(self.rows))
                return self._numbers[column]
            except ValueError:
                pass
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


def read_plain(path, names):
    """A file without a header line; `names` are its columns."""
    return make_table(os.path.basename(path), names, read_lines(path), 0)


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
kSizingColumns = kPriceColumns + ["renewable_fraction", "pv_peak_kwp", "battery_usable_kwh"]


def load_summary_csv(path):
    table = read_csv(path)
    if not len(table):
        raise InputError(f"{table.name}: no runs (only the header line)")
    return table.require(kSizingColumns, ["case"])


def load_small(path):
    table = one_year(read_headed(path))
    return table.require(["FE", "consafterwifi", "RE_prod", "energ_grid"], ["SGmessage"])


def load_mine(path):
    columns = headerless_columns("my_result_check.txt")
    return one_year(read_plain(path, columns)).require(columns)


def load_reductions(path, skip=0):
    return one_year(read_headed(path, skip)).require(kClasses)


def load_last_year(path, allow_empty=False, skip=0):
    """The last year of a file without a header line that every run appends
    to, read from its end, of its lines after the first `skip` (those of the
    studies before); an empty table for an empty file when `allow_empty`."""
    name = os.path.basename(path)
    columns = headerless_columns(name)
    numbered = [(n, fields) for n, fields in tail_lines(path, kSlots) if n > skip]
    if (numbered or not allow_empty) and len(numbered) < kSlots:
        raise InputError(f"{name}: {len(numbered)} rows, expected at least {kSlots} (one year)")
    return make_table(name, columns, numbered, 0).require(columns)


def tail_lines(path, count, block=1 << 20):
    """The last `count` non-empty lines of a file as (line number, fields)
    pairs, as read_lines gives them, reading only the end of the file (and
    counting the lines before it)."""
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        start = f.tell()
        data = b""
        while start > 0 and data.count(b"\n") <= count:
            step = min(block, start)
            start -= step
            f.seek(start)
            data = f.read(step) + data
        f.seek(0)
        before, left = 0, start
        while left > 0:
            chunk = f.read(min(block, left))
            before += chunk.count(b"\n")
            left -= len(chunk)
    pieces = data.split(b"\n")
    if pieces and pieces[-1] == b"":
        pieces.pop()
    numbered = [(before + k + 1, piece) for k, piece in enumerate(pieces)]
    if start > 0:
        numbered = numbered[1:]  # the first piece may be the end of a line
    kept = [(n, p.decode("utf-8", errors="replace").split("\t")) for n, p in numbered if p]
    return kept[-count:]


def field(table, row, name, missing=""):
    """The text of column `name` in row `row`, as written; `missing` for a
    column the table lacks."""
    return table.rows[row][table.names.index(name)] if name in table.names else missing


def rows_before(record, name):
    """The lines the appended file `name` held before the study, as its
    record says ([record.rows_before]); 0 without a record or a count. The
    study's own rows come after them."""
    counts = (record or {}).get("record", {}).get("rows_before", {})
    count = counts.get(name, 0) if isinstance(counts, dict) else 0
    return count if isinstance(count, int) and not isinstance(count, bool) and count > 0 else 0


# --- the study record ---------------------------------------------------------

def read_toml(path):
    """A TOML file's tables; a file that is not TOML (its line and column
    named) or not UTF-8 is an InputError naming it."""
    name = os.path.basename(path)
    try:
        with open(path, "rb") as f:
            return tomllib.load(f)
    except tomllib.TOMLDecodeError as e:  # its text gives the line and column
        raise InputError(f"{name}: {e}") from None
    except UnicodeError as e:
        raise InputError(f"{name}: not UTF-8 ({e})") from None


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


def read_record(directory):
    """The study record of a study directory as a dict; None without one."""
    path = os.path.join(directory, kRecordName)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return tomllib.load(f)


# --- summary.csv, cases.csv and replicates.csv ---------------------------------

def frame_of_csv_bytes(data):
    """The DataFrame that pandas.read_csv gives of a CSV text with a header
    line (summary.csv, cases.csv, replicates.csv), value for value and dtype
    for dtype: formed from the core's columns without pandas' reader where
    the core can tell what pandas would make of every field, else by it."""
    import pandas as pd
    from . import _core
    columns = _core.summary_columns(data)
    if columns is None:
        return pd.read_csv(io.BytesIO(data))
    return pd.DataFrame({name: values if isinstance(values, np.ndarray) else np.array(values, dtype=object)
                         for name, values in columns}, copy=False)


def csv_frame(path):
    """A CSV file with a header line as pandas.read_csv reads it."""
    with open(path, "rb") as f:
        return frame_of_csv_bytes(f.read())


def read_summary_rows(path):
    """summary.csv's text, its header and its rows (lists of the fields as
    written), as the csv module reads them; an empty file is a ValueError."""
    with open(path, newline="", encoding="utf-8") as file:
        text = file.read()
    rows = list(csv.reader(io.StringIO(text), strict=True))
    if not rows:
        raise ValueError(f"{path}: empty")
    return text, rows[0], rows[1:]


# --- the trace run's files as DataFrames -----------------------------------------

# The file of each trace format, how pandas reads it, and what is kept of
# files that every program run in the folder appends to (the last run's
# 17520 rows), as docs/outputs.md reads them. None: the core's columns of a
# file without a header line.
kHouseholdColumns = ["day", "hh", "SGmess", "ForecastEnergy", "watts_diff(Wh)", "SGcons_battery",
                     "reduced0", "reduced1", "reduced2", "reduced3", "reduced4",
                     "totReducedEnergy", "ifdeletepenalty", "numpenalty"]
kLastYear = "last year"
kTraceFormats = {
    "result_check": ("result_check.txt", dict(sep="\t"), None),
    "result_check_small": ("result_check_small.txt", dict(sep="\t"), None),
    "my_result_check": ("my_result_check.txt", dict(sep="\t", header=None, names=None), None),
    "evs_energy_consumption": ("evs_energy_consumption.txt", dict(sep="\t", header=None, names=None), "runs"),
    "elconsumption_nomanagement": ("elconsumption_nomanagement.txt", dict(sep="\t"), kLastYear),
    "elconsumption_management": ("elconsumption_management.txt", dict(sep="\t"), kLastYear),
    "elconsumption_amountreduction": ("elconsumption_amountreduction.txt", dict(sep="\t"), kLastYear),
    "elconsumption_reducedforcluster": ("elconsumption_reducedforcluster.txt", dict(
        sep="\t", header=None, names=kHouseholdColumns), "numeric rows"),
    "energyprice": ("energyprice.txt", dict(header=None, names=None), kLastYear),
    "energyprice_nohouse": ("energyprice_nohouse.txt", dict(header=None, names=None), kLastYear),
    "traffic_matrix": ("traffic_matrix.csv", dict(skipinitialspace=True, index_col=False), None),
    "forecast_energy_consumption": ("forecast_energy_consumption.csv", dict(
        skipinitialspace=True, usecols=range(19)), None),
    "forecast_energy_consumption_ROD": ("forecast_energy_consumption_ROD.csv", dict(
        skipinitialspace=True, usecols=range(19)), None),
}


def _kept(frame, keep):
    import pandas as pd
    if keep == kLastYear:
        return frame.tail(kSlots).apply(pd.to_numeric).reset_index(drop=True)
    if keep == "numeric rows":
        return frame[pd.to_numeric(frame.day, errors="coerce").notna()].apply(
            pd.to_numeric).reset_index(drop=True)
    if keep == "runs":
        frame["run"] = frame.index // kSlots
    return frame


def read_traces(directory):
    """The trace formats of a study directory that holds them, as DataFrames."""
    import pandas as pd
    traces = {}
    for name, (file, options, keep) in kTraceFormats.items():
        path = os.path.join(directory, file)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            if "names" in options and options["names"] is None:
                options = dict(options, names=headerless_columns(file))
            traces[name] = _kept(pd.read_csv(path, **options), keep)
    return traces
