"""The tables of a study's output files: columns found by their names in a
header line, or for the files without one by the names the program gives
(`sitesim --print-schema`); appended files read from their latest run or
their last year. Every problem names the file and the line. No drawing."""

import csv
import os

import numpy as np

from . import sizing
from .program import headerless_columns

__all__ = ["rows_before", "kSlots", "kDays", "InputError", "Table", "read_lines", "make_table", "read_headed", "read_plain",
           "read_csv", "one_year", "last_year", "kSgAnswers", "kSgScores", "kClasses", "load_summary",
           "kSizingColumns", "load_summary_csv", "load_small", "load_mine", "load_reductions", "load_last_year",
           "tail_lines", "field"]


kSlots = 17520
kDays = 365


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
