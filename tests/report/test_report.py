"""The HTML report, built by sitesim-report on small studies that the real
sitesim binary makes. Needs SITESIM_BINARY, SITESIM_REPORT and
SITESIM_EXAMPLES_DIR in the environment (CTest sets them)."""

import concurrent.futures
import glob
import html
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

kSitesim = os.environ["SITESIM_BINARY"]
kReport = os.environ["SITESIM_REPORT"]
kExamples = os.environ["SITESIM_EXAMPLES_DIR"]

kSweepFigures = {"sweep_grid_energy", "sweep_re_waste", "sweep_sg_answers", "sweep_sg_scores",
                 "sweep_battery_cycles"}
kTraceFigures = {"trace_energy_per_day", "trace_battery_charge", "trace_week", "trace_grid_day_hour"}
kFlexibleFigures = {"households_reduction", "price_per_day", "price_difference", "evs_per_day"}
kAllFigures = kSweepFigures | kTraceFigures | kFlexibleFigures

# Studies the report is checked on: the options of the run and the figures
# that a note replaces, because they would have nothing to show; every other
# figure must be drawn.
kEvOptions = ["--evs", "2", "--ev-max-energy", "50", "--smart-charging", "0", "--ev-start", "20",
              "--ev-end", "8", "--ev-random-charge", "1"]
kStudies = {
    "sweep": (["--banks", "20", "--panels", "10", "--evs", "0", "--wifi", "on"], {"evs_per_day"}),
    "single_panel": (["--banks", "3", "--panels", "1", "--evs", "0", "--wifi", "off"], {"evs_per_day"}),
    "evs": (["--banks", "2", "--panels", "2", *kEvOptions, "--wifi", "on"], {"price_difference"}),
    "one_run": (["--banks", "1", "--panels", "1", "--evs", "0", "--wifi", "on"],
                kSweepFigures | {"price_difference", "evs_per_day"}),
}

kPrintWidthPx = 1020  # 3.4 in, one column of a two-column paper, at 300 dpi
kPrintWidthPt = 244.8


def run_sitesim(study, args):
    subprocess.run([kSitesim, "--seed", "3", "--quiet", "--no-wait", *args], cwd=study,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=600)


def copy_examples(study):
    for path in glob.glob(os.path.join(kExamples, "*")):
        if os.path.isfile(path) and not path.endswith(".sh"):
            shutil.copy(path, study)


def make_study(args):
    study = tempfile.mkdtemp(prefix="sitesim-report-")
    copy_examples(study)
    run_sitesim(study, args)
    return study


def copy_study(study, names=None):
    """A copy of a study's files (only `names` when given), without its report."""
    copy = tempfile.mkdtemp(prefix="sitesim-report-copy-")
    for name in os.listdir(study) if names is None else names:
        if name != "report":
            shutil.copy(os.path.join(study, name), copy)
    return copy


def build_report(study):
    return subprocess.run([kReport, study], capture_output=True, text=True, timeout=600)


def page_of(study):
    with open(os.path.join(study, "report", "index.html"), encoding="utf-8") as f:
        return f.read()


def figures_of(text):
    return re.findall(r'<img src="([^"]+)\.png"', text)


def notes_of(text):
    return re.findall(r'data-note="([^"]+)"', text)


def svg_texts(path):
    """(id of the enclosing group, text, font size in pt) of every text of an SVG."""
    out = []

    def walk(element, group):
        group = element.get("id", group) if element.tag.endswith("}g") else group
        if element.tag.endswith("}text"):
            size = re.search(r"font: ([\d.]+)px", element.get("style", ""))
            out.append((group, "".join(element.itertext()), float(size.group(1)) if size else None))
        for child in element:
            walk(child, group)

    walk(ET.parse(path).getroot(), "")
    return out


def read_columns(path):
    """A tab-separated file with a header line, as {column name: [fields]}."""
    with open(path, encoding="utf-8") as f:
        header, *rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return {name: [row[i] for row in rows] for i, name in enumerate(header)}


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def dump_dom(page):
    chromium = find_chromium()
    if chromium is None:
        raise AssertionError("chromium is not installed (tools/install-deps.sh test installs it)")
    profile = tempfile.mkdtemp(prefix="sitesim-chromium-")
    try:
        args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                f"--user-data-dir={profile}", "--virtual-time-budget=5000", "--dump-dom",
                "file://" + page]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")
        return subprocess.run(args, capture_output=True, text=True, timeout=120).stdout
    finally:
        shutil.rmtree(profile, ignore_errors=True)


def setUpModule():
    global studies, results
    studies = {name: make_study(args) for name, (args, _) in kStudies.items()}
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:  # the machine has two cores
        results = dict(zip(studies, pool.map(build_report, studies.values())))


def tearDownModule():
    for study in studies.values():
        shutil.rmtree(study, ignore_errors=True)


