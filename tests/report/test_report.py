"""The HTML report, built by sitesim-report on small studies that the real
sitesim binary makes. Needs SITESIM_BINARY, SITESIM_REPORT and
SITESIM_EXAMPLES_DIR in the environment (CTest sets them)."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

SITESIM = os.environ["SITESIM_BINARY"]
REPORT = os.environ["SITESIM_REPORT"]
EXAMPLES = os.environ["SITESIM_EXAMPLES_DIR"]


def make_study(args):
    study = tempfile.mkdtemp(prefix="sitesim-report-")
    for path in glob.glob(os.path.join(EXAMPLES, "*")):
        if not path.endswith(".sh"):
            shutil.copy(path, study)
    subprocess.run([SITESIM, "--seed", "3", "--quiet", "--no-wait", *args], cwd=study,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=600)
    return study


def build_report(study):
    return subprocess.run([REPORT, study], capture_output=True, text=True, timeout=600)


def images_of(page):
    with open(page, encoding="utf-8") as f:
        return re.findall(r'<img src="([^"]+)"', f.read())


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


class ReportOfAStudy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.study = make_study(["--banks", "2", "--panels", "2", "--evs", "2", "--ev-max-energy", "50",
                                "--smart-charging", "0", "--ev-start", "20", "--ev-end", "8",
                                "--ev-random-charge", "1", "--wifi", "on"])
        cls.result = build_report(cls.study)
        cls.page = os.path.join(cls.study, "report", "index.html")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.study, ignore_errors=True)

    def test_builds_every_figure_as_valid_images(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)
        images = images_of(self.page)
        self.assertEqual(len(images), 11)  # five of the sweep, three of the year, three more
        for image in images:
            png = os.path.join(self.study, "report", image)
            with open(png, "rb") as f:
                head = f.read(24)
            self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", image)
            width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
            self.assertGreater(width * height, 10000, image)
            svg = ET.parse(png[:-4] + ".svg").getroot()
            self.assertTrue(svg.tag.endswith("svg"), image)

    def test_page_names_the_study_and_works_offline(self):
        with open(self.page, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<td>PV panels</td><td>1 to 2</td>", text)
        self.assertIn("<td>Battery banks</td><td>1 to 2</td>", text)
        self.assertIn("<td>WiFi offload</td><td>ON</td>", text)
        self.assertIn("<td>RoD (micro-BS sleep)</td><td>ON</td>", text)
        self.assertIn("<td>EVs</td><td>yes", text)
        self.assertEqual(text.count("<figcaption>"), 11)
        self.assertNotRegex(text, r"(src|href)=\"(https?:)?//")

    def test_every_image_loads_in_headless_chromium(self):
        chromium = find_chromium()
        if chromium is None:
            self.fail("chromium is not installed (tools/install-deps.sh test installs it)")
        profile = tempfile.mkdtemp(prefix="sitesim-chromium-")
        try:
            args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
                    "--disable-background-networking", "--disable-component-update", "--disable-sync",
                    f"--user-data-dir={profile}", "--virtual-time-budget=5000", "--dump-dom",
                    "file://" + self.page]
            if os.geteuid() == 0:
                args.insert(1, "--no-sandbox")
            dom = subprocess.run(args, capture_output=True, text=True, timeout=120).stdout
        finally:
            shutil.rmtree(profile, ignore_errors=True)
        self.assertRegex(dom, r'data-image-check="ok 11"', dom[-2000:])


class ReportEdgeCases(unittest.TestCase):
    def setUp(self):
        self.study = make_study(["--banks", "3", "--panels", "1", "--evs", "0", "--wifi", "off"])

    def tearDown(self):
        shutil.rmtree(self.study, ignore_errors=True)

    def page_text(self):
        with open(os.path.join(self.study, "report", "index.html"), encoding="utf-8") as f:
            return f.read()

    def test_one_panel_count_gives_lines_not_an_empty_map(self):
        result = build_report(self.study)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.page_text()
        self.assertIn("over the battery-bank count", text)
        self.assertIn("sweep_grid_energy.png", text)
        self.assertIn("<td>EVs</td><td>none</td>", text)

    def test_missing_file_leaves_its_figure_out(self):
        os.remove(os.path.join(self.study, "energyprice_nohouse.txt"))
        result = build_report(self.study)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = self.page_text()
        self.assertIn("energyprice_nohouse.txt is missing: its figures are left out.", text)
        self.assertNotIn("price_per_day.png", text)
        self.assertIn("trace_week.png", text)

    def test_malformed_file_names_file_and_line_without_traceback(self):
        path = os.path.join(self.study, "my_result_check.txt")
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        lines[4] = "1\t4\tx\n"
        with open(path, "w", encoding="utf-8") as f:
            f.writelines(lines)
        result = build_report(self.study)
        self.assertEqual(result.returncode, 1)
        self.assertIn("my_result_check.txt line 5: 3 fields, expected 9", result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertIn("trace_energy_per_day.png", self.page_text())  # the other figures stay

    def report_files(self):
        """The page and the PNGs of the report, as bytes by file name."""
        out = {}
        for name in ["index.html"] + images_of(os.path.join(self.study, "report", "index.html")):
            with open(os.path.join(self.study, "report", name), "rb") as f:
                out[name] = f.read()
        return out

    def test_columns_are_found_by_their_names(self):
        self.assertEqual(build_report(self.study).returncode, 0)
        before = self.report_files()
        for name in ("output_result.txt", "result_check_small.txt", "elconsumption_amountreduction.txt"):
            path = os.path.join(self.study, name)
            with open(path, encoding="utf-8") as f:
                lines = [line.rstrip("\n").split("\t") for line in f]
            with open(path, "w", encoding="utf-8") as f:
                f.writelines("\t".join(reversed(fields)) + "\n" for fields in lines)
        result = build_report(self.study)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.report_files(), before)

    def test_output_result_columns_are_checked_by_name(self):
        path = os.path.join(self.study, "output_result.txt")
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        cases = [  # the lines of output_result.txt, the message
            ([lines[0].replace("TotEnergyextra", "TotEnergy")] + lines[1:],
             "output_result.txt line 1: no column 'TotEnergyextra' in the header"),
            (lines[:2] + ["\t".join(["x" if name == "TotEnergyfromSG" else field for name, field in
                                     zip(lines[0].split("\t"), lines[2].split("\t"))])] + lines[3:],
             "output_result.txt line 3: field 14 (TotEnergyfromSG) is not a number: 'x'"),
        ]
        for changed, message in cases:
            with self.subTest(message=message):
                with open(path, "w", encoding="utf-8") as f:
                    f.writelines(changed)
                result = build_report(self.study)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn("trace_week.png", self.page_text())

    def test_sitesim_report_option(self):
        out = subprocess.run([SITESIM, "--report", "--no-wait", "--quiet", "-C", self.study, "--banks", "1",
                              "--panels", "1", "--evs", "0", "--wifi", "on"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.study, "report", "index.html")))


if __name__ == "__main__":
    unittest.main()
