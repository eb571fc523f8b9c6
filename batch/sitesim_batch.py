"""Runs a table of sitesim studies, locally or on a Slurm cluster, and
collects their summaries.

Usage: sitesim-batch TABLE --site FILE --out DIR [--cores N | --slurm
       [--partition P] [--account A] [--time T]] [-- SNAKEMAKE_OPTION...]

TABLE is a CSV file with one row per case: a `name` column, columns named
after keys of the site file (study.seed, inputs.pv_hourly,
site.battery.efficiency, ...), and the optional columns `seeds` (replicates,
such as 1-20) and `traces` (true: the study writes every output, not only
its summaries). Each case's site file is FILE with the row's values set.

Everything is checked before anything runs. The studies then run through the
Snakemake workflow shipped with sitesim, one study per directory:
DIR/cases/NAME/, or DIR/cases/NAME/seed-N/ for each replicate. A second run
runs only the studies that are missing or out of date. When every study is
done, DIR/cases.csv holds all their summary rows and DIR/replicates.csv the
statistics of each configuration over its seed replicates.

Exit status: 0 when every study is done and both tables are written, 1 when
a study (or the workflow) failed, 2 for a bad command line, case table or
base site file (nothing has run).
"""

import argparse
import csv
import difflib
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from decimal import Decimal, localcontext
from fractions import Fraction

kProgram = "sitesim-batch"
kPlanFile = "batch.json"
kCasesTable = "cases.csv"
kReplicatesTable = "replicates.csv"
kSiteFile = "site.toml"
kSections = ("study", "inputs", "site", "costs")
# Columns of the case table that are not keys of the site file.
kNameColumn = "name"
kSeedsColumn = "seeds"
kTracesColumn = "traces"
# A case name is a directory name that a shell and a wildcard take as it is.
kNamePattern = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
kSeedMax = 4294967295
# summary.csv's columns that describe the configuration of a run; every
# other column is a result, and replicates.csv gives its statistics.
kConfigurationColumns = (
    "case", "panels", "banks", "pv_peak_kwp", "battery_nominal_kwh", "battery_usable_kwh",
    "rod", "wifi", "evs", "seed", "traffic_scale_mb1", "traffic_scale_mb2",
    "traffic_scale_mb3", "traffic_scale_mb4", "traffic_scale_mb5", "traffic_scale_mb6",
    "sleep_threshold")
kStatistics = ("mean", "sd", "p5", "p95")
kDecimals = Decimal("0.000001")


class BatchError(Exception):
    """A problem found before anything runs: the message names its place."""


def import_tomlkit():
    try:
        import tomlkit
    except ImportError:
        raise BatchError("needs Debian's python3-tomlkit (apt-get install python3-tomlkit)")
    return tomlkit


# --- The site file's keys -------------------------------------------------

@dataclass
class Schema:
    """The keys of the site file, from the program's own complete default
    file (sitesim --print-site), with their default values as TOML items."""
    # dotted key -> its default as a TOML item; for a [study] answer, which
    # has no default, the example value of the commented line (its type).
    defaults: dict
    input_keys: list     # the keys of [inputs], in order

    def kind(self, key):
        return type(plain(self.defaults[key]))


def leaf_keys(table, prefix=""):
    """Every key of a TOML document that holds a value, by its dotted name."""
    keys = {}
    for key, item in table.items():
        dotted = f"{prefix}.{key}" if prefix else key
        if isinstance(item, dict):
            keys.update(leaf_keys(item, dotted))
        else:
            keys[dotted] = item
    return keys


