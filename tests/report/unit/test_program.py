"""What the report takes from the program: its schema names every key of
the default site file, with a type and a range the default meets."""

import math

from sitesim_report import program
from sitesim_report.study import flatten


# Keys with no default value: the default file shows them commented out.
kNoDefault = {"pv.weather", "pv.kwp_per_panel"}


def test_the_schema_has_every_key_of_the_default_site_file():
    defaults = flatten({k: v for k, v in program.site_defaults().items() if k != "study"})
    keys = program.schema()["keys"]
    assert set(keys) - kNoDefault == set(defaults)
    kinds = {"string": str, "boolean": bool, "integer": int}
    for key, value in defaults.items():
        spec = keys[key]
        if spec["type"] in kinds:
            assert type(value) is kinds[spec["type"]], key
        for element in value if isinstance(value, list) else [value]:
            if "min" in spec:
                low = spec["min"] < element if spec["min_open"] else spec["min"] <= element
                high = element < spec["max"] if spec["max_open"] else element <= spec["max"]
                assert low and high and math.isfinite(element), (key, element, spec["text"])


def test_the_headerless_files_have_their_columns():
    columns = program.schema()["columns"]
    assert columns["my_result_check.txt"][:2] == ["day", "hh"]
    assert columns["evs_energy_consumption.txt"] == ["day", "ev_energy"]
    assert columns["energyprice.txt"] == columns["energyprice_nohouse.txt"] == ["price"]
