"""sitesim from Python: the site file's model, studies run by the program's own
core in memory or in a folder, and their tables as pandas DataFrames.

    import sitesim
    site = sitesim.Site("examples/sites/site.toml", battery__efficiency=0.9)
    study = sitesim.run(site, panels=20, banks=50, seed=1)
    study.summary                      # summary.csv as a DataFrame
    study.sizing(grid_max=400)         # the sizing table, cheapest first
"""

import tomllib

from . import _core
from ._core import SiteError, version as __version__
from .site import Site
from .study import Study, StudyError, run
from .load import load

__all__ = ["Site", "SiteError", "Study", "StudyError", "run", "load", "default_site",
           "summary_columns"]


def default_site():
    """The built-in site as a dict of the site file's layout, every key at its
    default (what `sitesim --print-site` writes)."""
    return tomllib.loads(_core.default_site_text())


def summary_columns():
    """summary.csv's columns, in their order, as the core writes them."""
    return list(_core.summary_csv_columns())