def read_schema(sitesim):
    tomlkit = import_tomlkit()
    try:
        text = subprocess.run([sitesim, "--print-site"], check=True, capture_output=True,
                              text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        raise BatchError(f"cannot read the site file's keys from {sitesim} --print-site: {error}")
    # The [study] answers, and [pv]'s weather and kwp_per_panel, have no
    # default and are written commented out, as "# key = example"; their
    # example gives the type.
    lines, in_study = [], False
    for line in text.splitlines():
        if line.startswith("["):
            in_study = line.strip() in ("[study]", "[pv]")
        match = re.match(r"# (\w+) = (\S+)", line) if in_study else None
        lines.append(f"{match[1]} = {match[2]}" if match else line)
    defaults = leaf_keys(tomlkit.parse("\n".join(lines)))
    input_keys = [key.split(".", 1)[1] for key in defaults if key.startswith("inputs.")]
    return Schema(defaults, input_keys)


def plain(item):
    """A TOML item's Python value (tomlkit gives booleans as bool already)."""
    return item.unwrap() if hasattr(item, "unwrap") else item


def suggestion(key, schema):
    close = difflib.get_close_matches(key, list(schema.defaults), n=1, cutoff=0.6)
    return f" (did you mean {close[0]}?)" if close else ""


def unknown_key(key, schema):
    return f"the site file has no such key{suggestion(key, schema)}"


def cell_item(key, text, schema):
    """The TOML item a cell gives a key: strings as written, booleans also as
    on or off, everything else as a TOML value (a number keeps its decimal
    text, so that float32 keys read it as the program does)."""
    tomlkit = import_tomlkit()
    kind = schema.kind(key)
    if kind is str:
        return tomlkit.item(text)
    if kind is bool and text in ("on", "off"):
        return tomlkit.item(text == "on")
    try:
        return tomlkit.value(text)
    except Exception:
        raise BatchError(f"{key}: '{text}' is not a TOML value"
                         + (" (true, false, on or off)" if kind is bool else ""))


# --- The case table -------------------------------------------------------

@dataclass
class Case:
    name: str
    line: int
    values: dict                 # dotted key -> cell text, non-empty cells only
    seeds: list = None           # replicate seeds, or None for one study
    traces: bool = False


def parse_seeds(text):
    """1-20, 3, or a list of both separated by commas or spaces."""
    seeds = []
    for part in re.split(r"[,\s]+", text.strip()):
        match = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if not match:
            raise BatchError(f"seeds: '{text}' is not a list of seeds such as 1-20 or 1,4,9")
        first = int(match[1])
        last = int(match[2]) if match[2] else first
        if last < first or last > kSeedMax:
            raise BatchError(f"seeds: '{part}' is not a range of seeds from 0 to {kSeedMax}")
        seeds.extend(range(first, last + 1))
    if len(set(seeds)) != len(seeds):
        raise BatchError(f"seeds: '{text}' names a seed twice")
    return seeds


def parse_switch(column, text):
    if text in ("", "false", "off", "0"):
        return False
    if text in ("true", "on", "1"):
        return True
    raise BatchError(f"{column}: '{text}' is not true, false, on, off, 1 or 0")


def read_table(path, schema):
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            reader = csv.reader(file, strict=True)
            try:
                rows = list(reader)
            except csv.Error as error:
                raise BatchError(f"{path}:{reader.line_num}: {error}")
    except (OSError, UnicodeDecodeError) as error:
        raise BatchError(f"{path}: {error}")
    if not rows:
        raise BatchError(f"{path}: the case table is empty")
    header = [column.strip() for column in rows[0]]

    def fail(line, message):
        raise BatchError(f"{path}:{line}: {message}")

    if kNameColumn not in header:
        fail(1, "no 'name' column (one name per case, its directory under cases/)")
    for index, column in enumerate(header):
        if header.index(column) != index:
            fail(1, f"column '{column}' appears twice")
        if column in (kNameColumn, kSeedsColumn, kTracesColumn):
            continue
        if column not in schema.defaults:
            if column.split(".", 1)[0] not in kSections:
                sections = ", ".join(f"{s}." for s in kSections)
                fail(1, f"column '{column}' is neither name, seeds, traces nor a site file key "
                        f"({sections}...){suggestion(column, schema)}")
            fail(1, f"column '{column}': {unknown_key(column, schema)}")
    cases, names = [], {}
    for line, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(header):
            fail(line, f"{len(row)} fields where the header has {len(header)}")
        cells = dict(zip(header, (cell.strip() for cell in row)))
        name = cells[kNameColumn]
        if not kNamePattern.fullmatch(name):
            fail(line, f"name '{name}' is not a directory name of letters, digits and . _ + -"
                       " (starting with a letter or digit)")
        if name in names:
            fail(line, f"case '{name}' is already on line {names[name]}")
        names[name] = line
        case = Case(name, line, {})
        try:
            for column, text in cells.items():
                if column == kSeedsColumn:
                    case.seeds = parse_seeds(text) if text else None
                elif column == kTracesColumn:
                    case.traces = parse_switch(column, text)
                elif column != kNameColumn and text:
                    cell_item(column, text, schema)
                    case.values[column] = text
        except BatchError as error:
            fail(line, str(error))
        if case.seeds is not None and "study.seed" in case.values:
            fail(line, "both a seeds and a study.seed value: seeds gives each replicate its seed")
        cases.append(case)
    if not cases:
        raise BatchError(f"{path}: the case table has no case")
    parameters = [c for c in header if c not in (kNameColumn, kSeedsColumn, kTracesColumn)]
    return parameters, cases


# --- The studies of a batch -----------------------------------------------

@dataclass
class Study:
    """One study: a case, or one seed replicate of it."""
    dir: str            # under DIR/cases/
    case: str
    seed: int
    replicated: bool
    traces: bool
    site_text: str
    inputs: list
    parameters: dict = field(default_factory=dict)


def fresh_item(item):
    """A copy of a TOML item without its comments and layout."""
    tomlkit = import_tomlkit()
    return tomlkit.item(item) if isinstance(item, bool) else tomlkit.value(item.as_string())


def site_document(values, schema):
    """A site file of the given keys (dotted key -> TOML item), each table and
    key in the order of the program's default file."""
    tomlkit = import_tomlkit()
    doc = tomlkit.document()
    for line in ("Site file of a sitesim-batch case: the base site file with the case table's",
                 "values; its input paths made absolute."):
        doc.add(tomlkit.comment(line))
    tables = {}
    for dotted in schema.defaults:
        if dotted not in values:
            continue
        *path, key = dotted.split(".")
        if tuple(path) not in tables:
            container = doc
            for depth, name in enumerate(path):
                if name not in container:
                    # [site] holds only tables: [site.battery], with no [site] line.
                    container.add(name, tomlkit.table(is_super_table=depth < len(path) - 1))
                container = container[name]
            tables[tuple(path)] = container
        tables[tuple(path)].add(key, fresh_item(values[dotted]))
    return doc


def value_text(item):
    """A key's value as a table shows it: a string as it is, anything else
    as the TOML text of the site file."""
    value = plain(item)
    if isinstance(value, str):
        return value
    if isinstance(value, bool):
        return "true" if value else "false"
    return item.as_string().strip()


def read_base(path, schema):
    """The keys of the base site file, checked against the program's."""
    tomlkit = import_tomlkit()
    try:
        with open(path, encoding="utf-8") as file:
            base = leaf_keys(tomlkit.parse(file.read()))
    except (OSError, UnicodeDecodeError) as error:
        raise BatchError(f"{path}: {error}")
    except Exception as error:
        raise BatchError(f"{path}: not a TOML file: {error}")
    # A study record as the base: its record describes another study.
    base = {key: item for key, item in base.items() if not key.startswith("record.")}
    # Every case would fail on a key that the program does not know.
    for key in base:
        if key not in schema.defaults:
            raise BatchError(f"{path}: {key}: {unknown_key(key, schema)}")
    for key in schema.input_keys:
        if not isinstance(plain(base.get(f"inputs.{key}", "")), str):
            raise BatchError(f"{path}: inputs.{key} is not a string")
    return base


def plan_studies(cases, base_path, schema, parameters):
    tomlkit = import_tomlkit()
    base = read_base(base_path, schema)
    base_dir = os.path.dirname(os.path.abspath(base_path))
    studies = []
    for case in cases:
        values = dict(base)
        # Every input by its absolute path; a name from the table means what
        # it would mean in the base file.
        inputs = []
        for key in schema.input_keys:
            dotted = f"inputs.{key}"
            name = case.values.get(dotted) or plain(values.get(dotted, schema.defaults[dotted]))
            inputs.append(os.path.normpath(os.path.join(base_dir, name)))
            values[dotted] = tomlkit.item(inputs[-1])
        for key, text in case.values.items():
            if not key.startswith("inputs."):
                values[key] = cell_item(key, text, schema)
        # The weather file(s) of [pv] too, by their absolute paths.
        if "pv.weather" in values:
            names = plain(values["pv.weather"])
            names = [names] if isinstance(names, str) else list(names)
            weather = [os.path.normpath(os.path.join(base_dir, name)) for name in names]
            inputs.extend(weather)
            values["pv.weather"] = tomlkit.item(weather[0] if len(weather) == 1 else weather)
        # The parameters as the table would give them: its cell, or else the
        # base file's value, or else the default (an answer has none).
        shown = {}
        for key in parameters:
            if key in case.values:
                item = cell_item(key, case.values[key], schema)
            else:
                no_default = key.startswith("study.") or key in ("pv.weather", "pv.kwp_per_panel")
                item = base.get(key, None if no_default else schema.defaults[key])
            shown[key] = "" if item is None else value_text(item)
        if case.seeds is None:
            if "study.seed" not in values:
                raise BatchError(
                    f"case '{case.name}' (line {case.line}) has no seed: set study.seed in "
                    f"{base_path}, or give the table a study.seed or seeds column (a batch "
                    f"runs again only what is out of date, and a study seeded by the clock "
                    f"cannot be repeated)")
            text = tomlkit.dumps(site_document(values, schema))
            studies.append(Study(case.name, case.name, plain(values["study.seed"]), False,
                                 case.traces, text, inputs, shown))
            continue
        for seed in case.seeds:
            values["study.seed"] = tomlkit.item(seed)
            text = tomlkit.dumps(site_document(values, schema))
            studies.append(Study(f"{case.name}/seed-{seed}", case.name, seed, True, case.traces,
                                 text, inputs, shown))
    return studies


def write_if_changed(path, text):
    """Writes text to path unless it holds it already: an unchanged file keeps
    its time, so that the workflow does not take it for new."""
    try:
        with open(path, encoding="utf-8") as file:
            if file.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temporary, path)


