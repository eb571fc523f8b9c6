"""sitesim-batch under signals and beside another batch: SIGTERM or SIGINT by
pid, with the studies run on this machine and through the Snakemake
workflow, stops every process of the batch (its session is empty after it),
ends with 143 or 130 and one line, and the same command then finishes with
the tables of a batch that was never stopped; a second batch into the same
folder is refused and the first one's tables are right; a Snakemake lock
left behind is removed by the next run. Needs the environment of
test_batch.py."""

import os
import re
import shutil
import signal
import tempfile
import unittest

from batch_support import (batch, done_studies, make_site, read_bytes, session_members,
                           start_batch, wait_for, write_table)

kCases = 40
# Studies of about 0.1 s each: a signal lands while some run.
kBase = """\
[study]
num_batt_banks = 20
num_PV_panels = 10
num_EVs = 0
wifi_enabled = true
"""


def study_process(folder):
    """The pid of the sitesim that runs in folder, or None."""
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink(f"/proc/{entry}/cwd") == folder \
                    and os.readlink(f"/proc/{entry}/exe").endswith("sitesim"):
                return int(entry)
        except OSError:
            pass
    return None


def table(efficiency):
    return "name,study.seed,site.battery.efficiency\n" + "".join(
        f"c{i},{i},{efficiency}\n" for i in range(kCases))


