"""The report package's unit tests: its pure modules on small tables, its
figures on a bare Figure. The package comes from the source tree; the
program whose tables it reads (SITESIM_REPORT_PROGRAM, which CTest sets)
must be there for the tests that price or read headerless files."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "report"))
