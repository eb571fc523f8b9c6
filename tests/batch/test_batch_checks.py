"""sitesim-batch refuses before anything runs: a bad case table (every cell
checked against its key by the program itself, every input opened, every
name a safe folder name) ends with exit status 2, every bad line named as
TABLE:LINE: COLUMN: ..., and nothing written; an input that is also
something the batch writes is refused the same way; a batch folder that
cannot be written ends with one line and exit status 1. Needs the
environment of test_batch.py."""

import os
import shutil
import subprocess
import tempfile
import unittest

from batch_support import BATCH, SITESIM, batch, make_site, read_bytes

kFields = "(expected integer, -2147483648 <= value <= 2147483647)"

# (table, message): every class of bad cell and name, with its line.
kBadTables = [
    ("name,site.battery.efficency\na,0.9\n",
     "cases.csv:1: column 'site.battery.efficency': the site file has no such key "
     "(did you mean site.battery.efficiency?)"),
    ("name,wifi\na,on\n", "cases.csv:1: column 'wifi' is neither name, seeds, traces nor"),
    ("case,study.seed\na,1\n", "cases.csv:1: no 'name' column"),
    ("name,study.seed,study.seed\na,1,2\n", "column 'study.seed' appears twice"),
    ("name\na\nb\na\n", "cases.csv:4: case 'a' is already on line 2"),
    ("name\nabc\nABC\n", "cases.csv:3: case 'ABC' and case 'abc' (line 2) are one folder"),
    ("name\na/b\n", "cases.csv:2: name 'a/b' is not a folder name"),
    ("name\n..\n", "cases.csv:2: name '..' is not a folder name"),
    ("name\n-rf\n", "cases.csv:2: name '-rf' is not a folder name"),
    ("name,seeds\na,5-1\n", "cases.csv:2: seeds: '5-1' is not a range of seeds"),
    ("name,seeds\na,4294967296\n", "cases.csv:2: seeds: '4294967296' is not a range of seeds "
     "from 0 to 4294967295"),
    ("name,seeds\na,1-3 2\n", "cases.csv:2: seeds: '1-3 2' names a seed twice"),
    ("name,seeds,study.seed\na,1-3,4\n", "cases.csv:2: both a seeds and a study.seed value"),
    ("name,site.battery.efficiency\na,abc\n",
     "cases.csv:2: site.battery.efficiency: 'abc' is not a TOML value"),
    ('name,site.battery.efficiency\na,"0.5\nseed = 3"\n',
     "cases.csv:2: site.battery.efficiency: '0.5\nseed = 3' is not a TOML value"),
    ("name,traces\na,maybe\n", "cases.csv:2: traces: 'maybe' is not true, false"),
    ("name,study.seed\na,1,2\n", "cases.csv:2: 3 fields where the header has 2"),
    ("name\n", "cases.csv: the case table has no case"),
    # Cells of the right syntax that their key does not take: the program's
    # own message, on the table's line.
    ("name,study.num_EVs\nok,2\na,true\n",
     f"cases.csv:3: study.num_EVs: true is a boolean {kFields}"),
    ("name,study.num_EVs\na,5.0\n", f"cases.csv:2: study.num_EVs: 5.0 is a float {kFields}"),
    ("name,study.num_EVs\na,2.5\n", f"cases.csv:2: study.num_EVs: 2.5 is a float {kFields}"),
    ("name,study.num_EVs\na,nan\n", f"cases.csv:2: study.num_EVs: nan is a float {kFields}"),
    ('name,site.battery.efficiency\na,"[1,2]"\n',
     "cases.csv:2: site.battery.efficiency: [1,2] is an array (expected float64"),
    ("name,site.battery.efficiency\na,0\n",
     "cases.csv:2: site.battery.efficiency: 0 is out of range (expected float64, 0 < value <= 1)"),
    ('name,site.micro_bs.traffic_scale\na,"[1, 2]"\n',
     "cases.csv:2: site.micro_bs.traffic_scale: needs exactly 6 values"),
    ("name,study.seed\na,-1\n", "cases.csv:2: study.seed: -1 is not a seed from 0 to 4294967295"),
    ("name,site.households.summer_first_day\na,300\n",
     "cases.csv:2: site.households.summer_first_day: 300 is after summer_last_day 273"),
    ("name,inputs.pv_hourly\na,pv_watts_file.csv\nb,no_such_file.csv\n",
     "cases.csv:3: inputs.pv_hourly: "),
]


