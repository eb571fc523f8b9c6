"""sitesim-batch on 2,000 cases (200 in the sanitizer build): its cases.csv
equals the table that a plain loop of sitesim runs gives (each study run by
itself with the answers on the command line, its summary rows prefixed with
the case's values), and a run with nothing to do runs nothing. Needs the
environment of test_batch.py."""

import concurrent.futures
import os
import shutil
import subprocess
import tempfile
import unittest

from batch_support import SITESIM, batch, make_site, read_csv, times

# Fewer under the sanitizers (SITESIM_BATCH_SCALE_CASES), where every study
# runs several times slower and the suite's other tests cover the program.
kCases = int(os.environ.get("SITESIM_BATCH_SCALE_CASES", "2000"))
kBase = "[study]\nnum_EVs = 0\nwifi_enabled = true\n"


def case_values(index):
    """(seed, banks, panels) of case index: small sweeps of a few sizes."""
    return 1000 + index, 1 + index % 3, 1 + index % 2


def plain_run(root, index):
    seed, banks, panels = case_values(index)
    folder = os.path.join(root, "loop", f"c{index}")
    os.makedirs(folder)
    subprocess.run([SITESIM, "--site", os.path.join(root, "site", "base.toml"), "-C", folder,
                    "--seed", str(seed), "--banks", str(banks), "--panels", str(panels),
                    "--case", f"c{index}", "--summary-only", "--no-wait", "--quiet"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
    rows = read_csv(os.path.join(folder, "summary.csv"))
    return rows[0], [[row[0], str(seed), str(banks), str(panels), *row[1:]] for row in rows[1:]]


class TwoThousandCases(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="sitesim-batch-scale-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        make_site(os.path.join(self.root, "site"), base=kBase)

    def test_cases_csv_equals_a_plain_loop(self):
        table = "name,study.seed,study.num_batt_banks,study.num_PV_panels\n" + "".join(
            "c{},{},{},{}\n".format(i, *case_values(i)) for i in range(kCases))
        cores = str(len(os.sched_getaffinity(0)))
        run = batch(table, self.root, "--cores", cores)
        self.assertEqual(run.returncode, 0, run.stderr)
        with concurrent.futures.ThreadPoolExecutor(int(cores)) as pool:
            results = list(pool.map(lambda i: plain_run(self.root, i), range(kCases)))
        header = ["case", "study.seed", "study.num_batt_banks", "study.num_PV_panels",
                  *results[0][0][1:]]
        expected = [header] + [row for _, rows in results for row in rows]
        self.assertEqual(read_csv(os.path.join(self.root, "out", "cases.csv")), expected)
        before = times(os.path.join(self.root, "out"))
        again = batch(table, self.root, "--cores", cores)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn(f"nothing to do: {kCases} studies done", again.stdout)
        self.assertEqual(times(os.path.join(self.root, "out")), before)


if __name__ == "__main__":
    unittest.main()
