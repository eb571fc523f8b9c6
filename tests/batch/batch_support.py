"""What the sitesim-batch tests share: a site folder with the example inputs
and a base site file, a batch run in a temporary folder, the processes of a
session. Needs SITESIM_BINARY, SITESIM_BATCH and SITESIM_EXAMPLES_DIR (CTest
sets them)."""

import csv
import glob
import io
import os
import shutil
import signal
import subprocess
import time

SITESIM = os.environ["SITESIM_BINARY"]
BATCH = os.environ["SITESIM_BATCH"]
EXAMPLES = os.environ["SITESIM_EXAMPLES_DIR"]

BASE = """\
[study]
num_batt_banks = 4
num_PV_panels = 3
num_EVs = 0
wifi_enabled = false
seed = 7
"""


def make_site(directory, base=BASE):
    """The example inputs, a second PV climate, an empty PV file and a base
    site file; the base file's path."""
    os.makedirs(directory)
    for path in glob.glob(os.path.join(EXAMPLES, "*")):
        if os.path.isfile(path) and not path.endswith(".sh"):
            shutil.copy(path, directory)
    shutil.copy(os.path.join(EXAMPLES, "sites", "pv_weymouth.csv"), directory)
    open(os.path.join(directory, "pv_empty.csv"), "w").close()
    with open(os.path.join(directory, "base.toml"), "w") as file:
        file.write(base)
    return os.path.join(directory, "base.toml")


def write_table(root, text, name="cases.csv"):
    path = os.path.join(root, name)
    with open(path, "w") as file:
        file.write(text)
    return path


def batch_command(table, *options, out="out", base=None):
    return [BATCH, table, "--site", base or os.path.join("site", "base.toml"), "--out", out,
            *options]


def batch(table_text, root, *options, out="out", base=None, env=None, table="cases.csv"):
    """sitesim-batch in root, on the case table table_text as root/TABLE."""
    if table_text is not None:
        write_table(root, table_text, table)
    return subprocess.run(batch_command(table, *options, out=out, base=base), cwd=root,
                          capture_output=True, text=True, timeout=600, env=env)


def start_batch(table, root, *options, out="out", as_shell_background=False):
    """sitesim-batch started in a session of its own (as a shell starts a
    command with &: SIGINT ignored): (process, session id)."""
    ignore = (lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if as_shell_background \
        else None
    process = subprocess.Popen(batch_command(table, *options, out=out), cwd=root,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, preexec_fn=ignore)
    return process, process.pid


def session_members(session):
    """The live processes of a session (a process's sixth stat field)."""
    members = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as file:
                    fields = file.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[3]) == session and fields[0] != "Z":
                members.append(int(entry))
    return members


def wait_for(predicate, timeout=60.0, what="the condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} not reached in {timeout} s")
        time.sleep(0.02)


def done_studies(out):
    return glob.glob(os.path.join(out, "cases", "**", "done"), recursive=True)


def times(directory):
    """Every file under directory, but Snakemake's and the batch's own
    state, with its change time."""
    found = {}
    for top, dirs, files in os.walk(directory):
        dirs[:] = [d for d in dirs if d not in (".snakemake", ".sitesim-batch")]
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, directory)] = os.stat(path).st_mtime_ns
    return found


def read_csv(path):
    with open(path, newline="") as file:
        return list(csv.reader(file))


def canonical_csv(path):
    """Whether a file is exactly what the csv module writes for its rows."""
    with open(path, newline="") as file:
        text = file.read()
    buffer = io.StringIO()
    csv.writer(buffer, lineterminator="\n").writerows(csv.reader(io.StringIO(text)))
    return buffer.getvalue() == text


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def without_start_time(path):
    with open(path) as file:
        return [line for line in file if not line.startswith("started = ")]
