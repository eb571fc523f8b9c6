"""The case table of a batch and the studies it asks for: the site file's
keys from the program itself (`sitesim --print-site`), every cell checked
against its key's type and range by the program before anything runs, and
each study's complete site file.

Every problem is a BatchError whose message names its place: TABLE:LINE:
COLUMN: what is wrong."""

import concurrent.futures
import csv
import difflib
import functools
import hashlib
import itertools
import multiprocessing
import os
import re
import subprocess
import tomllib
from dataclasses import dataclass, field

__all__ = ["BatchError", "Schema", "Case", "Study", "read_schema", "read_table", "read_base",
           "plan_studies", "check_studies", "import_tomlkit"]

# Columns of the case table that are not keys of the site file.
kNameColumn = "name"
kSeedsColumn = "seeds"
kTracesColumn = "traces"
kOwnColumns = (kNameColumn, kSeedsColumn, kTracesColumn)
# A case name is a folder name that a shell, a wildcard and every file
# system take as it is.
kNamePattern = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.+-]*")
kNameMaxBytes = 200
# How many bad rows one refusal lists.
kProblemsShown = 20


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
    file, with their defaults as TOML items, and the range of a seed as the
    program states it."""
    program: str
    defaults: dict       # dotted key -> default TOML item (a [study] answer: its example)
    input_keys: list     # the keys of [inputs], in order
    seed_range: tuple    # (lowest, highest)

    def kind(self, key):
        return type(plain(self.defaults[key]))

    def sections(self):
        """The site file's top-level tables, in the program's order."""
        return list(dict.fromkeys(key.split(".", 1)[0] for key in self.defaults))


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


def run_program(sitesim, *arguments, stdin_text=None):
    try:
        return subprocess.run([sitesim, *arguments], input=stdin_text, capture_output=True,
                              text=True, check=False)
    except OSError as error:
        raise BatchError(f"cannot run {sitesim}: {error.strerror}")


def read_seed_range(sitesim):
    """The seed's range from the program's own message on a seed below it."""
    checked = run_program(sitesim, "--site", "/dev/stdin", "--check",
                          stdin_text="[study]\nseed = -1\n")
    match = re.search(r"study\.seed: .*\(expected integer, (-?\d+) <= value <= (-?\d+)\)",
                      checked.stderr)
    if not match:
        raise BatchError(f"{sitesim} --check does not state the seed's range: {checked.stderr}")
    return int(match[1]), int(match[2])


def read_schema(sitesim):
    tomlkit = import_tomlkit()
    printed = run_program(sitesim, "--print-site")
    if printed.returncode != 0:
        raise BatchError(f"cannot read the site file's keys from {sitesim} --print-site: "
                         f"{printed.stderr.strip()}")
    # The [study] answers, and [pv]'s weather and kwp_per_panel, have no
    # default and are written commented out, as "# key = example"; their
    # example gives the type.
    lines, in_study = [], False
    for line in printed.stdout.splitlines():
        if line.startswith("["):
            in_study = line.strip() in ("[study]", "[pv]")
        match = re.match(r"# (\w+) = (\S+)", line) if in_study else None
        lines.append(f"{match[1]} = {match[2]}" if match else line)
    defaults = leaf_keys(tomlkit.parse("\n".join(lines)))
    input_keys = [key.split(".", 1)[1] for key in defaults if key.startswith("inputs.")]
    return Schema(sitesim, defaults, input_keys, read_seed_range(sitesim))


def plain(item):
    """A TOML item's Python value (tomlkit gives booleans as bool already)."""
    return item.unwrap() if hasattr(item, "unwrap") else item


def item_text(item):
    """A TOML item's value as TOML text (tomlkit gives booleans as bool)."""
    if isinstance(item, bool):
        return "true" if item else "false"
    return item.as_string().strip()


def suggestion(key, schema):
    close = difflib.get_close_matches(key, list(schema.defaults), n=1, cutoff=0.6)
    return f" (did you mean {close[0]}?)" if close else ""


def unknown_key(key, schema):
    return f"the site file has no such key{suggestion(key, schema)}"


kStringEscapes = {"\\": "\\\\", '"': '\\"', "\b": "\\b", "\t": "\\t", "\n": "\\n",
                  "\f": "\\f", "\r": "\\r"}


@functools.lru_cache(maxsize=4096)
def toml_string(text):
    """text as a TOML basic string: quote, backslash and every control
    character escaped."""
    escaped = (kStringEscapes.get(c) or (f"\\u{ord(c):04X}" if ord(c) < 0x20 or c == "\x7f" else c)
               for c in text)
    return '"' + "".join(escaped) + '"'


