"""The command line of sitesim-report: its options, their checks (a usage
error, status 2, before anything is written) and the page each builds."""

import argparse
import math
import matplotlib.pyplot as plt
import os
import sys

from . import program
from .cases import kCaseLineStyles, kCasesTable, kMostCaseLines
from .cases_page import load_batch, report_cases
from .compare import compare_studies
from .figures.common import kPaperStyle
from .study import kRecordName, read_site_costs, unfinished_outcome
from .study_page import report_study
from .tables import InputError
from .years import is_several_years
from .years_page import check_p_level, report_years

def limit_value(low, high, what):
    def parse(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
        if not (math.isfinite(value) and low <= value <= high):
            raise argparse.ArgumentTypeError(f"{text} is out of range (expected {what})")
        return value
    return parse


def panels_choice(text):
    if text in ("all", "best"):
        return text
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is neither all, best nor a panel count") from None
    if count < 0:
        raise argparse.ArgumentTypeError(f"{text} is not a panel count (0 or more)")
    return count


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="sitesim-report",
        usage="%(prog)s DIR [DIR ...] [options]\n       %(prog)s --cases BATCH_DIR [options]",
        description="Builds the HTML report of a sitesim study (DIR/report/index.html), with its sizing table "
                    "(sizing.csv beside it); with two or more studies, a page that compares them on the "
                    "configurations they have in common (DIR1/report/compare/index.html, with comparison.csv); "
                    "with --cases, a page that compares the cases of a sitesim-batch directory.")
    parser.add_argument("dirs", nargs="*", metavar="DIR", help="a study directory; two or more are compared")
    parser.add_argument("--version", action="store_true",
                        help="print the version (that of the sitesim beside sitesim-report, whose tables it uses) "
                             "and end")
    parser.add_argument("--partial", action="store_true",
                        help="report a study whose record says it failed or was interrupted "
                             "(refused without it): the figures show the runs it made")
    parser.add_argument("--cases", metavar="BATCH_DIR",
                        help="compare the cases of a batch (the --out DIR of sitesim-batch), from its cases.csv and "
                             "replicates.csv: grid energy, PV waste and renewable share over the battery-bank "
                             "count, one line per case (and PV panel count, see --panels), the mean and a band "
                             "from the 5th to the 95th percentile for a case with seed replicates; a table of the "
                             "cases, their parameters and their cheapest configuration (cases_best.csv). Written "
                             "to BATCH_DIR/report/index.html unless --out")
    parser.add_argument("--panels", type=panels_choice, metavar="all|best|COUNT",
                        help="with --cases, the lines of each case: one per PV panel count (all), one at the panel "
                             "count of its cheapest configuration (best) or one at COUNT panels (default: all "
                             f"while there are at most {kMostCaseLines} lines and {len(kCaseLineStyles)} panel "
                             "counts, else best)")
    parser.add_argument("--grid-max", type=limit_value(0, math.inf, "kWh, 0 or more"), metavar="KWH",
                        help="sizing: only the configurations that draw at most KWH kWh a year from the SG")
    parser.add_argument("--renewable-min", type=limit_value(0, 1, "a fraction from 0 to 1"), metavar="FRACTION",
                        help="sizing: only the configurations whose renewable share (1 - grid energy / "
                             "consumption) is at least FRACTION")
    parser.add_argument("--p-level", type=limit_value(0, 100, "a level from 0 to 100"), metavar="X",
                        help="with a study over several weather years and a limit: the design at level X, the cheapest "
                             "configuration (by mean NPC) that meets the limits in at least X %% of the years "
                             "(default 90; 100 / years <= X <= 100 - 100 / years), beside the typical-year optimum")
    parser.add_argument("--site", metavar="FILE",
                        help="price with the [costs] of this site file instead of those of the study record")
    parser.add_argument("--trace-optimum", action="store_true",
                        help="with one study, run the chosen design again from the study record, with its traces, "
                             "in DIR/report/trace-optimum (that one run; the record's sweep up to it when EV "
                             "charging carries over the bank runs), and link that study's page: the trace figures "
                             "of the design the sizing chose, not of the sweep's last run")
    parser.add_argument("--out", metavar="DIR",
                        help="write the page and its files to DIR (default: DIR/report for one study, "
                             "DIR1/report/compare for a comparison, BATCH_DIR/report for --cases)")
    args = parser.parse_args(argv[1:])
    if args.version:
        return args
    if args.cases is not None and args.dirs:
        parser.error("--cases compares the cases of one batch: give no study directory beside it")
    if args.cases is None and not args.dirs:
        parser.error("give a study directory (DIR), several to compare, or --cases BATCH_DIR")
    if args.panels is not None and args.cases is None:
        parser.error("--panels goes with --cases")
    if args.trace_optimum and (args.cases is not None or len(args.dirs) != 1):
        parser.error("--trace-optimum goes with one study directory")
    return args


