"""Running the studies of a batch: the batch folder's lock, atomic writes,
which studies are out of date, and the runner that runs a group of them,
each in its own folder, up to N at once.

A study is done when its folder holds the empty stamp `done`, newer than
its site file, each of its inputs and the program: the runner removes the
stamp and every output before the study starts and stamps it only when the
program ended with status 0, so a study cut short is never taken for done.

Run as a script it is the job of one group of the workflow:
    batch_run.py PLAN GROUP THREADS"""

import collections
import contextlib
import errno
import fcntl
import json
import os
import signal
import sys
import tempfile
import threading

__all__ = ["BatchLock", "LockBusy", "atomic_output", "write_atomically", "study_done",
           "out_of_date", "run_studies", "kDoneStamp", "kLogName", "kSiteFile", "kStateDir"]

kSiteFile = "site.toml"
kDoneStamp = "done"
kLogName = "log"
# The batch's own state in its folder: the lock, and what the checks and the
# tables were made from.
kStateDir = ".sitesim-batch"
kLockName = os.path.join(kStateDir, "lock")


class LockBusy(Exception):
    """Another batch holds the folder's lock; its pid as the argument."""


class BatchLock:
    """One batch per folder: an advisory lock on DIR/.sitesim-batch/lock,
    which holds the pid of the batch that has it. The kernel drops the lock
    when the last process that holds its descriptor ends, however it ends:
    the batch passes it to the workflow it runs."""

    def __init__(self, folder):
        self.path = os.path.join(folder, kLockName)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o644)
        try:
            fcntl.flock(self.fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(self.fd, 32, 0).decode(errors="replace").strip() or "unknown"
            os.close(self.fd)
            raise LockBusy(holder)
        os.ftruncate(self.fd, 0)
        os.pwrite(self.fd, f"{os.getpid()}\n".encode(), 0)

    def release(self):
        os.close(self.fd)


@contextlib.contextmanager
def atomic_output(path, durable=True):
    """A text file that replaces path, whole, when the block ends without
    an error: written to a temporary file in the same folder and renamed,
    so that a reader sees the old file or the new one; durable: synced to
    the disk before the rename (a power cut leaves the old file or the new
    one, too)."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as file:
            yield file
            if durable:
                file.flush()
                os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def write_atomically(path, text, keep_unchanged=False, durable=True):
    """Writes text to path with atomic_output. With keep_unchanged, a file
    that holds text already keeps its time, so that it is not taken for
    new; returns whether it wrote."""
    if keep_unchanged:
        try:
            with open(path, encoding="utf-8") as file:
                if file.read() == text:
                    return False
        except (FileNotFoundError, NotADirectoryError):
            pass
    with atomic_output(path, durable) as file:
        file.write(text)
    return True


def mtime(path):
    try:
        return os.stat(path).st_mtime_ns
    except OSError:
        return None


def study_done(folder, sources_time):
    """Whether the study in folder is done and newer than every source (the
    newest time of its inputs and the program)."""
    done = mtime(os.path.join(folder, kDoneStamp))
    site = mtime(os.path.join(folder, kSiteFile))
    return done is not None and site is not None and done > max(site, sources_time)


def newest(paths, cache):
    times = []
    for path in paths:
        if path not in cache:
            cache[path] = mtime(path) or 0
        times.append(cache[path])
    return max(times)


# --- The runner -------------------------------------------------------------

# How long a study may take to stop on the signal that the runner got with
# it (from sitesim-batch or Slurm, which signal the whole process group or
# job) before the runner passes the signal on itself: a second signal would
# end the study at once, without finishing its files.
kStopPatience = 5.0


class Runner:
    """Runs studies up to `threads` at once, from one thread (a process per
    study, reaped as it ends); SIGINT or SIGTERM stops it from starting
    more; a running study that has not stopped after kStopPatience seconds
    gets the signal from the runner; a second signal kills them."""

    def __init__(self, program, threads):
        self.program = program
        self.threads = threads
        self.lock = threading.Lock()
        self.running = {}        # pid -> (study, folder)
        self.signal = None
        self.failed = []

    def on_signal(self, number, _frame):
        first = self.signal is None
        self.signal = self.signal or number
        if first:
            timer = threading.Timer(kStopPatience, self.pass_on, (number,))
            timer.daemon = True
            timer.start()
        else:
            self.pass_on(signal.SIGKILL)

    def pass_on(self, number):
        with self.lock:
            running = list(self.running)
        for pid in running:
            try:
                os.kill(pid, number)
            except OSError:
                pass

    def clear(self, folder):
        for entry in os.scandir(folder):
            if entry.name != kSiteFile and not entry.is_dir(follow_symlinks=False):
                os.unlink(entry.path)

    def start(self, study, root):
        """Starts the study in its folder (posix_spawn, the folder given
        with -C: no Python between fork and exec), its console output in
        its log."""
        folder = os.path.abspath(os.path.join(root, "cases", study["dir"]))
        log = os.path.join(folder, kLogName)
        command = [self.program, "--site", os.path.join(folder, kSiteFile), "-C", folder,
                   "--case", study["case"], "--no-wait", "--quiet"]
        command += [] if study["traces"] else ["--summary-only"]
        actions = [(os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
                   (os.POSIX_SPAWN_OPEN, 1, log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
                   (os.POSIX_SPAWN_DUP2, 1, 2)]
        try:
            self.clear(folder)
            pid = os.posix_spawn(self.program, command, os.environ, file_actions=actions)
        except OSError as error:
            print(f"sitesim-batch: study {study['dir']}: {error.filename or self.program}: "
                  f"{error.strerror}", file=sys.stderr)
            self.failed.append(study["dir"])
            return
        with self.lock:
            self.running[pid] = (study, folder)

    def finish(self, pid, wait_status):
        with self.lock:
            study, folder = self.running.pop(pid)
        status = os.waitstatus_to_exitcode(wait_status)
        if status == 0:
            open(os.path.join(folder, kDoneStamp), "w").close()
            return
        self.failed.append(study["dir"])
        with open(os.path.join(folder, kLogName), "a+b") as log:
            # On a line of its own: a console question ends without one.
            size = log.tell()
            start = b"\n" if size and os.pread(log.fileno(), 1, size - 1) != b"\n" else b""
            how = (f"was ended by {signal.Signals(-status).name}" if status < 0
                   else f"ended with exit status {status}")
            log.write(start + f"sitesim-batch: the study {how}\n".encode())

    def run(self, studies, root):
        """Runs every study of the list; the status of the group."""
        queue = collections.deque(studies)
        while True:
            while queue and self.signal is None and len(self.running) < self.threads:
                self.start(queue.popleft(), root)
            if not self.running:
                break
            pid, wait_status = os.wait()
            if pid in self.running:
                try:
                    self.finish(pid, wait_status)
                except OSError as error:
                    print(f"sitesim-batch: {error.filename}: {error.strerror}", file=sys.stderr)
        if self.signal is not None:
            return 128 + self.signal
        return 1 if self.failed else 0


def out_of_date(plan, root, studies):
    cache = {}
    program = plan["sitesim"]
    return [s for s in studies
            if not study_done(os.path.join(root, "cases", s["dir"]),
                              newest([*plan["input_sets"][s["inputs"]], program], cache))]


def run_studies(plan, root, studies, threads):
    """Runs the studies of the list that are out of date, up to threads at
    once, until every one has run or a signal stops them; the exit status."""
    runner = Runner(plan["sitesim"], threads)
    previous = {number: signal.signal(number, runner.on_signal)
                for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        return runner.run(out_of_date(plan, root, studies), root)
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv):
    """The job of one group: PLAN GROUP THREADS; its marker once every
    study of the group is done."""
    plan_path, group, threads = argv[0], int(argv[1]), int(argv[2])
    with open(plan_path, encoding="utf-8") as file:
        plan = json.load(file)
    root = os.path.dirname(os.path.abspath(plan_path))
    studies = [plan["studies"][index] for index in plan["groups"][group]]
    status = run_studies(plan, root, studies, threads)
    if status == 0:
        write_atomically(os.path.join(root, "groups", f"{group}.done"), "")
    return status


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except OSError as error:
        if error.errno in (errno.EROFS, errno.ENOSPC, errno.EDQUOT, errno.EACCES):
            print(f"sitesim-batch: {error.filename}: {error.strerror}", file=sys.stderr)
            sys.exit(1)
        raise
