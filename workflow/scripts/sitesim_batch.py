"""Runs a table of sitesim studies, locally or on a Slurm cluster, and
collects their summaries.

Usage: sitesim-batch TABLE --site FILE --out DIR [--cores N] [--snakemake |
       --slurm [--partition P] [--account A] [--time T]] [--group-size N]
       [-- SNAKEMAKE_OPTION...]

TABLE is a CSV file with one row per case: a `name` column, columns named
after keys of the site file (study.seed, inputs.pv_hourly,
site.battery.efficiency, ...), and the optional columns `seeds` (replicates,
such as 1-20) and `traces` (true: the study writes every output, not only
its summaries). Each case's site file is FILE with the row's values set.

Everything is checked before anything runs, every cell by the program
itself. One batch runs in DIR at a time. The studies run one per folder,
DIR/cases/NAME/ or DIR/cases/NAME/seed-N/ for each replicate, in groups: on
this machine up to N at once, or through the Snakemake workflow shipped
with sitesim (workflow/Snakefile), where each group is one job (one Slurm
job with --slurm). A second run runs only the studies that are missing or
out of date. When every study is done, DIR/cases.csv holds all their
summary rows and DIR/replicates.csv the statistics of each configuration
over its seed replicates.

Exit status: 0 when every study is done and both tables are written, 1 when
a study, the workflow or a write failed or another batch runs in DIR, 2 for
a bad command line, case table or base site file (nothing has run), 130,
143 or 129 when SIGINT, SIGTERM or SIGHUP stopped it.
"""

import argparse
import hashlib
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from batch_cases import BatchError, plan_studies, read_schema, read_table, check_studies
from batch_collect import collect
from batch_run import (BatchLock, LockBusy, kDoneStamp, kLogName, kSiteFile, kStateDir,
                       out_of_date, write_atomically)

kProgram = "sitesim-batch"
kPlanFile = "batch.json"
kCasesTable = "cases.csv"
kReplicatesTable = "replicates.csv"
kWorkflowLog = os.path.join("logs", "workflow.log")
kFailuresShown = 20
# Groups of the workflow: a few per core, so that the cores stay busy to
# the end; on Slurm as many as the profile's jobs.
kGroupsPerCore = 4
kSlurmJobs = 100


def here():
    return os.path.dirname(os.path.abspath(__file__))


def find_sitesim():
    """The sitesim beside sitesim-batch (the launcher names it), else the
    one on the PATH."""
    named = os.environ.get("SITESIM_BATCH_PROGRAM")
    if named and os.access(named, os.X_OK):
        return os.path.realpath(named)
    found = shutil.which("sitesim")
    if not found:
        raise BatchError("cannot find sitesim beside sitesim-batch or on the PATH")
    return os.path.realpath(found)


def snakemake_command():
    """Snakemake of this Python (Debian's, beside python3-tomlkit), else the
    one on the PATH."""
    if importlib.util.find_spec("snakemake") is not None:
        return [sys.executable, "-m", "snakemake"]
    found = shutil.which("snakemake")
    if not found:
        raise BatchError("needs Snakemake (Debian: apt-get install snakemake)")
    return [found]