# --- Collecting the summaries ---------------------------------------------

def read_summary(path):
    with open(path, newline="", encoding="utf-8") as file:
        rows = list(csv.reader(file, strict=True))
    if not rows:
        raise ValueError(f"{path}: empty")
    return rows[0], rows[1:]


def exact(text):
    """The decimal text of a summary value as an exact fraction; None for an
    empty field (a share of nothing) or one that is not a finite number."""
    try:
        return Fraction(text)
    except (ValueError, ZeroDivisionError):
        return None


def decimal_text(value):
    """An exact value with six decimals, as summary.csv writes its values."""
    with localcontext() as context:
        context.prec = 60
        rounded = (Decimal(value.numerator) / Decimal(value.denominator)).quantize(kDecimals)
    return str(rounded if rounded != 0 else abs(rounded))


def percentile(ordered, fraction):
    """Linear interpolation between the closest ranks (numpy's default, R's
    type 7), exact."""
    position = (len(ordered) - 1) * fraction
    below = int(position)
    above = min(below + 1, len(ordered) - 1)
    return ordered[below] + (ordered[above] - ordered[below]) * (position - below)


def statistics(texts):
    """Mean, sample standard deviation (n - 1), 5th and 95th percentile; all
    empty when a value is missing or not a number, the deviation empty for
    a single replicate."""
    values = [exact(text) for text in texts]
    if any(value is None for value in values):
        return ["", "", "", ""]
    n = len(values)
    mean = sum(values) / n
    if n > 1:
        variance = sum((value - mean) ** 2 for value in values) / (n - 1)
        with localcontext() as context:
            context.prec = 60
            deviation = (Decimal(variance.numerator) / Decimal(variance.denominator)).sqrt()
        sd = decimal_text(Fraction(deviation))
    else:
        sd = ""
    ordered = sorted(values)
    return [decimal_text(mean), sd, decimal_text(percentile(ordered, Fraction(1, 20))),
            decimal_text(percentile(ordered, Fraction(19, 20)))]