def cell_value(column, text, schema):
    """The TOML text a cell gives its key: a string as written, a boolean
    also as on or off, anything else as the TOML value it is (its decimal
    text kept, so that float32 keys read it as the program does)."""
    kind = schema.kind(column)
    if kind is str:
        return toml_string(text)
    if kind is bool and text in ("on", "off"):
        return "true" if text == "on" else "false"
    try:
        parsed = tomllib.loads(f"v = {text}")
    except tomllib.TOMLDecodeError:
        parsed = None
    if parsed is None or list(parsed) != ["v"] or "\n" in text:
        raise BatchError(f"{column}: '{text}' is not a TOML value"
                         + (" (true, false, on or off)" if kind is bool else ""))
    return text


# --- The case table -------------------------------------------------------

@dataclass
class Case:
    name: str
    line: int
    values: dict                 # dotted key -> cell text, non-empty cells only
    seeds: list = None           # replicate seeds, or None for one study
    traces: bool = False


def parse_seeds(text, seed_range):
    """1-20, 3, or a list of both separated by commas or spaces."""
    low, high = seed_range
    seeds = []
    for part in re.split(r"[,\s]+", text.strip()):
        match = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if not match:
            raise BatchError(f"seeds: '{text}' is not a list of seeds such as 1-20 or 1,4,9")
        first = int(match[1])
        last = int(match[2]) if match[2] else first
        if last < first or first < low or last > high:
            raise BatchError(f"seeds: '{part}' is not a range of seeds from {low} to {high}")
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


def read_rows(path):
    try:
        with open(path, newline="", encoding="utf-8-sig") as file:
            reader = csv.reader(file, strict=True)
            try:
                return list(reader)
            except csv.Error as error:
                raise BatchError(f"{path}:{reader.line_num}: {error}")
    except (OSError, UnicodeDecodeError) as error:
        raise BatchError(f"{path}: {getattr(error, 'strerror', None) or error}")


def check_header(path, header, schema):
    def fail(message):
        raise BatchError(f"{path}:1: {message}")

    if kNameColumn not in header:
        fail("no 'name' column (one name per case, its folder under cases/)")
    for index, column in enumerate(header):
        if header.index(column) != index:
            fail(f"column '{column}' appears twice")
        if column in kOwnColumns or column in schema.defaults:
            continue
        if column.split(".", 1)[0] not in schema.sections():
            sections = ", ".join(f"{s}." for s in schema.sections())
            fail(f"column '{column}' is neither name, seeds, traces nor a site file key "
                 f"({sections}...){suggestion(column, schema)}")
        fail(f"column '{column}': {unknown_key(column, schema)}")


def check_name(name, names):
    """Why a case name cannot be a folder of its own, or None."""
    if not kNamePattern.fullmatch(name):
        return (f"name '{name}' is not a folder name of letters, digits and . _ + -"
                " (starting with a letter or digit)")
    if len(name.encode()) > kNameMaxBytes:
        return f"name '{name[:20]}...' is longer than {kNameMaxBytes} bytes"
    # Two names that differ only in case are one folder where the file
    # system ignores case.
    if name.lower() in names:
        other, line = names[name.lower()]
        return (f"case '{name}' is already on line {line}" if other == name else
                f"case '{name}' and case '{other}' (line {line}) are one folder where case "
                "is ignored")
    return None


def read_case(line, cells, schema):
    case = Case(cells[kNameColumn], line, {})
    for column, text in cells.items():
        if column == kSeedsColumn:
            case.seeds = parse_seeds(text, schema.seed_range) if text else None
        elif column == kTracesColumn:
            case.traces = parse_switch(column, text)
        elif column != kNameColumn and text:
            case.values[column] = cell_value(column, text, schema)
    if case.seeds is not None and "study.seed" in case.values:
        raise BatchError("both a seeds and a study.seed value: seeds gives each replicate its seed")
    if "study.seed" in case.values:
        check_seed("study.seed", case.values["study.seed"], schema.seed_range)
    return case


def check_seed(where, text, seed_range):
    """A seed is checked here, not by the program: the program checks each
    case's site file without it, once for all the cases that differ only in
    their seed."""
    low, high = seed_range
    if not re.fullmatch(r"\d+", text) or not low <= int(text) <= high:
        raise BatchError(f"{where}: {text} is not a seed from {low} to {high}")