class ReportOfEachStudy(unittest.TestCase):
    def test_each_figure_is_drawn_or_replaced_by_a_note(self):
        for name, (_, notes) in kStudies.items():
            with self.subTest(study=name):
                result = results[name]
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")  # no warning either
                text = page_of(studies[name])
                self.assertEqual(set(notes_of(text)), notes)
                self.assertEqual(set(figures_of(text)), kAllFigures - notes)
                self.assertEqual(text.count("<figcaption>"), len(kAllFigures - notes))
                for drawn in re.findall(r'<figure data-drawn="([^"]*)"', text):
                    self.assertTrue(all(int(n) > 0 for n in drawn.split()), drawn)

    def test_images_are_valid_and_legible_at_column_width(self):
        for name, study in studies.items():
            for stem in figures_of(page_of(study)):
                with self.subTest(study=name, figure=stem):
                    with open(os.path.join(study, "report", stem + ".png"), "rb") as f:
                        head = f.read(24)
                    self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                    self.assertEqual(int.from_bytes(head[16:20], "big"), kPrintWidthPx)
                    svg = os.path.join(study, "report", stem + ".svg")
                    self.assertEqual(ET.parse(svg).getroot().get("width"), f"{kPrintWidthPt}pt")
                    texts = svg_texts(svg)
                    self.assertTrue(texts)
                    for _, text, size in texts:
                        self.assertTrue(size is not None and 7 <= size <= 9, (text, size))

    def test_every_image_loads_in_headless_chromium(self):
        for name, study in studies.items():
            with self.subTest(study=name):
                dom = dump_dom(os.path.join(study, "report", "index.html"))
                count = len(figures_of(page_of(study)))
                self.assertIn(f'data-image-check="ok {count}"', dom, dom[-2000:])

    def test_page_names_the_study_and_works_offline(self):
        text = page_of(studies["evs"])
        self.assertIn("<td>PV panels</td><td>1 to 2</td>", text)
        self.assertIn("<td>Battery banks</td><td>1 to 2</td>", text)
        self.assertIn("<td>WiFi offload</td><td>ON</td>", text)
        self.assertIn("<td>RoD (micro-BS sleep)</td><td>ON</td>", text)
        self.assertIn("<td>EVs</td><td>yes", text)
        self.assertIn("<td>PV panel</td><td>10 kWp", text)
        self.assertIn("<td>Battery bank</td><td>2400 Wh nominal, 1680 Wh usable (70 %)</td>", text)
        self.assertIn("<td>EVs</td><td>none</td>", page_of(studies["single_panel"]))
        self.assertNotRegex(text, r"(src|href)=\"(https?:)?//")

    def test_heat_map_cells_carry_the_values_of_output_result(self):
        # 2 x 2 runs: every cell gives its grid energy in kWh.
        summary = read_columns(os.path.join(studies["evs"], "output_result.txt"))
        expected = {f"cell-{float(p):.0f}-{float(b):.0f}": f"{float(wh) / 1000:.0f}"
                    for p, b, wh in zip(summary["num_PV"], summary["BatteryBank"], summary["TotEnergyfromSG"])}
        texts = svg_texts(os.path.join(studies["evs"], "report", "sweep_grid_energy.svg"))
        self.assertEqual({group: text for group, text, _ in texts if group.startswith("cell-")}, expected)
        # 10 x 20 runs: too small for numbers; labelled contour lines instead.
        groups = {group for group, _, _ in
                  svg_texts(os.path.join(studies["sweep"], "report", "sweep_grid_energy.svg"))}
        self.assertFalse(any(group.startswith("cell-") for group in groups))
        with open(os.path.join(studies["sweep"], "report", "sweep_grid_energy.svg"), encoding="utf-8") as f:
            self.assertIn('id="contour-0"', f.read())
        caption = re.search(r'<figcaption>Energy drawn from the SG[^<]*', page_of(studies["sweep"])).group(0)
        self.assertIn("logarithmic scale", caption)

    def test_lines_over_the_bank_count_for_a_single_panel_count(self):
        text = page_of(studies["single_panel"])
        self.assertIn("Energy drawn from the SG in the year over the battery-bank count, in kWh, "
                      "for 1 panel (10 kWp).", text)
        texts = {text for _, text, _ in svg_texts(os.path.join(studies["single_panel"], "report",
                                                               "sweep_battery_cycles.svg"))}
        self.assertTrue({"1", "2", "3", "battery banks", "usable capacity (kWh)"} <= texts, texts)
        self.assertFalse(texts & {"1.5", "2.5"})  # whole banks only

    def test_notes_give_the_only_run_s_values(self):
        summary = read_columns(os.path.join(studies["one_run"], "output_result.txt"))
        grid_kwh = float(summary["TotEnergyfromSG"][0]) / 1000
        self.assertIn(f"Energy drawn from the SG: {grid_kwh:.0f} kWh in the year of the only run, with "
                      "1 panel (10 kWp) and 1 bank (1.68 kWh usable).", page_of(studies["one_run"]))