class VersionAction(argparse.Action):
    """--version: the version (and build) of the sitesim that runs the
    studies, as it prints them, and where it is."""

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            sitesim = find_sitesim()
            version = subprocess.run([sitesim, "--version"], capture_output=True, text=True,
                                     check=True).stdout.strip()
        except (BatchError, OSError, subprocess.CalledProcessError) as error:
            parser.exit(1, f"{kProgram}: {error}\n")
        print(f"{kProgram} runs {sitesim}:\n{version}")
        parser.exit(0)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog=kProgram, description="Runs every case of a case table as a sitesim study, "
        "locally or through Slurm, and collects the summaries into DIR/cases.csv and "
        "DIR/replicates.csv. Options after -- go to Snakemake.")
    parser.add_argument("--version", action=VersionAction, nargs=0,
                        help="print the version of the sitesim that runs the studies and end")
    parser.add_argument("table", metavar="TABLE", help="the case table (CSV)")
    parser.add_argument("--site", required=True, metavar="FILE",
                        help="the base site file; each case sets its own values in a copy")
    parser.add_argument("--out", required=True, metavar="DIR", help="the batch folder")
    parser.add_argument("--cores", type=int, metavar="N",
                        help="run up to N studies at once on this machine (default: every CPU)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--snakemake", action="store_true",
                       help="run the groups of studies as jobs of the Snakemake workflow on "
                            "this machine (implied by options after --)")
    where.add_argument("--slurm", action="store_true",
                       help="submit each group of studies as one Slurm job "
                            "(workflow/profiles/slurm)")
    parser.add_argument("--group-size", type=int, metavar="N",
                        help="studies per job of the workflow (default: a few jobs per core, "
                             f"or {kSlurmJobs} jobs on Slurm)")
    parser.add_argument("--partition", metavar="P", help="Slurm partition (with --slurm)")
    parser.add_argument("--account", metavar="A", help="Slurm account (with --slurm)")
    parser.add_argument("--time", metavar="T", help="Slurm time limit of each job (a group of "
                        "studies), in a form sbatch takes (with --slurm)")
    argv, extra = (argv[:argv.index("--")], argv[argv.index("--") + 1:]) if "--" in argv \
        else (argv, [])
    args = parser.parse_args(argv)
    if not args.slurm:
        for option in ("partition", "account", "time"):
            if getattr(args, option) is not None:
                parser.error(f"--{option} needs --slurm")
    if args.slurm and args.cores is not None:
        parser.error("--cores is for this machine: with --slurm each job runs one study at a time")
    if args.group_size is not None and not (args.slurm or args.snakemake or extra):
        parser.error("--group-size needs --snakemake or --slurm: on this machine the studies "
                     "run as one group")
    for option in ("cores", "group_size"):
        if getattr(args, option) is not None and getattr(args, option) < 1:
            parser.error(f"--{option.replace('_', '-')} takes a number of at least 1")
    args.snakemake_options = extra
    args.snakemake = args.snakemake or (bool(extra) and not args.slurm)
    args.cores = args.cores or len(os.sched_getaffinity(0))
    return args


# --- Signals ------------------------------------------------------------------

class Signals:
    """SIGINT and SIGTERM, caught from the start: before the studies run they
    end the batch at the next step; while they run they go to the whole
    process group of the workflow (SIGINT, the one Snakemake stops on at
    once; a second signal kills the group)."""

    def __init__(self):
        self.received = None
        self.group = None
        self.count = 0
        self.lock_fd = None
        # SIGINT too when it came ignored (a shell starts `sitesim-batch &` so),
        # so that the workflow, which inherits the handler as the default
        # action, does not ignore it either; a hang-up ignored (nohup) stays
        # ignored.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if number != signal.SIGHUP or signal.getsignal(number) is not signal.SIG_IGN:
                signal.signal(number, self.on_signal)

    def on_signal(self, number, _frame):
        self.received = self.received or number
        self.count += 1
        if self.group is not None:
            try:
                os.killpg(self.group, signal.SIGINT if self.count == 1 else signal.SIGKILL)
            except ProcessLookupError:
                pass

    def run(self, command, env=None, output=None):
        """Runs command in a process group of its own, holding the batch
        folder's lock with this process (so that the folder stays locked
        while it runs, even if this process is killed); waits for it and for
        every process of its group; its exit status."""
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, process_group=0,
                                   stdout=output, stderr=output,
                                   pass_fds=(self.lock_fd,) if self.lock_fd is not None else ())
        self.group = process.pid
        if self.received:
            self.on_signal(self.received, None)
        status = process.wait()
        wait_for_group(process.pid)
        self.group = None
        return status