def read_table(path, schema):
    """The parameters (the table's key columns), the cases whose cells are
    well formed, and the problems of the others (line, message)."""
    rows = read_rows(path)
    if not rows:
        raise BatchError(f"{path}: the case table is empty")
    header = [column.strip() for column in rows[0]]
    check_header(path, header, schema)
    cases, names, problems = [], {}, []
    for line, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) != len(header):
            problems.append((line, f"{path}:{line}: {len(row)} fields where the header has "
                                   f"{len(header)}"))
            continue
        cells = dict(zip(header, (cell.strip() for cell in row)))
        problem = check_name(cells[kNameColumn], names)
        if problem:
            problems.append((line, f"{path}:{line}: {problem}"))
            continue
        names[cells[kNameColumn].lower()] = (cells[kNameColumn], line)
        try:
            cases.append(read_case(line, cells, schema))
        except BatchError as error:
            problems.append((line, f"{path}:{line}: {error}"))
    if not cases and not problems:
        raise BatchError(f"{path}: the case table has no case")
    return [c for c in header if c not in kOwnColumns], cases, problems


def refuse_problems(problems):
    """Refuses the table with every problem (line, message), in line order."""
    problems = [text for _, text in sorted(problems, key=lambda problem: problem[0])]
    if problems:
        more = len(problems) - kProblemsShown
        shown = problems[:kProblemsShown] + ([f"... and {more} more"] if more > 0 else [])
        raise BatchError("\nsitesim-batch: ".join(shown))


# --- The studies of a batch -----------------------------------------------

@dataclass
class Study:
    """One study: a case, or one seed replicate of it."""
    dir: str            # under DIR/cases/
    case: str
    line: int           # the case's line in the table
    seed: int
    replicated: bool
    traces: bool
    site_text: str
    inputs: tuple       # absolute paths of the nine inputs
    parameters: dict = field(default_factory=dict)
    # The site file without its seed, every input /dev/null: what the program
    # checks (once for all the studies that share it), and its digest.
    check_text: str = ""
    check_key: str = ""


def read_base(path, schema):
    """The keys of the base site file (dotted key -> TOML item), checked
    against the program's."""
    tomlkit = import_tomlkit()
    try:
        with open(path, encoding="utf-8") as file:
            base = leaf_keys(tomlkit.parse(file.read()))
    except (OSError, UnicodeDecodeError) as error:
        raise BatchError(f"{path}: {getattr(error, 'strerror', None) or error}")
    except Exception as error:
        raise BatchError(f"{path}: not a TOML file: {error}")
    # A study record as the base: its record describes another study.
    base = {key: item for key, item in base.items() if not key.startswith("record.")}
    for key in base:
        if key not in schema.defaults:
            raise BatchError(f"{path}: {key}: {unknown_key(key, schema)}")
    for key in schema.input_keys:
        if not isinstance(plain(base.get(f"inputs.{key}", "")), str):
            raise BatchError(f"{path}: inputs.{key} is not a string")
    return {key: item_text(item) for key, item in base.items()}


kSiteHeader = ("# Site file of a sitesim-batch case: the base site file with the case table's\n"
               "# values; its input paths made absolute.\n")


def site_text(values, schema):
    """A site file of the given keys (dotted key -> TOML value text), each
    table and key in the order of the program's default file."""
    lines, table = [kSiteHeader], None
    for dotted in schema.defaults:
        if dotted not in values:
            continue
        path, key = dotted.rsplit(".", 1)
        if path != table:
            lines.append(f"\n[{path}]\n")
            table = path
        lines.append(f"{key} = {values[dotted]}\n")
    return "".join(lines)


@functools.lru_cache(maxsize=4096)
def shown_value(text):
    """A key's value as the tables show it: a string as it is, anything
    else as its TOML text."""
    return tomllib.loads(f"v = {text}")["v"] if text.startswith(('"', "'")) else text


def case_inputs(case, base, base_dir, schema):
    """The nine inputs of a case by absolute path; a name from the table
    means what it would mean in the base file."""
    inputs = []
    for key in schema.input_keys:
        dotted = f"inputs.{key}"
        text = case.values.get(dotted) or base.get(dotted) or item_text(schema.defaults[dotted])
        inputs.append(os.path.normpath(os.path.join(base_dir, shown_value(text))))
    return tuple(inputs)


def weather_by_path(values, base_dir):
    """[pv] weather, a name or several, by absolute paths as the inputs are."""
    text = values.get("pv.weather")
    if not text:
        return
    names = tomllib.loads(f"v = {text}")["v"]
    paths = [os.path.normpath(os.path.join(base_dir, name))
             for name in ([names] if isinstance(names, str) else names)]
    values["pv.weather"] = (toml_string(paths[0]) if len(paths) == 1
                            else "[" + ", ".join(toml_string(p) for p in paths) + "]")


