"""sitesim-batch end to end, locally: a batch of six cases (two PV climates x
WiFi on and off, a case with five seed replicates, a case with traces) and a
case that fails as it runs (an empty PV file), run with --cores 4 in a
temporary folder, and the same batch through the local Snakemake workflow
in groups. Needs SITESIM_BINARY, SITESIM_BATCH and SITESIM_EXAMPLES_DIR
(CTest sets them)."""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import tomllib
import unittest

import numpy

from batch_support import (BATCH, EXAMPLES, SITESIM, batch, canonical_csv, make_site,
                           read_bytes, read_csv, times, without_start_time)

# Inputs are named as the base file would name them: relative to its folder.
TABLE = """\
name,inputs.pv_hourly,study.wifi_enabled,study.num_EVs,seeds,traces,site.battery.efficiency
camarillo-wifi,,on,,,,
camarillo-nowifi,,off,,,,
weymouth-wifi,pv_weymouth.csv,on,,,,
weymouth-nowifi,pv_weymouth.csv,off,,,,
evs,,on,3,1-5,,
traces,pv_weymouth.csv,true,,,true,0.9
"""
BAD_ROW = "bad,pv_empty.csv,on,,,,\n"
STUDIES = ["camarillo-wifi", "camarillo-nowifi", "weymouth-wifi", "weymouth-nowifi",
           *(f"evs/seed-{seed}" for seed in range(1, 6)), "traces"]
WEYMOUTH = ["weymouth-wifi", "weymouth-nowifi", "traces"]
# What the batch keeps beside a study's own files.
kBatchFiles = {"site.toml", "log", "done"}


class LocalBatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="sitesim-batch-")
        make_site(os.path.join(cls.root, "site"))
        cls.out = os.path.join(cls.root, "out")
        cls.runs = {}
        cls.times = {}

        def step(name, table):
            cls.runs[name] = batch(table, cls.root, "--cores", "4")
            cls.times[name] = times(cls.out)

        step("with bad case", TABLE + BAD_ROW)
        step("first", TABLE)
        step("again", TABLE)
        # A newer input: the studies that read it are out of date.
        os.utime(os.path.join(cls.root, "site", "pv_weymouth.csv"))
        step("newer input", TABLE)
        cls.grouped = batch(TABLE, cls.root, "--snakemake", "--cores", "2", "--group-size", "4",
                            out="grouped")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def study_files(self, name, study):
        prefix = os.path.join("cases", study) + os.sep
        return {path: t for path, t in self.times[name].items()
                if path.startswith(prefix) and os.sep not in path[len(prefix):]}

    def test_the_workflow_takes_only_the_plan_of_its_own_run(self):
        folder = os.path.join(self.root, "grouped")
        workflow = os.path.join(os.path.dirname(BATCH), "workflow", "Snakefile")
        for run, message in (("run-other", "is the plan of run run-"),
                             ("", "Error validating config file")):
            with self.subTest(run=run):
                checked = subprocess.run(
                    [sys.executable, "-m", "snakemake", "--snakefile", workflow, "--cores", "1",
                     "--config", "plan=batch.json", f"run={run}", "-n"], cwd=folder,
                    capture_output=True, text=True, timeout=120)
                self.assertNotEqual(checked.returncode, 0, checked.stderr)
                self.assertIn(message, checked.stderr + checked.stdout)

    def test_a_study_that_fails_as_it_runs_fails_alone_named_with_its_log(self):
        run = self.runs["with bad case"]
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("sitesim-batch: study bad failed: sitesim: ", run.stderr)
        self.assertIn("pv_empty.csv ends after 0 of 8760 hourly values", run.stderr)
        self.assertIn("of 11 studies, 1 failed (case bad: see out/cases/bad/log) and 0 did "
                      "not run", run.stderr)
        written = self.times["with bad case"]
        for study in STUDIES:
            self.assertIn(os.path.join("cases", study, "done"), written, study)
        self.assertIn("cases/bad/log", written)
        for path in ("cases/bad/done", "cases.csv", "replicates.csv"):
            self.assertNotIn(path, written)

    def test_every_study_equals_a_direct_run_of_its_site_file(self):
        for study in STUDIES:
            with self.subTest(study=study):
                here = os.path.join(self.out, "cases", study)
                # At the same depth, so that the record's relative input paths agree.
                direct = os.path.join(self.root, "direct", "cases", study)
                os.makedirs(direct)
                traces = study == "traces"
                subprocess.run(
                    [SITESIM, "--site", os.path.join(here, "site.toml"), "-C", direct,
                     "--case", study.split("/")[0], "--no-wait", "--quiet",
                     *([] if traces else ["--summary-only"])],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
                names = sorted(os.listdir(direct))
                self.assertEqual(sorted(set(os.listdir(here)) - kBatchFiles), names)
                self.assertEqual(len(names), 16 if traces else 3)
                for name in names:
                    a, b = os.path.join(here, name), os.path.join(direct, name)
                    if name == "sitesim-study.toml":
                        self.assertEqual(without_start_time(a), without_start_time(b))
                    else:
                        self.assertTrue(read_bytes(a) == read_bytes(b), f"{study}: {name}")

    def test_only_what_is_missing_or_out_of_date_runs(self):
        first, again = self.runs["first"], self.runs["again"]
        self.assertEqual(first.returncode, 0, first.stderr)
        # The bad case gone, every study was done: only the tables were new.
        before, after = self.times["with bad case"], self.times["first"]
        changed = {path for path in after if before.get(path) != after[path]}
        self.assertEqual(changed, {"cases.csv", "replicates.csv", "batch.json"})
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertIn("nothing to do: 10 studies done", again.stdout)
        self.assertEqual(self.times["again"], self.times["first"])
        newer = self.runs["newer input"]
        self.assertEqual(newer.returncode, 0, newer.stderr)
        self.assertIn("10 studies in out, 3 to run", newer.stdout)
        for study in STUDIES:
            files = self.study_files("newer input", study)
            rerun = {path for path, t in files.items()
                     if self.study_files("again", study).get(path) != t}
            expected = set(files) - {os.path.join("cases", study, "site.toml")}
            self.assertEqual(rerun, expected if study in WEYMOUTH else set(), study)

    def test_the_workflow_in_groups_gives_the_same_tables(self):
        self.assertEqual(self.grouped.returncode, 0, self.grouped.stderr)
        self.assertIn("10 studies in grouped, 10 to run in 3 jobs", self.grouped.stdout)
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "grouped", "groups"))),
                         ["0.done", "1.done", "2.done"])
        for name in ("cases.csv", "replicates.csv"):
            self.assertTrue(read_bytes(os.path.join(self.out, name))
                            == read_bytes(os.path.join(self.root, "grouped", name)), name)

    def test_cases_csv_holds_every_summary_row_with_the_case_parameters(self):
        table = read_csv(os.path.join(self.out, "cases.csv"))
        parameters = ["inputs.pv_hourly", "study.wifi_enabled", "study.num_EVs",
                      "site.battery.efficiency"]
        expected_rows = []
        given = {row[0]: row for row in read_csv(os.path.join(self.root, "cases.csv"))[1:]}
        summary_header = None
        for study in STUDIES:
            summary_header, *rows = read_csv(os.path.join(self.out, "cases", study,
                                                          "summary.csv"))
            name, pv, wifi, evs = given[study.split("/")[0]][:4]
            values = [pv or "pv_watts_file.csv", {"on": "true", "off": "false"}.get(wifi, wifi),
                      evs or "0", "0.9" if name == "traces" else "0.85"]
            expected_rows += [[row[0], *values, *row[1:]] for row in rows]
        self.assertEqual(table[0], ["case", *parameters, *summary_header[1:]])
        self.assertEqual(table[1:], expected_rows)
        self.assertEqual(len(table), 1 + 10 * 12)
        self.assertTrue(canonical_csv(os.path.join(self.out, "cases.csv")))

    def test_replicates_csv_gives_the_statistics_over_the_seeds(self):
        header, *rows = read_csv(os.path.join(self.out, "replicates.csv"))
        replicates = [read_csv(os.path.join(self.out, "cases", f"evs/seed-{seed}",
                                            "summary.csv")) for seed in range(1, 6)]
        summary_header = replicates[0][0]
        self.assertEqual(len(rows), 12)
        self.assertEqual(header[:8], ["case", "inputs.pv_hourly", "study.wifi_enabled",
                                      "study.num_EVs", "site.battery.efficiency", "panels",
                                      "banks", "pv_peak_kwp"])
        self.assertNotIn("seed", header)
        varied = 0
        for index, row in enumerate(rows):
            got = dict(zip(header, row))
            runs = [dict(zip(summary_header, replicate[index + 1])) for replicate in replicates]
            self.assertEqual((got["case"], got["replicates"], got["panels"], got["banks"]),
                             ("evs", "5", runs[0]["panels"], runs[0]["banks"]))
            for column in ("grid_energy_kwh", "ev_energy_kwh", "consumption_no_rod_kwh",
                           "battery_cycles", "ack_down"):
                values = [float(run[column]) for run in runs]
                varied += len(set(values)) > 1
                exact = {"mean": statistics.mean(values), "sd": statistics.stdev(values),
                         "p5": numpy.percentile(values, 5), "p95": numpy.percentile(values, 95)}
                for name, value in exact.items():
                    # Six decimals, rounded.
                    self.assertAlmostEqual(float(got[f"{column}_{name}"]), value,
                                           delta=5e-7 + 1e-12 * abs(value),
                                           msg=f"row {index}: {column}_{name}")
        self.assertGreater(varied, 0, "the seeds should change some values")


