"""python3 -m sitesim_report: the sitesim-report command."""

import sys

from .cli import main

sys.exit(main(sys.argv))
