"""The package's readers of the study files: summary.csv, cases.csv and
replicates.csv as DataFrames equal to pandas.read_csv's, value for value and
dtype for dtype, whether the core forms the columns or leaves a text to
pandas; the readers import without the core or pandas."""

import io
import os
import subprocess
import sys

import pandas as pd
import pandas.testing as pdt
import pytest

from sitesim import _core, tables

kHeader = "case,panels,banks,grid_energy_kwh,renewable_fraction\n"


@pytest.mark.parametrize("text, by_core", [
    (kHeader + ",1,1,4251.212702,0.580453\n,1,2,3755.148667,0.629409\n", True),
    (kHeader + "a,1,1,10,0.5\nb,2,1,-0.000000,1\n", True),              # names; -0
    (kHeader + "a,1,1,10,\n,2,1,3,0.25\n", True),                       # an empty share, an empty name
    (kHeader + "a,1,1,123456789012345,0.1\n", True),                    # 15 digits
    (kHeader + "a,1,1,1234567890123.4567,0.1\n", False),                # more than a double holds exactly
    (kHeader + "a,1,1,1e3,0.1\n", False),                               # an exponent
    (kHeader + "NA,1,1,1,0.1\nb,1,2,1,0.1\n", False),                   # a name pandas reads as NaN
    (kHeader + "True,1,1,1,0.1\n", False),                              # a name pandas reads as a bool
    (kHeader + "inf,1,1,1,0.1\n", False),
    (kHeader + "1,1,1,1,0.1\nb,1,2,1,0.1\n", False),                    # names and numbers in one column
    (kHeader + '"a,b",1,1,1,0.1\n', False),                             # a quoted field
    (kHeader + "a,1,1,1,0.1\r\n", False),
    (kHeader + "a,1,1,1,0.1\n\nb,1,2,1,0.1\n", False),                  # a blank line
    (kHeader, False),                                                   # no rows
    ("a,a,b\n1,2,3\n", False),                                          # a repeated column
    ("a,,b\n1,2,3\n", False),                                           # an unnamed column
    ("a,b\n1,2,3\n", False),                                            # a field too many
    ("a,b\n99999999999999999999,1\n", False),                           # beyond int64
    ("a,b\n.5,1\n", False),
    ("a,b\n-,1\n", False),
])
def test_a_csv_text_is_the_frame_pandas_reads(text, by_core):
    data = text.encode()
    assert (_core.summary_columns(data) is not None) == by_core
    try:
        expected = pd.read_csv(io.BytesIO(data))
    except Exception as e:  # pandas' own error, raised as pandas raises it
        with pytest.raises(type(e)):
            tables.frame_of_csv_bytes(data)
        return
    frame = tables.frame_of_csv_bytes(data)
    pdt.assert_frame_equal(frame, expected, check_exact=True)
    assert list(frame.dtypes) == list(expected.dtypes)


def test_the_readers_import_without_the_core_or_pandas():
    code = ("import sys, sitesim.tables as t; t.read_summary_rows; "
            "print(sorted(m for m in ('sitesim._core', 'pandas', 'matplotlib') if m in sys.modules))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_headerless_columns_are_the_cores():
    assert tables.headerless_columns("energyprice.txt") == ["price"]
    assert tables.headerless_columns("my_result_check.txt")[:2] == ["day", "hh"]
