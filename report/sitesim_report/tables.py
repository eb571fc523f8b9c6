"""The tables of a study's output files: the readers of the Python module
sitesim (sitesim.tables), which the report, sitesim.load() and sitesim-batch
share."""

from sitesim.tables import *  # noqa: F401,F403
from sitesim.tables import __all__  # noqa: F401
