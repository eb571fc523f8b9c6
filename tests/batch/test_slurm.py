"""sitesim-batch --slurm on a real Slurm: starts a one-node cluster (slurmctld,
slurmd and munged on localhost, slurm-test-cluster.sh), runs the local test's
batch through it in groups of four studies, each group one Slurm job, and
checks that its tables equal a local run's byte for byte; stops a batch with
SIGTERM and checks that no job is left. Needs root, Debian's slurm-wlm,
munge and snakemake; where it cannot run it says why and exits with 77
(CTest: skipped), or with 1 when SITESIM_REQUIRE_SLURM=1 (CI). Needs the
environment of test_batch.py."""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from batch_support import (batch, batch_command, make_site, session_members, wait_for,
                           write_table)
from test_batch import BAD_ROW, STUDIES, TABLE

HERE = os.path.dirname(os.path.abspath(__file__))
CLUSTER = os.path.join(HERE, "slurm-test-cluster.sh")
kCommands = ("slurmctld", "slurmd", "munged", "mungekey", "sbatch", "squeue", "scontrol",
             "snakemake")


def why_not_here():
    if os.geteuid() != 0:
        return "needs root: it starts slurmctld, slurmd and munged"
    missing = [c for c in kCommands if shutil.which(c) is None]
    if missing:
        return (f"{', '.join(missing)} missing (tools/install-deps.sh test installs "
                "slurm-wlm, munge and snakemake)")
    for port in (6817, 6818):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", port)) == 0:
                return f"port {port} is taken: a Slurm already runs on this machine"
    return None


def job_fields(job_id):
    text = subprocess.run(["scontrol", "show", "job", job_id, "-o"], capture_output=True,
                          text=True, check=True).stdout
    return dict(re.findall(r"(\w+)=(\S*)", text))


class SlurmBatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A short path: the cluster's sockets live under it.
        cls.cluster = tempfile.mkdtemp(prefix="slurm-", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.cluster, ignore_errors=True)
        # Stopped even when the set-up fails after this.
        cls.addClassCleanup(subprocess.run, [CLUSTER, "stop", cls.cluster], check=True)
        subprocess.run([CLUSTER, "start", cls.cluster], check=True)
        cls.root = tempfile.mkdtemp(prefix="sitesim-batch-slurm-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        make_site(os.path.join(cls.root, "site"))
        cls.env = dict(os.environ, SLURM_CONF=os.path.join(cls.cluster, "slurm.conf"),
                       # Snakemake checks the jobs every second instead of every ten.
                       CI="true")
        os.environ["SLURM_CONF"] = cls.env["SLURM_CONF"]
        slurm = ("--slurm", "--group-size", "4", "--partition", "debug", "--account", "sizing",
                 "--time", "9")
        cls.local = batch(TABLE, cls.root, "--cores", "4", out="local")
        cls.with_bad = batch(TABLE + BAD_ROW, cls.root, *slurm, out="slurm", env=cls.env)
        cls.first = batch(TABLE, cls.root, *slurm, out="slurm", env=cls.env)
        cls.again = batch(TABLE, cls.root, *slurm, out="slurm", env=cls.env)

    def job_logs(self):
        return sorted(glob.glob(os.path.join(self.root, "slurm", "logs", "slurm", "*.out")))

    def test_the_tables_equal_a_local_run_byte_for_byte(self):
        self.assertEqual(self.local.returncode, 0, self.local.stderr)
        self.assertEqual(self.first.returncode, 0, self.first.stderr)
        for name in ("cases.csv", "replicates.csv"):
            with open(os.path.join(self.root, "local", name), "rb") as local, \
                    open(os.path.join(self.root, "slurm", name), "rb") as slurm:
                self.assertTrue(local.read() == slurm.read(), name)

    def test_each_group_is_one_slurm_job_with_the_batch_options(self):
        logs = self.job_logs()
        # 11 studies with the bad case's, in groups of 4.
        self.assertEqual(len(logs), 3)
        self.assertIn("11 studies in slurm, 11 to run in 3 jobs", self.with_bad.stdout)
        for log in logs:
            job = job_fields(os.path.basename(log)[:-len(".out")])
            self.assertEqual((job["Partition"], job["Account"], job["TimeLimit"]),
                             ("debug", "sizing", "00:09:00"))
            self.assertEqual(job["JobName"], "sitesim-studies")

    def test_a_failed_study_is_reported_and_the_others_go_on(self):
        self.assertEqual(self.with_bad.returncode, 1, self.with_bad.stderr)
        self.assertIn("study bad failed: sitesim: ", self.with_bad.stderr)
        self.assertIn("of 11 studies, 1 failed (case bad: see slurm/cases/bad/log) and 0 did not "
                      "run; the workflow's log: slurm/logs/workflow.log, Slurm's job logs: "
                      "slurm/logs/slurm",
                      self.with_bad.stderr)
        for study in STUDIES:
            self.assertTrue(os.path.exists(os.path.join(self.root, "slurm", "cases", study,
                                                        "done")), study)

    def test_a_second_run_submits_nothing(self):
        self.assertEqual(self.again.returncode, 0, self.again.stderr)
        self.assertIn("nothing to do: 10 studies done", self.again.stdout)
        self.assertEqual(len(self.job_logs()), 3)

    def test_sigterm_cancels_every_job_and_the_same_command_finishes(self):
        write_table(self.root, "name,study.seed,study.num_batt_banks,study.num_PV_panels\n" +
                    "".join(f"s{i},{i},100,50\n" for i in range(12)), "slow.csv")
        command = batch_command("slow.csv", "--slurm", "--group-size", "3", out="stopped")
        process = subprocess.Popen(command, cwd=self.root, env=self.env, text=True,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True)
        running = lambda: subprocess.run(["squeue", "-h", "-t", "R"], capture_output=True,
                                         text=True).stdout.strip()
        wait_for(lambda: running() or process.poll() is not None, what="a running job")
        process.send_signal(signal.SIGTERM)
        _, stderr = process.communicate(timeout=120)
        self.assertEqual(process.returncode, 143, stderr)
        with open(os.path.join(self.root, "stopped", "logs", "workflow.log")) as log:
            self.assertIn("Terminating processes on user request", log.read())
        self.assertRegex(stderr, r"sitesim-batch: interrupted: \d+ of 12 studies done; run the "
                                 r"same command to finish\n")
        self.assertEqual(session_members(process.pid), [])
        queued = lambda: subprocess.run(["squeue", "-h"], capture_output=True,
                                        text=True).stdout.strip()
        wait_for(lambda: not queued(), timeout=30, what="every job cancelled")
        again = subprocess.run(command, cwd=self.root, env=self.env, capture_output=True,
                               text=True, timeout=600)
        with open(os.path.join(self.root, "stopped", "logs", "workflow.log")) as log:
            self.assertEqual(again.returncode, 0, again.stderr + log.read())
        self.assertIn("12 studies done", again.stdout)


if __name__ == "__main__":
    reason = why_not_here()
    if reason:
        print(f"SKIPPED: the Slurm test cannot run here: {reason}", file=sys.stderr)
        sys.exit(1 if os.environ.get("SITESIM_REQUIRE_SLURM") == "1" else 77)
    unittest.main()
