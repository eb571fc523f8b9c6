"""sitesim-report: the HTML report of a sitesim study, its sizing, the
comparison of studies and of the cases of a batch, and the designs of a
study over several weather years.

Modules by role: reading tables (tables, program, study), pure computation
(sizing, selection, cases, words, base_case, exceedance, years), the page
(page), drawing (figures/), the pages' assembly (study_page, compare,
cases_page, years_page) and the command line (cli). Only figures/ and the pages' assembly import matplotlib."""

__all__ = ["main"]


def main(argv):
    """Runs sitesim-report with argv (argv[0] the program's name); the exit status."""
    from .cli import main as run
    return run(argv)