class BadTables(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sitesim-batch-table-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        make_site(os.path.join(self.root, "site"))

    def refused(self, run, message):
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(message, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "out")))

    def test_table_errors_name_their_line_and_column(self):
        for text, message in kBadTables:
            with self.subTest(table=text):
                shutil.rmtree(os.path.join(self.root, "out"), ignore_errors=True)
                self.refused(batch(text, self.root), message)

    def test_every_bad_line_is_named_at_once(self):
        run = batch("name,study.num_EVs,site.battery.efficiency\na,1,0.5\nb,x,0.5\nc,2,7\n"
                    "d,3,0.5\n", self.root)
        self.refused(run, "cases.csv:3: study.num_EVs: 'x' is not a TOML value")
        self.assertIn("cases.csv:4: site.battery.efficiency: 7 is out of range", run.stderr)
        self.assertNotIn("cases.csv:2", run.stderr)
        self.assertNotIn("cases.csv:5", run.stderr)

    def test_a_study_without_a_seed_is_refused(self):
        base = os.path.join(self.root, "site", "unseeded.toml")
        with open(base, "w") as file:
            file.write("[study]\nnum_EVs = 0\n")
        self.refused(batch("name,seeds\nseeded,1-2\nclock,\n", self.root, base=base),
                     "case 'clock' (line 3) has no seed")

    def test_options_of_the_workflow_need_it(self):
        for options, message in ((("--partition", "debug"), "--partition needs --slurm"),
                                 (("--group-size", "4"), "--group-size needs --snakemake or "
                                                         "--slurm"),
                                 (("--slurm", "--cores", "2"), "--cores is for this machine")):
            with self.subTest(options=options):
                self.refused(batch("name\na\n", self.root, *options), message)

    def test_version_names_the_program_that_runs_the_studies(self):
        run = subprocess.run([BATCH, "--version"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        version = subprocess.run([SITESIM, "--version"], capture_output=True, text=True).stdout
        self.assertEqual(run.stdout, f"sitesim-batch runs {os.path.realpath(SITESIM)}:\n{version}")


class InputsAreNeverOutputs(unittest.TestCase):
    """Through a symbolic link, a hard link or a name the batch writes: the
    table, the base file and every input stay outside the batch folder."""

    kTable = "name,study.seed\na,1\n"

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sitesim-batch-guard-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        make_site(os.path.join(self.root, "site"))
        # A batch that ran: its folder holds every file a batch writes.
        run = batch(self.kTable, self.root, "--cores", "1", out="o")
        self.assertEqual(run.returncode, 0, run.stderr)
        os.symlink("o", os.path.join(self.root, "o-link"))

    def refused(self, table, base=None, message="which the batch writes"):
        path = os.path.join(self.root, table)
        before = read_bytes(path)
        run = subprocess.run([BATCH, table, "--site", base or "site/base.toml", "--out", "o",
                              "--cores", "1"], cwd=self.root, capture_output=True, text=True)
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn(message, run.stderr)
        self.assertEqual(read_bytes(path), before)

    def test_a_table_inside_the_batch_folder_is_refused(self):
        for name in ("o-link/cases.csv", "o/batch.json", "o/cases.csv.tmp", "o/cases/a/log"):
            with self.subTest(table=name):
                if not os.path.exists(os.path.join(self.root, name)):
                    shutil.copy(os.path.join(self.root, "cases.csv"),
                                os.path.join(self.root, name))
                if name.endswith("batch.json"):
                    with open(os.path.join(self.root, name), "w") as file:
                        file.write(self.kTable)
                self.refused(name, message=f"{name}: the case table is inside the batch folder o")

    @unittest.skipUnless(os.geteuid() == 0, "needs root: it makes a bind mount")
    def test_a_table_inside_the_batch_folder_through_a_bind_mount_is_refused(self):
        os.makedirs(os.path.join(self.root, "bound"))
        mount = subprocess.run(["mount", "--bind", os.path.join(self.root, "o"),
                                os.path.join(self.root, "bound")], capture_output=True, text=True)
        if mount.returncode != 0:
            self.skipTest(f"cannot bind-mount here: {mount.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", os.path.join(self.root, "bound")], check=True)
        shutil.copy(os.path.join(self.root, "cases.csv"), os.path.join(self.root, "o", "t.csv"))
        self.refused("bound/t.csv", message="bound/t.csv: the case table is inside the batch "
                                            "folder o")

    def test_a_base_file_inside_the_batch_folder_is_refused(self):
        self.refused("cases.csv", base="o/cases/a/site.toml",
                     message="o/cases/a/site.toml: the base site file is inside the batch folder")

    def test_a_hard_link_to_a_file_of_the_batch_folder_is_refused(self):
        os.link(os.path.join(self.root, "o", "cases", "a", "log"),
                os.path.join(self.root, "linked.csv"))
        with open(os.path.join(self.root, "linked.csv"), "w") as file:
            file.write(self.kTable)
        self.refused("linked.csv", message="(a hard link)")

    def test_an_input_inside_the_batch_folder_is_refused(self):
        shutil.copy(os.path.join(self.root, "site", "pv_watts_file.csv"),
                    os.path.join(self.root, "o", "pv.csv"))
        with open(os.path.join(self.root, "inside.csv"), "w") as file:
            file.write(f"name,study.seed,inputs.pv_hourly\na,1,{self.root}/o-link/pv.csv\n")
        self.refused("inside.csv", message="inputs.pv_hourly of case a (line 2) is inside the "
                                           "batch folder o")


@unittest.skipUnless(os.geteuid() == 0, "needs root: it mounts small file systems")
class UnwritableBatchFolders(unittest.TestCase):
    """A read-only or full batch folder: one line naming it and the reason."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sitesim-batch-mount-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        make_site(os.path.join(self.root, "site"))
        with open(os.path.join(self.root, "cases.csv"), "w") as file:
            file.write("name,study.seed\n" + "".join(f"c{i},{i}\n" for i in range(40)))

    def mounted(self, options):
        folder = os.path.join(self.root, "mnt")
        os.makedirs(folder)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder],
                               capture_output=True, text=True)
        if mount.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {mount.stderr.strip()}")
        self.addCleanup(subprocess.run, ["umount", folder], check=True)
        return folder

    def test_one_line_and_exit_status_1(self):
        for options, reason in (("ro,size=1m", "Read-only file system"),
                                ("size=64k", "No space left on device")):
            with self.subTest(options=options):
                folder = self.mounted(options)
                run = subprocess.run([BATCH, "cases.csv", "--site", "site/base.toml", "--out",
                                      "mnt/batch", "--cores", "2"], cwd=self.root,
                                     capture_output=True, text=True, timeout=300)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertNotIn("Traceback", run.stderr)
                lines = run.stderr.splitlines()
                self.assertEqual(len(lines), 1, run.stderr)
                self.assertTrue(lines[0].startswith("sitesim-batch: cannot write in mnt/batch: "
                                                    + reason), lines[0])
                subprocess.run(["umount", folder], check=True)
                os.rmdir(folder)
                self._cleanups.pop()


if __name__ == "__main__":
    unittest.main()
