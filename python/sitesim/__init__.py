"""sitesim from Python: the site file's model, studies run by the program's own
core in memory or in a folder, and their tables as pandas DataFrames.

    import sitesim
    site = sitesim.Site("examples/sites/site.toml", battery__efficiency=0.9)
    study = sitesim.run(site, panels=20, banks=50, seed=1)
    study.summary                      # summary.csv as a DataFrame
    study.sizing(grid_max=400)         # the sizing table, cheapest first

The core and pandas are loaded when a name that needs them is first used, so
that `sitesim.tables` (the readers of the study files, in plain Python) can
be imported by itself.
"""

import importlib
import tomllib

__all__ = ["Site", "SiteError", "Study", "StudyError", "run", "load", "default_site",
           "summary_columns"]

# The names of the package and the module each comes from.
kNames = {"Site": "site", "Study": "study", "StudyError": "study", "run": "study", "load": "load"}


def __getattr__(name):
    if name in kNames:
        value = getattr(importlib.import_module(f".{kNames[name]}", __name__), name)
    elif name in ("SiteError", "__version__"):
        from . import _core
        value = _core.SiteError if name == "SiteError" else _core.version
    else:
        raise AttributeError(f"module 'sitesim' has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__) | {"__version__"})


def default_site():
    """The built-in site as a dict of the site file's layout, every key at its
    default (what `sitesim --print-site` writes)."""
    from . import _core
    return tomllib.loads(_core.default_site_text())


def summary_columns():
    """summary.csv's columns, in their order, as the core writes them."""
    from . import _core
    return list(_core.summary_csv_columns())
