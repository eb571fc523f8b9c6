"""What the report takes from the core instead of keeping copies: the
complete default site file (what `sitesim --print-site` prints), the columns
of the output files without a header line and the accepted range of every
site-file key (`sitesim --print-schema`), all from the core of the Python
module sitesim (beside sitesim-report, whose script puts it on the path);
and the sitesim program that runs the base case and --trace-optimum, the one
beside sitesim-report (SITESIM_REPORT_PROGRAM, which the sitesim-report
script sets), else sitesim on the PATH."""

import functools
import os
import shutil

__all__ = ["ProgramError", "program_path", "version", "site_defaults", "schema", "headerless_columns", "key_range"]

kProgramVariable = "SITESIM_REPORT_PROGRAM"


class ProgramError(Exception):
    """The sitesim program or the core cannot be found or run; the message says which."""


def program_path():
    path = os.environ.get(kProgramVariable) or shutil.which("sitesim")
    if not path or not os.access(path, os.X_OK):
        raise ProgramError("the sitesim program is not beside sitesim-report nor on the PATH "
                           f"(set {kProgramVariable} to it)")
    return path


@functools.cache
def _core():
    try:
        from sitesim import _core as core
    except ImportError as e:
        raise ProgramError(f"the Python module sitesim, whose core gives the report its tables, cannot be "
                           f"imported ({e}): it is built beside sitesim-report when pybind11 and Python's "
                           "headers are installed (tools/install-deps.sh)") from None
    return core


@functools.cache
def version():
    """The version of the core beside the report as `sitesim --version`
    prints it, without the program's name."""
    core = _core()
    return f"{core.version}\ncommit {core.build_commit}"


@functools.cache
def site_defaults():
    """The complete default site file as its tables."""
    _core()
    from sitesim.cost_model import program
    return program.site_defaults()


@functools.cache
def schema():
    """{"columns": {file name: [column]}, "keys": {dotted key: {type, min, max, ...}}}."""
    core = _core()
    from sitesim.cost_model import program
    return {"columns": core.headerless_columns(), "keys": program.schema()["keys"]}


def headerless_columns(name):
    """The columns of the output file `name`, which has no header line."""
    return schema()["columns"][name]


def key_range(key):
    """The type and range of a site-file key by its dotted name: a dict with
    "type" and, for a bounded number, "min", "max", "min_open", "max_open"
    and "text"."""
    return schema()["keys"][key]
