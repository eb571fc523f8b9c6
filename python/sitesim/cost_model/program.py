"""What the report's cost model asks the program (sitesim_report/program.py):
here from the core itself, so that the module needs no sitesim on the PATH."""

import functools
import tomllib


@functools.cache
def site_defaults():
    """The complete default site file as its tables."""
    from .. import _core
    return tomllib.loads(_core.default_site_text())


@functools.cache
def schema():
    """{"keys": {dotted key: {type, min, max, ...}}}, as `sitesim --print-schema` gives them."""
    from .. import _core
    return tomllib.loads("[keys]\n" + _core.key_ranges_text())


def key_range(key):
    """The type and range of a site-file key by its dotted name."""
    return schema()["keys"][key]