def group_members(group):
    """The live (not zombie) processes of a process group."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as file:
                fields = file.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[2]) == group and fields[0] != "Z":
            members.append(int(entry))
    return members


def wait_for_group(group, patience=60.0):
    """Waits until no process of the group is left: a study or job that a
    signal stops finishes its files first. After patience seconds the rest
    are killed."""
    deadline = time.monotonic() + patience
    while group_members(group):
        if time.monotonic() > deadline:
            try:
                os.killpg(group, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


# --- Inputs are never outputs -------------------------------------------------

def folder_identity(path):
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def inside(path, out_identity, seen):
    """Whether path's real location is in the folder of out_identity
    (device and inode: through any symbolic link or bind mount)."""
    folder = os.path.dirname(os.path.realpath(path))
    while True:
        if folder not in seen:
            seen[folder] = folder_identity(folder)
        if seen[folder] == out_identity:
            return True
        parent = os.path.dirname(folder)
        if parent == folder:
            return False
        folder = parent


def inputs_of(studies, schema):
    """Every input of the studies, with what it is to the table."""
    named = {}
    for study in studies:
        for key, path in zip(schema.input_keys, study.inputs):
            named.setdefault(path, f"inputs.{key} of case {study.case} (line {study.line})")
    return named


def refuse_inputs_in_out(args, named):
    """Refuses a file of named (path -> what it is) inside DIR (its real
    folder or one above it is DIR's, by device and inode: through any
    symbolic link or bind mount) or that is a file of DIR by another name
    (the same device and inode: a hard link)."""
    out = os.path.realpath(args.out)
    out_identity = folder_identity(out)
    if out_identity is None:
        return
    linked, seen = [], {}
    for path, what in named.items():
        if inside(path, out_identity, seen):
            raise BatchError(f"{path}: {what} is inside the batch folder {args.out}, which the "
                             "batch writes: keep the inputs outside it")
        try:
            info = os.stat(path)
        except OSError:
            continue
        if info.st_nlink > 1:
            linked.append((path, what, info))
    if linked and os.path.isdir(out):
        inodes = {(info.st_dev, info.st_ino): (path, what) for path, what, info in linked}
        for top, _dirs, files in os.walk(out):
            for name in files:
                info = os.lstat(os.path.join(top, name))
                if (info.st_dev, info.st_ino) in inodes:
                    path, what = inodes[(info.st_dev, info.st_ino)]
                    raise BatchError(f"{path}: {what} is {os.path.join(top, name)}, a file of the "
                                     f"batch folder {args.out} (a hard link): keep the inputs "
                                     "outside it")


# --- The plan -----------------------------------------------------------------

def plan_document(args, sitesim, parameters, studies):
    """The plan of the batch, as the workflow and the tables read it."""
    input_sets = {}
    for study in studies:
        input_sets.setdefault(study.inputs, len(input_sets))
    return {
        "sitesim": sitesim,
        "scripts": here(),
        "parameters": parameters,
        "input_sets": [list(inputs) for inputs in input_sets],
        "studies": [{"dir": s.dir, "case": s.case, "seed": s.seed, "replicated": s.replicated,
                     "traces": s.traces, "inputs": input_sets[s.inputs],
                     "parameters": s.parameters} for s in studies],
    }


def program_identity(sitesim):
    info = os.stat(sitesim)
    return f"{sitesim} {info.st_size} {info.st_mtime_ns}"


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as file:
            return file.read().splitlines()
    except OSError:
        return []


def read_checked(out, sitesim):
    """The check keys that the program took already (DIR/.sitesim-batch/
    checked, for this very program)."""
    lines = read_lines(os.path.join(out, kStateDir, "checked"))
    return set(lines[1:]) if lines[:1] == [program_identity(sitesim)] else set()


def tables_digest(plan, out):
    """What the tables were formed from: the plan and when each study was
    done."""
    digest = hashlib.sha256(json.dumps(plan, sort_keys=True).encode())
    for study in plan["studies"]:
        try:
            stamp = os.stat(os.path.join(out, "cases", study["dir"], kDoneStamp)).st_mtime_ns
        except OSError:
            return None
        digest.update(f"{study['dir']} {stamp}\n".encode())
    return digest.hexdigest()


def tables_current(plan, out):
    digest = read_lines(os.path.join(out, kStateDir, "tables"))
    return (digest != [] and digest == [tables_digest(plan, out)]
            and all(os.path.isfile(os.path.join(out, name))
                    for name in (kCasesTable, kReplicatesTable)))


def remove_stale_snakemake_lock(out):
    """A Snakemake lock in DIR is stale: this batch holds DIR's own lock, so
    the batch that left it no longer runs."""
    locks = os.path.join(out, ".snakemake", "locks")
    if os.path.isdir(locks) and os.listdir(locks):
        shutil.rmtree(locks)
        print(f"{kProgram}: note: removed the Snakemake lock that an earlier batch, which no "
              f"longer runs, left in {out}", file=sys.stderr)


def groups_of(todo, args):
    """The groups of studies of this run: one on this machine, else a few
    per core, or one per Slurm job."""
    if not (args.snakemake or args.slurm):
        return [todo] if todo else []
    count = kSlurmJobs if args.slurm else kGroupsPerCore * args.cores
    size = args.group_size or max(1, -(-len(todo) // count))
    return [todo[start:start + size] for start in range(0, len(todo), size)]


def write_plan(args, studies, plan, checked):
    """Under the lock: every study's site file, the plan and the checks the
    program passed; the indices of the studies that are out of date."""
    out = args.out
    for study in studies:
        # Not synced: every run compares each site file with the text it
        # must hold and writes it again when it differs (one a power cut
        # emptied, too), which makes its study out of date.
        write_atomically(os.path.join(out, "cases", study.dir, kSiteFile), study.site_text,
                         keep_unchanged=True, durable=False)
    write_atomically(os.path.join(out, kStateDir, "checked"),
                     "\n".join([program_identity(plan["sitesim"]), *sorted(checked)]) + "\n",
                     keep_unchanged=True)
    index = {study["dir"]: i for i, study in enumerate(plan["studies"])}
    return [index[s["dir"]] for s in out_of_date(plan, out, plan["studies"])]


# --- Running ------------------------------------------------------------------

def snakemake_run(args, run_id, signals):
    workflow = os.path.dirname(here())
    command = snakemake_command() + [
        "--snakefile", os.path.join(workflow, "Snakefile"), "--directory", args.out,
        "--config", f"plan={kPlanFile}", f"run={run_id}",
        "--keep-going", "--rerun-incomplete", "--quiet", "rules"]
    env = dict(os.environ)
    if args.slurm:
        command += ["--profile", os.path.join(workflow, "profiles", "slurm")]
        for option, variable in (("partition", "SBATCH_PARTITION"),
                                 ("account", "SBATCH_ACCOUNT"), ("time", "SBATCH_TIMELIMIT")):
            if getattr(args, option) is not None:
                env[variable] = getattr(args, option)
    else:
        command += ["--cores", str(args.cores)]
    if args.snakemake_options:   # asked for by name: Snakemake's output on the console
        sys.stdout.flush()
        return signals.run(command + args.snakemake_options, env)
    # Snakemake's own account of the run goes to its log, not to the console.
    with open(os.path.join(args.out, kWorkflowLog), "w", encoding="utf-8") as log:
        return signals.run(command, env, output=log)


def local_run(args, plan, signals):
    """The one group of this run, up to --cores studies at once; then the
    tables, when every study is done."""
    if plan["groups"]:
        status = signals.run([sys.executable, os.path.join(here(), "batch_run.py"),
                              os.path.join(args.out, kPlanFile), "0", str(args.cores)])
        if status != 0:
            return status
    collect(plan, args.out, os.path.join(args.out, kCasesTable),
            os.path.join(args.out, kReplicatesTable))
    return 0


def failure_message(log):
    """The program's own message from a study's log: its last line that
    starts with "sitesim:", else the runner's note of how it ended, else its
    last line."""
    try:
        with open(log, encoding="utf-8", errors="replace") as file:
            lines = [line.strip() for line in file if line.strip()]
    except OSError:
        return "no log (the study did not start)"
    for prefix in ("sitesim:", "sitesim-batch:"):
        for line in reversed(lines):
            if line.startswith(prefix):
                return line
    return lines[-1] if lines else "an empty log (the study ended before it wrote anything)"


def study_state(args, study, started_ns):
    folder = os.path.join(args.out, "cases", study["dir"])
    if os.path.exists(os.path.join(folder, kDoneStamp)):
        return "done"
    try:
        ran = os.stat(os.path.join(folder, kLogName)).st_mtime_ns >= started_ns
    except OSError:
        ran = False
    return "failed" if ran else "missing"


def report(args, plan, todo, status, started_ns, signals):
    """Names each study that failed with the program's message and its
    log; the exit status."""
    studies = plan["studies"]
    states = {i: study_state(args, studies[i], started_ns) for i in todo}
    done = len(studies) - sum(state != "done" for state in states.values())
    if signals.received:
        print(f"{kProgram}: interrupted: {done} of {len(studies)} studies done; run the same "
              "command to finish", file=sys.stderr)
        remove_stale_snakemake_lock(args.out)
        return 128 + signals.received
    failed = [studies[i] for i in todo if states[i] == "failed"]
    for study in failed[:kFailuresShown]:
        log = os.path.join(args.out, "cases", study["dir"], kLogName)
        print(f"{kProgram}: study {study['dir']} failed: {failure_message(log)}",
              file=sys.stderr)
    if status == 0 and done == len(studies):
        write_atomically(os.path.join(args.out, kStateDir, "tables"),
                         tables_digest(plan_stable(plan), args.out) + "\n")
        print(f"{kProgram}: {len(studies)} studies done; tables "
              f"{os.path.join(args.out, kCasesTable)} and "
              f"{os.path.join(args.out, kReplicatesTable)}")
        return 0
    if done < len(studies):
        logs = (os.path.join(args.out, "cases", s["dir"], kLogName) for s in failed[:3])
        named = ", ".join(f"case {s['dir']}: see {log}" for s, log in zip(failed, logs))
        named += ", ..." if len(failed) > 3 else ""
        where = workflow_logs(args)
        print(f"{kProgram}: of {len(studies)} studies, {len(failed)} failed"
              f"{f' ({named})' if failed else ''} and {len(studies) - done - len(failed)} did "
              f"not run{where}; cases.csv and replicates.csv are written once every study is "
              "done: run the batch again when the cause is fixed", file=sys.stderr)
    else:
        print(f"{kProgram}: the workflow failed (exit status {status}){workflow_logs(args)}",
              file=sys.stderr)
    return 1


def workflow_logs(args):
    if not (args.snakemake or args.slurm):
        return ""
    logs = f"; the workflow's log: {os.path.join(args.out, kWorkflowLog)}"
    if args.slurm:
        logs += f", Slurm's job logs: {os.path.join(args.out, 'logs', 'slurm')}"
    return logs


def plan_stable(plan):
    return {key: value for key, value in plan.items() if key not in ("groups", "run")}


def prepare(args, signals):
    """Reads and checks everything, writing nothing: (sitesim, plan, studies,
    check keys)."""
    sitesim = find_sitesim()
    refuse_inputs_in_out(args, {args.table: "the case table", args.site: "the base site file"})
    schema = read_schema(sitesim)
    parameters, cases, problems = read_table(args.table, schema)
    studies = plan_studies(cases, args.site, schema, parameters)
    refuse_inputs_in_out(args, inputs_of(studies, schema))
    checked = check_studies(args.table, studies, schema, read_checked(args.out, sitesim),
                            args.cores, problems)
    if signals.received:
        raise KeyboardInterrupt
    return sitesim, plan_document(args, sitesim, parameters, studies), studies, checked


def execute(args, plan, studies, checked, signals):
    """Under the lock: the plan written, the studies run, the tables
    collected; the exit status."""
    out = args.out
    remove_stale_snakemake_lock(out)
    todo = write_plan(args, studies, plan, checked)
    if not todo and tables_current(plan, out):
        print(f"{kProgram}: nothing to do: {len(studies)} studies done; tables "
              f"{os.path.join(out, kCasesTable)} and {os.path.join(out, kReplicatesTable)}")
        return 0
    # A table that lacks a study, or holds an earlier version of one, would
    # pass for the batch's: it is written again once every study is done.
    for name in (kCasesTable, kReplicatesTable, os.path.join(kStateDir, "tables")):
        if os.path.exists(os.path.join(out, name)):
            os.remove(os.path.join(out, name))
    shutil.rmtree(os.path.join(out, "groups"), ignore_errors=True)
    os.makedirs(os.path.join(out, "logs", "slurm"), exist_ok=True)
    run_id = f"run-{os.getpid()}-{time.time_ns()}"
    plan.update(run=run_id, groups=groups_of(todo, args))
    write_atomically(os.path.join(out, kPlanFile), json.dumps(plan, indent=0) + "\n")
    print(f"{kProgram}: {len(studies)} studies in {out}, {len(todo)} to run"
          + (f" in {len(plan['groups'])} jobs" if args.snakemake or args.slurm else ""))
    if signals.received:
        return report(args, plan, todo, 1, time.time_ns(), signals)
    started = time.time_ns()
    try:
        status = (snakemake_run(args, run_id, signals) if args.snakemake or args.slurm
                  else local_run(args, plan, signals))
    except ValueError as error:
        print(f"{kProgram}: {error}", file=sys.stderr)
        status = 1
    if any(option in ("-n", "--dry-run", "--dryrun") for option in args.snakemake_options):
        return status
    return report(args, plan, todo, status, started, signals)


def main(argv):
    signals = Signals()
    args = parse_arguments(argv)
    try:
        sitesim, plan, studies, checked = prepare(args, signals)
    except BatchError as error:
        if signals.received:
            return interrupted_before(signals, args)
        print(f"{kProgram}: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return interrupted_before(signals, args)
    try:
        lock = BatchLock(args.out)
    except LockBusy as busy:
        print(f"{kProgram}: {lock_holder(busy.args[0])} in {args.out}; nothing was written",
              file=sys.stderr)
        return 1
    except OSError as error:
        return cannot_write(args, error)
    signals.lock_fd = lock.fd
    try:
        return execute(args, plan, studies, checked, signals)
    except OSError as error:
        return cannot_write(args, error)
    finally:
        lock.release()


def lock_holder(pid):
    """Who holds the lock: the batch of pid, or the studies it left running
    when it was killed (they hold the lock until they end)."""
    try:
        os.kill(int(pid), 0)
    except (ValueError, ProcessLookupError):
        return f"the studies of a batch that was killed (pid {pid}) still run"
    except PermissionError:
        pass
    return f"another batch (pid {pid}) is running"


def cannot_write(args, error):
    where = f" ({error.filename})" if error.filename and error.filename != args.out else ""
    print(f"{kProgram}: cannot write in {args.out}: {error.strerror}{where}", file=sys.stderr)
    return 1


def interrupted_before(signals, args):
    print(f"{kProgram}: interrupted before any study ran; nothing in {args.out} changed",
          file=sys.stderr)
    return 128 + signals.received


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