class Signals(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="sitesim-batch-signals-")
        make_site(os.path.join(cls.root, "site"), base=kBase)
        write_table(cls.root, table("0.5"), "half.csv")
        write_table(cls.root, table("0.9"), "most.csv")
        clean = batch(None, cls.root, "--cores", "4", out="clean", table="half.csv")
        assert clean.returncode == 0, clean.stderr
        cls.clean = {name: read_bytes(os.path.join(cls.root, "clean", name))
                     for name in ("cases.csv", "replicates.csv")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def assert_tables_clean(self, out):
        for name, expected in self.clean.items():
            self.assertTrue(read_bytes(os.path.join(self.root, out, name)) == expected, name)

    def stop(self, number, out, *options, background=False):
        """A batch stopped by number once two studies are done: its stderr."""
        process, session = start_batch("half.csv", self.root, "--cores", "2", *options, out=out,
                                       as_shell_background=background)
        folder = os.path.join(self.root, out)
        wait_for(lambda: len(done_studies(folder)) >= 2 or process.poll() is not None,
                 what="two studies done")
        process.send_signal(number)
        _, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 128 + number, stderr)
        self.assertNotIn("Traceback", stderr)
        self.assertEqual(session_members(session), [], "a process of the batch is left")
        match = re.search(rf"sitesim-batch: interrupted: (\d+) of {kCases} studies done; run the "
                          "same command to finish\n", stderr)
        self.assertTrue(match, stderr)
        self.assertEqual(int(match[1]), len(done_studies(folder)))
        self.assertLess(int(match[1]), kCases, "the signal came too late to test anything")
        for name in ("cases.csv", "replicates.csv"):
            self.assertFalse(os.path.exists(os.path.join(folder, name)))
        return stderr

    def test_a_stopped_batch_leaves_no_process_and_finishes_when_run_again(self):
        # SIGINT also to a batch started as a shell's background command (with
        # SIGINT ignored), whose workflow must not ignore it.
        for mode in ((), ("--snakemake",)):
            for number, background in ((signal.SIGTERM, False), (signal.SIGINT, False),
                                       (signal.SIGINT, True)):
                with self.subTest(mode=mode, signal=number.name, background=background):
                    out = f"stopped-{number.name}-{background}{'-'.join(('', *mode))}"
                    self.stop(number, out, *mode, background=background)
                    again = batch(None, self.root, "--cores", "2", *mode, out=out,
                                  table="half.csv")
                    self.assertEqual(again.returncode, 0, again.stderr)
                    self.assertNotIn("did not run", again.stderr)
                    self.assert_tables_clean(out)

    def test_a_second_batch_into_the_same_folder_is_refused(self):
        first, _ = start_batch("half.csv", self.root, "--cores", "2", out="shared")
        folder = os.path.join(self.root, "shared")
        wait_for(lambda: done_studies(folder) or first.poll() is not None, what="a study done")
        # The first batch held still while the second starts: its studies
        # take tens of milliseconds, less than the second's start.
        self.assertIsNone(first.poll(), "the first batch ended before the second could start")
        os.killpg(first.pid, signal.SIGSTOP)
        try:
            second = batch(None, self.root, "--cores", "2", out="shared", table="most.csv")
        finally:
            os.killpg(first.pid, signal.SIGCONT)
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stderr, f"sitesim-batch: another batch (pid {first.pid}) is "
                                        "running in shared; nothing was written\n")
        stdout, stderr = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, stderr)
        self.assertIn(f"{kCases} studies done", stdout)
        self.assert_tables_clean("shared")

    def test_a_study_killed_by_a_signal_is_named_with_it(self):
        write_table(self.root, "name,study.seed,study.num_batt_banks,study.num_PV_panels\n"
                               "quick,1,1,1\nslow,2,300,300\n", "slow.csv")
        process, _ = start_batch("slow.csv", self.root, "--cores", "2", out="killed")
        folder = os.path.realpath(os.path.join(self.root, "killed", "cases", "slow"))
        wait_for(lambda: study_process(folder) or process.poll() is not None,
                 what="the slow study running")
        os.kill(study_process(folder), signal.SIGKILL)
        _, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 1, stderr)
        self.assertIn("sitesim-batch: study slow failed: sitesim-batch: the study was ended by "
                      "SIGKILL\n", stderr)
        self.assertIn("of 2 studies, 1 failed (case slow: see killed/cases/slow/log)", stderr)

    def test_the_studies_of_a_killed_batch_keep_the_folder_locked(self):
        process, session = start_batch("half.csv", self.root, "--cores", "2", out="orphans")
        folder = os.path.join(self.root, "orphans")
        wait_for(lambda: done_studies(folder) or process.poll() is not None, what="a study done")
        process.kill()
        # Not communicate(): the studies left running hold its pipes.
        process.wait()
        self.addCleanup(process.stderr.close)
        self.addCleanup(process.stdout.close)
        second = batch(None, self.root, "--cores", "2", out="orphans", table="most.csv")
        self.assertEqual(second.returncode, 1, second.stderr)
        self.assertEqual(second.stderr, "sitesim-batch: the studies of a batch that was killed "
                                        f"(pid {process.pid}) still run in orphans; nothing was "
                                        "written\n")
        wait_for(lambda: not session_members(session), timeout=120, what="the studies done")
        again = batch(None, self.root, "--cores", "2", out="orphans", table="half.csv")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assert_tables_clean("orphans")

    def test_a_stale_snakemake_lock_is_removed_with_a_note(self):
        run = batch(None, self.root, "--cores", "2", out="locked", table="half.csv")
        self.assertEqual(run.returncode, 0, run.stderr)
        locks = os.path.join(self.root, "locked", ".snakemake", "locks")
        os.makedirs(locks)
        with open(os.path.join(locks, "0.input.lock"), "w") as file:
            file.write("cases.csv\n")
        # A changed input: the workflow must run again, past the lock.
        os.utime(os.path.join(self.root, "site", "prof_bus_MI.txt"))
        again = batch(None, self.root, "--snakemake", "--cores", "2", out="locked",
                      table="half.csv")
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("sitesim-batch: note: removed the Snakemake lock that an earlier batch, "
                      "which no longer runs, left in locked", again.stderr)
        self.assertIn(f"{kCases} studies in locked, {kCases} to run", again.stdout)
        self.assert_tables_clean("locked")


if __name__ == "__main__":
    unittest.main()