def usage_error(text):
    print(f"sitesim-report: {text}", file=sys.stderr)
    return 2


def several_years_refusal(args):
    """Why the options do not go with the directories (several weather years or not), or None."""
    several = len(args.dirs) == 1 and is_several_years(args.dirs[0])
    compared = [d for d in args.dirs if len(args.dirs) > 1 and is_several_years(d)]
    if compared:
        return (f"{compared[0]} is a study over several weather years: report it alone, or compare its years "
                f"({os.path.join(compared[0], 'years', 'NAME')})")
    if several and args.trace_optimum:
        return ("--trace-optimum goes with the study of one weather year: sitesim-report "
                f"{os.path.join(args.dirs[0], 'years', 'NAME')} --trace-optimum")
    if args.p_level is None:
        return None
    if not several:
        return "--p-level goes with one study over several weather years (a directory with years.csv and years/)"
    return check_p_level(args.dirs[0], args.p_level, args.grid_max, args.renewable_min)


def main_cases(args, site_costs):
    """sitesim-report --cases DIR; exit status 2 before anything is written
    for a directory that is not a batch or a panel count no case ran."""
    directory = args.cases
    if not os.path.isdir(directory):
        return usage_error(f"{directory} is not a directory")
    if not os.path.exists(os.path.join(directory, kCasesTable)):
        return usage_error(f"{directory} has no {kCasesTable}: not the directory of a complete batch "
                           "(sitesim-batch writes it once every study is done)")
    loaded = load_batch(directory, args.out or os.path.join(directory, "report"))
    table = loaded[1]
    if isinstance(args.panels, int) and table is not None and args.panels not in table.numbers("panels"):
        counts = sorted({int(p) for p in table.numbers("panels")})
        return usage_error(f"--panels {args.panels}: no case ran {args.panels} panels "
                           f"({kCasesTable} has {', '.join(map(str, counts))})")
    return report_cases(loaded, site_costs, args.site, args.grid_max, args.renewable_min, args.panels)


def main(argv):
    args = parse_arguments(argv)
    if args.version:
        try:
            print(f"sitesim-report {program.version()}")
        except program.ProgramError as e:
            print(f"sitesim-report: {e}", file=sys.stderr)
            return 1
        return 0
    for directory in args.dirs:
        if not os.path.isdir(directory):
            return usage_error(f"{directory} is not a directory")
        outcome = unfinished_outcome(directory)
        if outcome is not None and not args.partial:
            print(f"sitesim-report: {directory}: the study did not complete ({kRecordName}: outcome = "
                  f"\"{outcome}\"): its files hold only the runs it made; --partial reports those",
                  file=sys.stderr)
            return 1
    refused = several_years_refusal(args)
    if refused:
        return usage_error(refused)
    names = [os.path.realpath(d) for d in args.dirs]
    if len(set(names)) < len(names):
        return usage_error("a study is given twice")
    try:
        program.schema()
        program.site_defaults()
    except program.ProgramError as e:
        print(f"sitesim-report: {e}", file=sys.stderr)
        return 1
    site_costs = None
    if args.site is not None:
        try:
            site_costs = read_site_costs(args.site)
        except InputError as e:
            return usage_error(str(e))
    plt.rcParams.update(kPaperStyle)
    if args.cases is not None:
        return main_cases(args, site_costs)
    if len(args.dirs) == 1 and is_several_years(args.dirs[0]):
        out = args.out or os.path.join(args.dirs[0], "report")
        return report_years(args.dirs[0], out, site_costs, args.site, args.grid_max, args.renewable_min,
                            args.p_level)
    if len(args.dirs) == 1:
        out = args.out or os.path.join(args.dirs[0], "report")
        return report_study(args.dirs[0], out, site_costs, args.site, args.grid_max, args.renewable_min,
                            args.trace_optimum)
    out = args.out or os.path.join(args.dirs[0], "report", "compare")
    return compare_studies(args.dirs, out, site_costs, args.site, args.grid_max, args.renewable_min)


if __name__ == "__main__":
    sys.exit(main(sys.argv))