def write_csv(path, header, rows):
    temporary = path + ".tmp"
    with open(temporary, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(header)
        writer.writerows(rows)
    os.replace(temporary, path)


def collect(plan_path, cases_path, replicates_path):
    """Writes the table of every summary row and the replicate statistics."""
    with open(plan_path, encoding="utf-8") as file:
        plan = json.load(file)
    parameters = plan["parameters"]
    root = os.path.dirname(os.path.abspath(plan_path))
    summary_header = None
    case_rows = []
    replicated = {}        # case -> summary rows of each replicate, in seed order
    for study in plan["studies"]:
        path = os.path.join(root, "cases", study["dir"], "summary.csv")
        header, rows = read_summary(path)
        if summary_header is None:
            summary_header = header
        elif header != summary_header:
            raise ValueError(f"{path}: its columns differ from the other studies'")
        values = [study["parameters"][key] for key in parameters]
        case_rows.extend([row[0], *values, *row[1:]] for row in rows)
        if study["replicated"]:
            replicated.setdefault(study["case"], (values, []))[1].append((path, rows))
    write_csv(cases_path, ["case", *parameters, *summary_header[1:]], case_rows)

    configuration = [i for i, name in enumerate(summary_header)
                     if name in kConfigurationColumns and name not in ("case", "seed")]
    results = [i for i, name in enumerate(summary_header) if name not in kConfigurationColumns]
    header = (["case", *parameters, *(summary_header[i] for i in configuration), "replicates"]
              + [f"{summary_header[i]}_{s}" for i in results for s in kStatistics])
    replicate_rows = []
    for case, (values, replicates) in replicated.items():
        first_path, first_rows = replicates[0]
        for path, rows in replicates:
            if len(rows) != len(first_rows):
                raise ValueError(f"{path}: {len(rows)} runs, {first_path}: {len(first_rows)}")
        for runs in zip(*(rows for _, rows in replicates)):
            setting = [runs[0][i] for i in configuration]
            if any([run[i] for i in configuration] != setting for run in runs):
                raise ValueError(f"case {case}: the replicates' runs are not in the same order")
            row = [case, *values, *setting, str(len(runs))]
            for i in results:
                row.extend(statistics([run[i] for run in runs]))
            replicate_rows.append(row)
    write_csv(replicates_path, header, replicate_rows)


# --- Running the workflow -------------------------------------------------

def here():
    return os.path.dirname(os.path.abspath(__file__))


def find_sitesim():
    """The sitesim beside this module: in the build tree, or installed."""
    for path in (os.path.join(here(), "sitesim"),
                 os.path.join(here(), os.pardir, os.pardir, "bin", "sitesim")):
        if os.access(path, os.X_OK):
            return os.path.normpath(path)
    found = shutil.which("sitesim")
    if not found:
        raise BatchError("cannot find sitesim beside sitesim-batch or on the PATH")
    return os.path.abspath(found)


def snakemake_command():
    """Snakemake of this Python (Debian's, beside python3-tomlkit), else the
    one on the PATH."""
    if importlib.util.find_spec("snakemake") is not None:
        return [sys.executable, "-m", "snakemake"]
    found = shutil.which("snakemake")
    if not found:
        raise BatchError("needs Snakemake (Debian: apt-get install snakemake)")
    return [found]


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=kProgram, description="Runs every case of a case table as a sitesim study, "
        "locally or through Slurm, and collects the summaries into DIR/cases.csv and "
        "DIR/replicates.csv. Options after -- go to Snakemake.")
    parser.add_argument("table", metavar="TABLE", help="the case table (CSV)")
    parser.add_argument("--site", required=True, metavar="FILE",
                        help="the base site file; each case sets its own values in a copy")
    parser.add_argument("--out", required=True, metavar="DIR", help="the batch directory")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--cores", type=int, metavar="N",
                       help="run up to N studies at once on this machine (default: every CPU)")
    where.add_argument("--slurm", action="store_true",
                       help="submit each study as a Slurm job (workflow/profiles/slurm)")
    parser.add_argument("--partition", metavar="P", help="Slurm partition (with --slurm)")
    parser.add_argument("--account", metavar="A", help="Slurm account (with --slurm)")
    parser.add_argument("--time", metavar="T",
                        help="Slurm time limit of each study, in a form sbatch takes (with --slurm)")
    if "--" in argv:
        split = argv.index("--")
        argv, extra = argv[:split], argv[split + 1:]
    else:
        extra = []
    args = parser.parse_args(argv)
    if not args.slurm:
        for option in ("partition", "account", "time"):
            if getattr(args, option) is not None:
                parser.error(f"--{option} needs --slurm")
    if args.cores is not None and args.cores < 1:
        parser.error("--cores takes a number of at least 1")
    args.snakemake_options = extra
    return args


