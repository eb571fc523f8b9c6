"""What the report takes from the sitesim program instead of keeping copies:
the complete default site file (`sitesim --print-site`), the columns of the
output files without a header line and the accepted range of every site-file
key (`sitesim --print-schema`). The program is the one beside sitesim-report
(SITESIM_REPORT_PROGRAM, which the sitesim-report script sets), else sitesim
on the PATH."""

import functools
import os
import shutil
import subprocess
import tomllib

__all__ = ["ProgramError", "program_path", "version", "site_defaults", "schema", "headerless_columns", "key_range"]

kProgramVariable = "SITESIM_REPORT_PROGRAM"


class ProgramError(Exception):
    """The sitesim program cannot be found or run; the message says which."""


def program_path():
    path = os.environ.get(kProgramVariable) or shutil.which("sitesim")
    if not path or not os.access(path, os.X_OK):
        raise ProgramError("the sitesim program is not beside sitesim-report nor on the PATH "
                           f"(set {kProgramVariable} to it)")
    return path


def _toml_of(option):
    path = program_path()
    try:
        done = subprocess.run([path, option], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ProgramError(f"{path} {option} cannot run: {e}") from None
    if done.returncode != 0:
        raise ProgramError(f"{path} {option} failed (exit status {done.returncode}): "
                           f"{done.stderr.decode(errors='replace').strip()}")
    try:
        return tomllib.loads(done.stdout.decode())
    except (UnicodeError, tomllib.TOMLDecodeError) as e:
        raise ProgramError(f"{path} {option} printed no TOML the report can read: {e}") from None


@functools.cache
def version():
    """The version line of the sitesim beside the report, as it prints it
    (`sitesim --version`), without the program's name."""
    path = program_path()
    try:
        done = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise ProgramError(f"{path} --version cannot run: {e}") from None
    words = done.stdout.strip().split(maxsplit=1)
    if done.returncode != 0 or len(words) < 2:
        raise ProgramError(f"{path} --version printed no version")
    return words[1]


@functools.cache
def site_defaults():
    """The complete default site file as its tables."""
    return _toml_of("--print-site")


@functools.cache
def schema():
    """{"columns": {file name: [column]}, "keys": {dotted key: {type, min, max, ...}}}."""
    return _toml_of("--print-schema")


def headerless_columns(name):
    """The columns of the output file `name`, which has no header line."""
    return schema()["columns"][name]


def key_range(key):
    """The type and range of a site-file key by its dotted name: a dict with
    "type" and, for a bounded number, "min", "max", "min_open", "max_open"
    and "text"."""
    return schema()["keys"][key]
