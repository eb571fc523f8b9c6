"""Reading the study's tables: columns by name, the latest run of appended
files, the last year of the EV file read from its end, and messages that
name the file and the line."""

import numpy as np
import pytest

from sitesim_report import tables
from sitesim_report.tables import InputError


def write(tmp_path, name, lines):
    path = tmp_path / name
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return str(path)


def test_a_repeated_header_starts_the_latest_run(tmp_path):
    path = write(tmp_path, "output_result.txt", ["a\tb", "1\t2", "", "a\tb", "3\t4", "5\t6"])
    table = tables.read_headed(path)
    assert table.header_line == 4
    assert table.numbers("b").tolist() == [4.0, 6.0]
    assert table.lines == [5, 6]


@pytest.mark.parametrize("lines, column, message", [
    (["a\tb", "1\tx"], "b", "t.txt line 2: field 2 (b) is not a number: 'x'"),
    (["a\tb", "1\t2\t3"], "b", "t.txt line 2: 3 fields, expected 2"),
    (["a\tb"], "c", "t.txt line 1: no column 'c' in the header"),
    (["a\ta", "1\t2"], "a", "t.txt line 1: column 'a' appears 2 times in the header"),
    ([], "a", "t.txt: empty, expected a header line"),
])
def test_a_malformed_table_names_its_file_and_line(tmp_path, lines, column, message):
    path = write(tmp_path, "t.txt", lines)
    with pytest.raises(InputError, match=f"^{message.replace('(', '[(]').replace(')', '[)]')}$"):
        tables.read_headed(path).numbers(column)


def test_blank_fields_of_a_csv_are_undefined_numbers(tmp_path):
    path = write(tmp_path, "summary.csv", ["x,y", "1,", "2,3"])
    table = tables.read_csv(path)
    assert np.isnan(table.numbers("y")[0]) and table.numbers("y")[1] == 3.0


@pytest.mark.parametrize("count, block", [(3, 1 << 20), (3, 4), (10, 7), (1, 1)])
def test_tail_lines_are_the_last_lines_with_their_numbers(tmp_path, count, block):
    lines = [f"{k}\t{k * 10}" for k in range(1, 8)]
    path = write(tmp_path, "e.txt", lines[:3] + [""] + lines[3:])
    expected = [(n, line.split("\t")) for n, line in enumerate(lines[:3] + [""] + lines[3:], start=1) if line]
    assert tables.tail_lines(path, count, block) == expected[-count:]


def test_tail_lines_of_an_empty_file(tmp_path):
    assert tables.tail_lines(write(tmp_path, "e.txt", []), 5) == []


def test_the_last_year_of_an_appended_file(tmp_path):
    rows = [f"{day}\t{k}" for k in range(tables.kSlots + 5) for day in [k // 48 + 1]]
    path = write(tmp_path, "evs_energy_consumption.txt", rows)
    table = tables.load_last_year(path)
    assert len(table) == tables.kSlots
    assert table.numbers("ev_energy")[0] == 5.0 and table.lines[0] == 6
    short = write(tmp_path, "energyprice.txt", ["1.5"] * 10)
    with pytest.raises(InputError, match="energyprice.txt: 10 rows, expected at least 17520"):
        tables.load_last_year(short)
    empty = write(tmp_path, "evs_energy_consumption.txt", [])
    assert len(tables.load_last_year(empty, allow_empty=True)) == 0
    with pytest.raises(InputError):
        tables.load_last_year(empty)


def test_the_rows_before_the_study_are_left_out(tmp_path):
    rows = [f"{k}.5" for k in range(tables.kSlots + 10)]
    path = write(tmp_path, "energyprice.txt", rows)
    assert tables.load_last_year(path, skip=10).numbers("price")[0] == 10.5
    with pytest.raises(InputError, match="energyprice.txt: 5 rows, expected at least 17520"):
        tables.load_last_year(path, skip=len(rows) - 5)
    record = {"record": {"rows_before": {"energyprice.txt": 7, "other.txt": True}}}
    assert [tables.rows_before(record, n) for n in ("energyprice.txt", "other.txt", "none.txt")] == [7, 0, 0]
    assert tables.rows_before(None, "energyprice.txt") == 0