def prepare(args):
    """Checks the table and the base file, writes the plan and every study's
    site file; returns the studies."""
    for name in (kCasesTable, kReplicatesTable):
        if os.path.abspath(args.table) == os.path.abspath(os.path.join(args.out, name)):
            raise BatchError(f"{args.table}: the batch writes its own {name} there: keep the "
                             f"case table outside {args.out} or give it another name")
    sitesim = find_sitesim()
    schema = read_schema(sitesim)
    parameters, cases = read_table(args.table, schema)
    studies = plan_studies(cases, args.site, schema, parameters)
    out = args.out
    plan = {
        "sitesim": sitesim,
        "module_dir": here(),
        "parameters": parameters,
        "studies": [{"dir": s.dir, "case": s.case, "seed": s.seed, "replicated": s.replicated,
                     "traces": s.traces, "inputs": s.inputs, "parameters": s.parameters}
                    for s in studies],
    }
    for study in studies:
        write_if_changed(os.path.join(out, "cases", study.dir, kSiteFile), study.site_text)
    os.makedirs(os.path.join(out, "logs", "slurm"), exist_ok=True)
    write_if_changed(os.path.join(out, kPlanFile), json.dumps(plan, indent=1) + "\n")
    return out, cases, studies


def run_workflow(args, out):
    workflow = os.path.join(here(), "workflow")
    command = snakemake_command() + [
        "--snakefile", os.path.join(workflow, "Snakefile"), "--directory", out,
        "--keep-going", "--rerun-incomplete", "--quiet", "rules"]
    env = dict(os.environ)
    if args.slurm:
        command += ["--profile", os.path.join(workflow, "profiles", "slurm")]
        for option, variable in (("partition", "SBATCH_PARTITION"),
                                 ("account", "SBATCH_ACCOUNT"), ("time", "SBATCH_TIMELIMIT")):
            if getattr(args, option) is not None:
                env[variable] = getattr(args, option)
    else:
        cores = args.cores or len(os.sched_getaffinity(0))
        command += ["--cores", str(cores)]
    command += args.snakemake_options
    sys.stdout.flush()
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL).returncode