class ReportOfChangedFiles(unittest.TestCase):
    """The report on copies of the studies above, with a file changed."""

    def setUp(self):
        self.copies = []

    def tearDown(self):
        for copy in self.copies:
            shutil.rmtree(copy, ignore_errors=True)

    def copy(self, name, names=None):
        self.copies.append(copy_study(studies[name], names))
        return self.copies[-1]

    def test_columns_are_found_by_their_names(self):
        study = self.copy("evs")
        for name in ("output_result.txt", "result_check_small.txt", "elconsumption_amountreduction.txt"):
            path = os.path.join(study, name)
            with open(path, encoding="utf-8") as f:
                lines = [line.rstrip("\n").split("\t") for line in f]
            with open(path, "w", encoding="utf-8") as f:
                f.writelines("\t".join(reversed(fields)) + "\n" for fields in lines)
        result = build_report(study)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(page_of(study), page_of(studies["evs"]))
        for stem in figures_of(page_of(study)):
            with open(os.path.join(study, "report", stem + ".svg"), "rb") as a, \
                    open(os.path.join(studies["evs"], "report", stem + ".svg"), "rb") as b:
                self.assertEqual(a.read(), b.read(), stem)

    def test_peak_power_comes_from_the_pv_file(self):
        cases = [  # line 7 of the PV file, the summary's line, whether the heat map has a kWp axis
            ('"DC System Size (kW):","10"', "10 kWp (DC System Size of pv_watts_file.csv)", True),
            ('"DC System Size (kW)","4"', "4 kWp (DC System Size of pv_watts_file.csv)", True),
            ('"Module Type:","Standard"', "peak power unknown (no DC System Size in pv_watts_file.csv): counts only",
             False),
            (None, "peak power unknown (pv_watts_file.csv is missing): counts only", False),
        ]
        with open(os.path.join(kExamples, "pv_watts_file.csv"), encoding="utf-8") as f:
            pv_lines = f.readlines()
        for line7, summary, axis in cases:
            with self.subTest(line7=line7):
                study = self.copy("evs", ["output_result.txt"])
                if line7 is not None:
                    with open(os.path.join(study, "pv_watts_file.csv"), "w", encoding="utf-8") as f:
                        f.writelines(pv_lines[:6] + [line7 + "\n"] + pv_lines[7:])
                result = build_report(study)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"<td>PV panel</td><td>{summary}</td>", page_of(study))
                texts = {t for _, t, _ in svg_texts(os.path.join(study, "report", "sweep_grid_energy.svg"))}
                self.assertEqual("peak power (kWp)" in texts, axis)
                if line7 and "4" in line7:
                    self.assertTrue({"4", "8"} <= texts, texts)  # 1 and 2 panels of 4 kWp

    def test_missing_file_leaves_its_figures_out(self):
        study = self.copy("single_panel", ["energyprice.txt", "my_result_check.txt"])
        result = build_report(study)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = page_of(study)
        self.assertIn("energyprice_nohouse.txt is missing: its figures are left out.", text)
        self.assertIn("output_result.txt is missing: its figures are left out.", text)
        self.assertNotIn("price_difference", text)
        self.assertEqual(set(figures_of(text)), {"price_per_day", "trace_battery_charge"})

    def test_malformed_file_names_file_and_line_without_traceback(self):
        def replace_line(k, text):
            return lambda lines: lines[:k] + [text] + lines[k + 1:]

        def replace_field(k, column, text):
            def change(lines):
                fields = lines[k].rstrip("\n").split("\t")
                fields[lines[0].split("\t").index(column)] = text
                return lines[:k] + ["\t".join(fields) + "\n"] + lines[k + 1:]
            return change

        cases = [  # file, change to its lines, message, another file and a figure of it that stays
            ("my_result_check.txt", replace_line(4, "1\t4\tx\n"),
             "my_result_check.txt line 5: 3 fields, expected 9", "result_check_small.txt", "trace_energy_per_day"),
            ("output_result.txt", replace_field(2, "TotEnergyfromSG", "x"),
             "output_result.txt line 3: field 14 (TotEnergyfromSG) is not a number: 'x'",
             "my_result_check.txt", "trace_battery_charge"),
            ("output_result.txt", lambda lines: [lines[0].replace("TotEnergyextra", "TotEnergy")] + lines[1:],
             "output_result.txt line 1: no column 'TotEnergyextra' in the header",
             "my_result_check.txt", "trace_battery_charge"),
            ("result_check_small.txt", lambda lines: lines[:-1],
             "result_check_small.txt: 17519 rows, expected 17520", "my_result_check.txt", "trace_battery_charge"),
        ]
        for name, change, message, other, stays in cases:
            with self.subTest(message=message):
                study = self.copy("single_panel", [name, other])
                path = os.path.join(study, name)
                with open(path, encoding="utf-8") as f:
                    lines = f.readlines()
                with open(path, "w", encoding="utf-8") as f:
                    f.writelines(change(lines))
                result = build_report(study)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIn(html.escape(f"{message}: its figures are left out."), page_of(study))
                self.assertIn(f"{stays}.png", page_of(study))

    def test_sitesim_report_option(self):
        study = self.copy("one_run", [])
        copy_examples(study)
        out = subprocess.run([kSitesim, "--report", "--no-wait", "--quiet", "-C", study, "--banks", "1",
                              "--panels", "1", "--evs", "0", "--wifi", "on"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.exists(os.path.join(study, "report", "index.html")))


if __name__ == "__main__":
    unittest.main()