def case_studies(case, base, base_dir, schema, parameters):
    values = dict(base)
    values.update(case.values)
    # The parameters as the table gives them: its cell, else the base file's
    # value, else the default (an answer has none).
    shown = {}
    for key in parameters:
        no_default = key.startswith("study.") or key in ("pv.weather", "pv.kwp_per_panel")
        text = values.get(key) or ("" if no_default else item_text(schema.defaults[key]))
        shown[key] = shown_value(text) if text else ""
    inputs = case_inputs(case, base, base_dir, schema)
    for key, path in zip(schema.input_keys, inputs):
        values[f"inputs.{key}"] = toml_string(path)
    weather_by_path(values, base_dir)
    if case.seeds is None:
        if "study.seed" not in values:
            return None
        seeds, replicated = [int(values["study.seed"])], False
    else:
        seeds, replicated = case.seeds, True
    unseeded = {key: '"/dev/null"' if key.startswith("inputs.") else text
                for key, text in values.items() if key != "study.seed"}
    check_text = site_text(unseeded, schema)
    check_key = hashlib.sha256(check_text.encode()).hexdigest()
    studies = []
    for seed in seeds:
        values["study.seed"] = str(seed)
        studies.append(Study(f"{case.name}/seed-{seed}" if replicated else case.name, case.name,
                             case.line, seed, replicated, case.traces,
                             site_text(values, schema), inputs, shown, check_text, check_key))
    return studies


def plan_studies(cases, base_path, schema, parameters):
    base = read_base(base_path, schema)
    base_dir = os.path.dirname(os.path.abspath(base_path))
    if "study.seed" in base:
        check_seed(f"{base_path}: study.seed", base["study.seed"], schema.seed_range)
    studies = []
    for case in cases:
        found = case_studies(case, base, base_dir, schema, parameters)
        if found is None:
            raise BatchError(
                f"case '{case.name}' (line {case.line}) has no seed: set study.seed in "
                f"{base_path}, or give the table a study.seed or seeds column (a batch "
                f"runs again only what is out of date, and a study seeded by the clock "
                f"cannot be repeated)")
        studies.extend(found)
    return studies


# --- The whole table, checked by the program --------------------------------

def program_check(sitesim, text):
    """The program's message on a site file as (key, message), or None when
    it takes it (`sitesim --check` checks the site file before it reads any
    input: the check's site file names /dev/null for each)."""
    checked = run_program(sitesim, "--site", "/dev/stdin", "--check", stdin_text=text)
    if checked.returncode != 2:
        return None
    for line in checked.stderr.splitlines():
        match = re.match(r"sitesim: /dev/stdin(?::\d+)?: ([\w.]+): (.*)", line)
        if match:
            return match[1], match[2]
    return None, checked.stderr.strip()


def program_checks(sitesim, texts, jobs):
    """program_check of each text, on up to jobs processes (threads would
    wait for each other to start the program: 8 s for 2,000 checks on 15
    threads, 1 s on 15 processes)."""
    if len(texts) < 2 or jobs < 2:
        return [program_check(sitesim, text) for text in texts]
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(min(jobs, len(texts)), mp_context=context) as pool:
        return list(pool.map(program_check, itertools.repeat(sitesim), texts,
                             chunksize=max(1, len(texts) // (4 * jobs))))


def input_problem(path):
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        return error.strerror
    return "is a folder" if os.path.isdir(path) else None


def check_studies(table, studies, schema, checked_keys, jobs, problems):
    """Every case's site file checked by the program (one check for the
    cases that differ only in their seed, none for those of checked_keys)
    and every input opened; refused with these and the table's problems
    (line, message); the check keys that passed."""
    firsts = {}
    for study in studies:
        if study.check_key not in checked_keys:
            firsts.setdefault(study.check_key, study)
    verdicts = dict(zip(firsts, program_checks(schema.program,
                                               [s.check_text for s in firsts.values()], jobs)))
    problems = list(problems)
    for key, verdict in verdicts.items():
        if verdict is not None:
            study = firsts[key]
            column, message = verdict
            problems.append((study.line, f"{table}:{study.line}: {column or 'the case'}: "
                                         f"{message}"))
    missing = {}
    for study in studies:
        for key, path in zip(schema.input_keys, study.inputs):
            missing.setdefault((path, key), study)
    for (path, key), study in missing.items():
        why = input_problem(path)
        if why:
            problems.append((study.line, f"{table}:{study.line}: inputs.{key}: {path}: {why}"))
    refuse_problems(problems)
    return set(checked_keys) | set(firsts)
