"""The report's cost model (sitesim_report/sizing.py, copied here by the
build), with what it takes from the program (program.py) answered by the
core this package is built on instead of a sitesim process."""