def failure_message(log):
    """The program's own message from a study's console log: its last line
    that starts with "sitesim:", else its last line."""
    try:
        with open(log, encoding="utf-8", errors="replace") as file:
            lines = [line.strip() for line in file if line.strip()]
    except OSError:
        return "no log (the study did not start)"
    for line in reversed(lines):
        if line.startswith("sitesim:"):
            return line
    return lines[-1] if lines else "an empty log"


def report(args, studies, status):
    """Names each study that failed with the program's message; the tables
    are kept only when every study is done. Returns the exit status."""
    out = args.out
    missing = [s for s in studies
               if not os.path.exists(os.path.join(out, "cases", s.dir, "summary.csv"))]
    failed = []
    for study in missing:
        log = os.path.join(out, "logs", study.dir + ".log")
        if os.path.exists(log):
            failed.append(study)
            print(f"{kProgram}: study {study.dir} failed: {failure_message(log)}"
                  f" (log: {log})", file=sys.stderr)
    if status == 0 and not missing:
        print(f"{kProgram}: {len(studies)} studies done; tables "
              f"{os.path.join(out, kCasesTable)} and {os.path.join(out, kReplicatesTable)}")
        return 0
    if missing:
        # A table that lacks a study, or holds an earlier version of one, would
        # pass for the batch's: it is written again once every study is done.
        for name in (kCasesTable, kReplicatesTable):
            if os.path.exists(os.path.join(out, name)):
                os.remove(os.path.join(out, name))
        where = f" (Slurm's job logs: {os.path.join(out, 'logs', 'slurm')})" if args.slurm else ""
        print(f"{kProgram}: of {len(studies)} studies, {len(failed)} failed{where} and "
              f"{len(missing) - len(failed)} did not run; cases.csv and replicates.csv are "
              f"written once every study is done: run the batch again when the cause is "
              f"fixed", file=sys.stderr)
    else:
        print(f"{kProgram}: the workflow failed (snakemake exit status {status})",
              file=sys.stderr)
    return 1


def main(argv):
    args = parse_arguments(argv)
    try:
        out, cases, studies = prepare(args)
    except BatchError as error:
        print(f"{kProgram}: {error}", file=sys.stderr)
        return 2
    print(f"{kProgram}: {len(cases)} cases, {len(studies)} studies in {args.out}")
    status = run_workflow(args, out)
    if any(option in ("-n", "--dry-run", "--dryrun") for option in args.snakemake_options):
        return status
    return report(args, studies, status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