class CaseSiteFiles(unittest.TestCase):
    """A case's site file holds the base file's keys with the row's values,
    whatever the base file's layout, and a number's decimal text as given."""

    kRow = ("name,site.sleep.traffic_threshold,site.micro_bs.traffic_scale,study.num_batt_banks\n"
            'a,0.10000000521540641784667968749999,"[1.0, 2, 1, 1, 1, 1]",2\n')
    kOverrides = {("site", "sleep", "traffic_threshold"): 0.10000000521540641784667968749999,
                  ("site", "micro_bs", "traffic_scale"): [1.0, 2, 1, 1, 1, 1],
                  ("study", "num_batt_banks"): 2}

    def expected(self, base_text, base_dir):
        expected = tomllib.loads(base_text)
        expected.pop("record", None)
        for path, value in self.kOverrides.items():
            table = expected
            for name in path[:-1]:
                table = table.setdefault(name, {})
            table[path[-1]] = value
        defaults = tomllib.loads(subprocess.run([SITESIM, "--print-site"], capture_output=True,
                                                text=True, check=True).stdout)["inputs"]
        inputs = expected.setdefault("inputs", {})
        for key, name in defaults.items():
            inputs[key] = os.path.normpath(os.path.join(base_dir, inputs.get(key, name)))
        return expected

    def test_the_base_keys_with_the_row_values(self):
        top = tempfile.mkdtemp(prefix="sitesim-batch-site-")
        self.addCleanup(shutil.rmtree, top, ignore_errors=True)
        # The batch folder beside the record's folder: not inside it.
        root = os.path.join(top, "in")
        site = os.path.join(root, "site")
        make_site(site, base="study.seed = 3\nsite.battery = { efficiency = 0.8 }\n"
                             "site.sleep.enabled = true\n[costs]\ncurrency = \"GBP\"\n")
        # A study record: its folder's inputs, and a [record] that the case drops.
        recorded = os.path.join(root, "recorded")
        os.makedirs(recorded)
        subprocess.run([SITESIM, "--site", os.path.join(site, "base.toml"), "-C", recorded,
                        "--banks", "1", "--panels", "1", "--evs", "0", "--wifi", "off",
                        "--summary-only"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True)
        for base in (os.path.join(site, "base.toml"),
                     os.path.join(recorded, "sitesim-study.toml")):
            with self.subTest(base=base):
                run = batch(self.kRow, root, "--cores", "1", base=base, out="../out")
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(os.path.join(top, "out", "cases", "a", "site.toml")) as file:
                    text = file.read()
                with open(base) as file:
                    expected = self.expected(file.read(), os.path.dirname(base))
                self.assertEqual(tomllib.loads(text), expected)
                self.assertIn("traffic_threshold = 0.10000000521540641784667968749999\n", text)
                # The array's commas quoted, as the csv module quotes them.
                cases = os.path.join(top, "out", "cases.csv")
                self.assertEqual(read_csv(cases)[1][2], "[1.0, 2, 1, 1, 1, 1]")
                self.assertTrue(canonical_csv(cases))
                shutil.rmtree(os.path.join(top, "out"))


class WeatherCases(unittest.TestCase):
    """A case table over locations: pv.weather and the other pv.* keys as
    columns, each case a study made from its weather file."""

    def test_a_case_per_weather_file(self):
        samples = os.environ.get("SITESIM_WEATHER_SAMPLES_DIR")
        if not samples:
            self.skipTest("no SITESIM_WEATHER_SAMPLES_DIR")
        root = tempfile.mkdtemp(prefix="sitesim-batch-weather-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        site = os.path.join(root, "site")
        make_site(site)
        for name in ("pvgis-tmy-45.000-8.000.epw", "tmy3-723170-greensboro.csv"):
            shutil.copy(os.path.join(samples, name), site)
        table = ("name,pv.weather,pv.tilt_deg,pv.kwp_per_panel\n"
                 "italy,pvgis-tmy-45.000-8.000.epw,30,\n"
                 "carolina,tmy3-723170-greensboro.csv,20,2.0\n")
        run = batch(table, root, "--cores", "2")
        self.assertEqual(run.returncode, 0, run.stderr)
        rows = read_csv(os.path.join(root, "out", "cases.csv"))
        header = rows[0]
        by_case = {row[header.index("case")]: row for row in rows[1:]}
        self.assertEqual(by_case["italy"][header.index("pv.weather")], "pvgis-tmy-45.000-8.000.epw")
        self.assertEqual(by_case["carolina"][header.index("pv.kwp_per_panel")], "2.0")
        with open(os.path.join(root, "out", "cases", "carolina", "site.toml"), "rb") as file:
            pv = tomllib.load(file)["pv"]
        self.assertEqual(pv["weather"], os.path.join(site, "tmy3-723170-greensboro.csv"))
        self.assertEqual(pv["tilt_deg"], 20)
        self.assertTrue(os.path.exists(os.path.join(root, "out", "cases", "carolina",
                                                    "tmy3-723170-greensboro.pv.csv")))
        production = {row[header.index("case")]: float(row[header.index("pv_production_kwh")])
                      for row in rows[1:] if row[header.index("panels")] == "1"}
        self.assertGreater(production["carolina"], 2 * 1200)
        self.assertLess(production["italy"], 1500)


class ExampleBatch(unittest.TestCase):
    """The README's example runs as written, from examples/batch/."""

    def test_the_example_batch_runs(self):
        out = tempfile.mkdtemp(prefix="sitesim-batch-example-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        run = subprocess.run([BATCH, "cases.csv", "--site", "base.toml", "--out", out,
                              "--cores", "4"], cwd=os.path.join(EXAMPLES, "batch"),
                             capture_output=True, text=True, timeout=600)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("23 studies done", run.stdout)
        self.assertEqual(len(read_csv(os.path.join(out, "replicates.csv"))), 1 + 50)


class ConfigurationColumns(unittest.TestCase):
    """replicates.csv takes summary.csv's first columns for the configuration
    of a run: they are the ones the program writes first, in that order."""

    def test_they_lead_the_header_the_program_writes(self):
        sys.path.insert(0, os.path.join(os.path.dirname(BATCH), "workflow", "scripts"))
        from batch_collect import kConfigurationColumns
        root = tempfile.mkdtemp(prefix="sitesim-batch-columns-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        base = make_site(os.path.join(root, "site"))
        subprocess.run([SITESIM, "--site", base, "-C", root, "--summary-only", "--no-wait"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        header = read_csv(os.path.join(root, "summary.csv"))[0]
        self.assertEqual(tuple(header[:len(kConfigurationColumns)]), kConfigurationColumns)
        self.assertEqual(header[len(kConfigurationColumns)], "consumption_kwh")


if __name__ == "__main__":
    unittest.main()
