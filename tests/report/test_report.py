"""The HTML report, built by sitesim-report on small studies that the real
sitesim binary makes: the figures, the sizing, the study record, the
comparison of studies, the comparison of the cases of a batch that the real
sitesim-batch runs, and the column dictionary of docs/outputs.md. Needs
SITESIM_BINARY, SITESIM_REPORT and SITESIM_EXAMPLES_DIR in the environment
(CTest sets them); sitesim-batch is the one beside sitesim-report unless
SITESIM_BATCH names another."""

import concurrent.futures
import csv
import glob
import hashlib
import html
import os
import re
import shutil
import subprocess
import sys
import tempfile
import tomllib
import unittest
import xml.etree.ElementTree as ET

import numpy as np

kSitesim = os.environ["SITESIM_BINARY"]
kReport = os.environ["SITESIM_REPORT"]
kExamples = os.environ["SITESIM_EXAMPLES_DIR"]
kBatch = os.environ.get("SITESIM_BATCH") or os.path.join(os.path.dirname(kReport), "sitesim-batch")
kSource = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(kSource, "report"))
os.environ.setdefault("SITESIM_REPORT_PROGRAM", kSitesim)
from sitesim_report import program, sizing  # noqa: E402  the program's tables and the report's cost model

kSweepFigures = {"sweep_grid_energy", "sweep_re_waste", "sweep_sg_answers", "sweep_sg_scores",
                 "sweep_battery_cycles"}
kTraceFigures = {"trace_energy_per_day", "trace_battery_charge", "trace_week", "trace_grid_day_hour"}
kFlexibleFigures = {"households_reduction", "price_per_day", "price_difference", "evs_per_day"}
kSizingFigures = {"sizing_pareto", "sizing_npc", "sizing_lcoe", "sizing_npc_renewable", "sizing_cash_flows"}
kAllFigures = kSizingFigures | kSweepFigures | kTraceFigures | kFlexibleFigures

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
                kSweepFigures | {"sizing_npc", "sizing_lcoe", "price_difference", "evs_per_day"}),
}
# Compared with the "sweep" study: other sizes and WiFi off; 2 x 3 configurations in common.
kOtherStudy = ["--banks", "3", "--panels", "2", "--evs", "0", "--wifi", "off"]
kSeed = 3

# A batch of three cases over 1-2 panels x 1-3 banks: two PV climates, and a
# case with EVs (whose draws the seed changes) in three seed replicates.
kBatchBase = "[study]\nnum_batt_banks = 3\nnum_PV_panels = 2\nnum_EVs = 0\nwifi_enabled = false\nseed = 7\n"
kBatchTable = """\
name,inputs.pv_hourly,study.wifi_enabled,study.num_EVs,seeds
camarillo,,on,,
weymouth,pv_weymouth.csv,off,,
evs,,on,3,1-3
"""
kCaseFigures = {"grid_energy_kwh": "cases_grid_energy", "pv_waste_kwh": "cases_pv_waste",
                "renewable_fraction": "cases_renewable_fraction"}
kCaseGridMax = 4000  # kWh/year: some configurations of camarillo and evs draw less, none of weymouth

kPrintWidthPx = 1020  # 3.4 in, one column of a two-column paper, at 300 dpi
kPrintWidthPt = 244.8


def run_sitesim(study, args):
    subprocess.run([kSitesim, "--seed", str(kSeed), "--quiet", "--no-wait", *args], cwd=study,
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


def scratch_copy(test, name, names=None):
    """A copy of the study `name` (only `names` when given) that goes when the test ends."""
    copy = copy_study(studies[name], names)
    test.addCleanup(shutil.rmtree, copy, ignore_errors=True)
    return copy


def edit_lines(path, *substitutions):
    """Rewrites a file with each (pattern, replacement) applied to its lines."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for pattern, replacement in substitutions:
        text = re.sub(pattern, replacement, text, flags=re.M)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def make_batch():
    """The batch of kBatchTable, run by sitesim-batch: (its folder, its --out folder)."""
    root = tempfile.mkdtemp(prefix="sitesim-report-batch-")
    site = os.path.join(root, "site")
    os.makedirs(site)
    copy_examples(site)
    shutil.copy(os.path.join(kExamples, "sites", "pv_weymouth.csv"), site)
    with open(os.path.join(site, "base.toml"), "w", encoding="utf-8") as f:
        f.write(kBatchBase)
    with open(os.path.join(root, "cases.csv"), "w", encoding="utf-8") as f:
        f.write(kBatchTable)
    run = subprocess.run([kBatch, "cases.csv", "--site", os.path.join("site", "base.toml"), "--out", "batch",
                          "--cores", "2"], cwd=root, capture_output=True, text=True, timeout=600)
    if run.returncode != 0:
        raise AssertionError(f"sitesim-batch failed: {run.stderr}")
    return root, os.path.join(root, "batch")


def build_report(study, *options):
    return subprocess.run([kReport, study, *options], capture_output=True, text=True, timeout=600)


def page_of(study, out=None):
    with open(os.path.join(out or os.path.join(study, "report"), "index.html"), encoding="utf-8") as f:
        return f.read()


def svg_of(out, stem):
    with open(os.path.join(out, stem + ".svg"), encoding="utf-8") as f:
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


kSvg = "{http://www.w3.org/2000/svg}"


def svg_groups(path):
    """{id: element} of the groups of an SVG, in their order."""
    return {g.get("id"): g for g in ET.parse(path).getroot().iter(f"{kSvg}g") if g.get("id")}


def tick_scale(groups, axis):
    """The data value of an SVG coordinate along the x or y axis of a figure
    with one axes, from the positions and labels of its ticks."""
    ticks = []
    for gid, group in groups.items():
        if re.fullmatch(f"{axis}tick_[0-9]+", gid):
            d = group.find(f".//{kSvg}path").get("d").split()  # the grid line: M x y L x y
            label = "".join(group.find(f".//{kSvg}text").itertext()).replace("\u2212", "-")
            ticks.append((float(d[1] if axis == "x" else d[2]), float(label)))
    (a, u), (b, v) = ticks[0], ticks[-1]
    return lambda position: u + (position - a) * (v - u) / (b - a), abs(v - u)


def plotted_points(groups, gid, to_x, to_y):
    """The data points of the group `gid`: a line's markers, or the outline
    of a band (a path placed by its <use>)."""
    group = groups[gid]
    uses = list(group.iter(f"{kSvg}use"))
    if gid.startswith("band-"):
        numbers = [float(n) for n in re.findall(r"-?[0-9.]+", group.find(f".//{kSvg}path").get("d"))]
        dx, dy = float(uses[0].get("x")), float(uses[0].get("y"))
        xy = [(x + dx, y + dy) for x, y in zip(numbers[::2], numbers[1::2])]
    else:
        xy = [(float(u.get("x")), float(u.get("y"))) for u in uses]
    return [(to_x(x), to_y(y)) for x, y in xy]


def read_columns(path):
    """A tab-separated file with a header line, as {column name: [fields]}."""
    with open(path, encoding="utf-8") as f:
        header, *rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    return {name: [row[i] for row in rows] for i, name in enumerate(header)}


def read_csv_rows(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def table_rows(text, name):
    """The rows of the page's table data-table=name, as lists of cell texts
    (their non-breaking spaces as spaces)."""
    block = re.search(f'data-table="{name}"><table>(.*?)</table>', text).group(1)
    return [[html.unescape(re.sub("<[^>]+>", "", c.replace("<br>", "\n"))).replace("\u00a0", " ")
             for c in re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", row)]
            for row in re.findall(r"<tr[^>]*>(.*?)</tr>", block)]


def check_legible(test, out, stem):
    """The figure's PNG and SVG are one column of a two-column paper wide,
    with text of 7 to 9 pt."""
    with open(os.path.join(out, stem + ".png"), "rb") as f:
        head = f.read(24)
    test.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
    test.assertEqual(int.from_bytes(head[16:20], "big"), kPrintWidthPx)
    svg = os.path.join(out, stem + ".svg")
    test.assertEqual(ET.parse(svg).getroot().get("width"), f"{kPrintWidthPt}pt")
    texts = svg_texts(svg)
    test.assertTrue(texts)
    for _, text, size in texts:
        test.assertTrue(size is not None and 7 <= size <= 9, (text, size))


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


# --- the worked example of docs/sizing.md ---------------------------------------

def worked_example():
    """The example of docs/sizing.md: its sitesim and sitesim-report options,
    its [costs], its row of summary.csv and the table of values worked out
    by hand ({quantity: text of the value})."""
    with open(os.path.join(kSource, "docs", "sizing.md"), encoding="utf-8") as f:
        text = f.read()
    text = text[text.index("## Worked example"):]
    sitesim_args = re.search(r"^sitesim -C study (.*)$", text, re.M).group(1).split()
    report_args = re.search(r"^sitesim-report study (.*)$", text, re.M).group(1).split()
    costs = tomllib.loads(re.search(r"```toml\n(.*?)```", text, re.S).group(1))["costs"]
    header, row = re.search(r"```csv\n(.*?)```", text, re.S).group(1).split()
    values = {}
    for line in text.splitlines():
        cells = [c.strip() for c in line.strip("|").split("|")]
        if line.startswith("| ") and len(cells) == 3 and cells[0] not in ("quantity", "---"):
            values[cells[0]] = cells[2].replace("−", "-")
    return sitesim_args, report_args, costs, dict(zip(header.split(","), row.split(","))), values


def npc_by_hand(row, costs):
    """The net present cost of a summary.csv row, from the definitions."""
    c = {k: float(v) for k, v in costs.items() if k != "currency"}
    panels, banks = float(row["panels"]), float(row["banks"])
    capex = panels * c["capex_per_panel"] + banks * c["capex_per_bank"]
    penalties = float(row["penalty_nack_up_kwh"]) + float(row["penalty_nack_down_kwh"])
    rewards = float(row["reward_ack_up_kwh"]) + float(row["reward_ack_down_kwh"])
    yearly = (panels * c["om_per_panel_year"] + banks * c["om_per_bank_year"]
              + float(row["grid_energy_kwh"]) * c["grid_price_per_kwh"]
              + penalties * c["sg_penalty_value_per_kwh"] - rewards * c["sg_reward_value_per_kwh"])
    years = int(c["lifetime_years"])
    return capex + yearly * sum((1 + c["discount_rate"]) ** -t for t in range(1, years + 1))


def setUpModule():
    global studies, results, other_study, scratch, example, sizing_out, sizing_result, compare_out, compare_result
    global batch_root, batch_out, cases_out, cases_result, cases_sized_out, cases_sized_result
    studies = {name: make_study(args) for name, (args, _) in kStudies.items()}
    other_study = make_study(kOtherStudy)
    batch_root, batch_out = make_batch()
    scratch = tempfile.mkdtemp(prefix="sitesim-report-scratch-")
    example = worked_example()
    sitesim_args, report_args, costs, _, _ = example
    assert sitesim_args == ["--seed", str(kSeed)] + kStudies["sweep"][0], sitesim_args  # the same study
    with open(os.path.join(scratch, "costs.toml"), "w", encoding="utf-8") as f:
        f.write("[costs]\n" + "".join(f"{k} = {v!r}\n".replace("'", '"') for k, v in costs.items()))
    report_args = [os.path.join(scratch, "costs.toml") if a == "costs.toml" else a for a in report_args]
    sizing_out = os.path.join(scratch, "sizing")
    compare_out = os.path.join(studies["sweep"], "report", "compare")  # the default place
    cases_out = os.path.join(batch_out, "report")  # the default place
    cases_sized_out = os.path.join(scratch, "cases")
    jobs = [(build_report, study) for study in studies.values()]
    jobs.append((build_report, studies["sweep"], *report_args, "--out", sizing_out))
    jobs.append((build_report, studies["sweep"], other_study))
    jobs.append((build_report, "--cases", batch_out))
    jobs.append((build_report, "--cases", batch_out, "--panels", "best", "--grid-max", str(kCaseGridMax),
                 "--site", os.path.join(scratch, "costs.toml"), "--out", cases_sized_out))
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:  # the machine has two cores
        done = list(pool.map(lambda job: job[0](*job[1:]), jobs))
    results = dict(zip(studies, done))
    sizing_result, compare_result, cases_result, cases_sized_result = done[len(studies):]


def tearDownModule():
    for study in [*studies.values(), other_study, scratch, batch_root]:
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
                    check_legible(self, os.path.join(study, "report"), stem)

    def test_every_image_loads_in_headless_chromium(self):
        for name, study in studies.items():
            with self.subTest(study=name):
                dom = dump_dom(os.path.join(study, "report", "index.html"))
                count = len(figures_of(page_of(study)))
                self.assertIn(f'data-image-check="ok {count}"', dom, dom[-2000:])

    def test_page_names_the_study_and_its_record_and_works_offline(self):
        study = studies["evs"]
        text = page_of(study)
        header = dict(table_rows(text, "header"))
        version = subprocess.run([kSitesim, "--version"], capture_output=True, text=True).stdout.split()[1]
        with open(os.path.join(study, "sgmessages-a05.csv"), "rb") as f:
            schedule_sum = hashlib.sha256(f.read()).hexdigest()[:12]
        self.assertEqual(header["PV panels"], "1 to 2")
        self.assertEqual(header["Battery banks"], "1 to 2")
        self.assertEqual(header["WiFi offload"], "ON")
        self.assertEqual(header["RoD (micro-BS sleep)"], "ON")
        self.assertEqual(header["EVs"], "2")
        self.assertTrue(header["PV panel"].startswith("10 kWp"))
        self.assertEqual(header["Battery bank"], "2400 Wh nominal, 1680 Wh usable (70 %)")
        self.assertEqual(header["Seed"], str(kSeed))
        self.assertIn("num_EVs = 2", header["Answers"])
        self.assertIn("wifi_enabled = true", header["Answers"])
        self.assertEqual(header["Outcome"], "complete: 4 of 4 runs, exit status 0")
        self.assertTrue(header["Version"].startswith(f"sitesim {version}, started "), header["Version"])
        self.assertIn(f"sg_schedule: sgmessages-a05.csv, SHA-256 {schedule_sum}", header["Inputs"])
        self.assertEqual(header["Site values not at their defaults"], "none: every site value at its default")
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
        # At the placeholder costs the grid-only site of report/base-case/ is the cheapest: no design is ringed.
        self.assertIn("Energy drawn from the SG in the year over the battery-bank count, in kWh, "
                      "for 1 panel (10 kWp). (", text)
        self.assertIn('data-line="base_case">No design beats the grid-only site (NPC ', text)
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

    def test_peak_power_comes_from_summary_csv(self):
        cases = [  # pv_peak_kwp of each run (per panel), the summary's line, whether the heat map has a kWp axis
            ("4", "4 kWp (pv_peak_kwp of summary.csv)", True),
            ("", "peak power unknown (summary.csv gives no pv_peak_kwp: no DC System Size in the PV file and no "
                 "costs.panel_peak_kw): counts only", False),
            (None, "peak power unknown (no summary.csv): counts only", False),
        ]
        for per_panel, summary, axis in cases:
            with self.subTest(per_panel=per_panel):
                study = self.copy("evs", ["output_result.txt", "summary.csv"])
                path = os.path.join(study, "summary.csv")
                if per_panel is None:
                    os.remove(path)
                else:
                    rows = read_csv_rows(path)
                    for row in rows:
                        row["pv_peak_kwp"] = f"{float(per_panel) * int(row['panels']):g}" if per_panel else ""
                    with open(path, "w", encoding="utf-8", newline="") as f:
                        writer = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
                        writer.writeheader()
                        writer.writerows(rows)
                result = build_report(study)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(f"<td>PV panel</td><td>{html.escape(summary)}</td>", page_of(study))
                texts = {t for _, t, _ in svg_texts(os.path.join(study, "report", "sweep_grid_energy.svg"))}
                self.assertEqual("peak power (kWp)" in texts, axis)
                if per_panel == "4":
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

        def replace_field(k, column, text, separator="\t"):
            def change(lines):
                fields = lines[k].rstrip("\n").split(separator)
                fields[lines[0].rstrip("\n").split(separator).index(column)] = text
                return lines[:k] + [separator.join(fields) + "\n"] + lines[k + 1:]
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
            ("sitesim-study.toml", replace_line(1, "seed = = 3\n"),
             "sitesim-study.toml: Invalid value (at line 2, column 8)", "output_result.txt", "sweep_grid_energy"),
            ("summary.csv", replace_field(2, "grid_energy_kwh", "x", ","),
             "summary.csv line 3: field 21 (grid_energy_kwh) is not a number: 'x'", "output_result.txt",
             "sweep_grid_energy"),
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
                self.assertIn(html.escape(f"{message}: "), page_of(study))
                self.assertIn(f"{stays}.png", page_of(study))

    def test_sitesim_report_option(self):
        study = self.copy("one_run", [])
        copy_examples(study)
        out = subprocess.run([kSitesim, "--report", "--no-wait", "--quiet", "-C", study, "--banks", "1",
                              "--panels", "1", "--evs", "0", "--wifi", "on"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(os.path.exists(os.path.join(study, "report", "index.html")))


class Sizing(unittest.TestCase):
    """The cost model and the sizing table, on the worked example of
    docs/sizing.md: the "sweep" study priced with its costs and limits."""

    def test_worked_example_through_the_cost_model(self):
        _, _, costs, row, by_hand = example
        model = sizing.read_costs(costs, program.site_defaults()["costs"])
        runs = {name: np.array([float(row[name])]) for name in sizing.kPriceColumns}
        prices = sizing.price(model, runs)
        computed = {"capex": prices.capex[0], "O&M": prices.om_per_year[0], "grid": prices.grid_per_year[0],
                    "SG": prices.sg_per_year[0], "yearly cost": prices.yearly[0],
                    "annuity factor": model.annuity_factor, "NPC": prices.npc[0], "LCOE": prices.lcoe[0]}
        self.assertEqual(set(by_hand), set(computed))
        for quantity, text in by_hand.items():
            with self.subTest(quantity=quantity):
                decimals = len(text.split(".")[1]) if "." in text else 0
                self.assertEqual(f"{computed[quantity]:.{decimals}f}", text)
        self.assertAlmostEqual(prices.npc[0], npc_by_hand(row, costs), places=6)

    def test_annuity_factor_is_the_sum_of_the_discounted_years(self):
        for rate, years in [(0.0, 20), (0.05, 20), (0.1, 2), (0.999, 100)]:
            with self.subTest(rate=rate, years=years):
                self.assertAlmostEqual(sizing.annuity_factor(rate, years),
                                       sum((1 + rate) ** -t for t in range(1, years + 1)), places=9)

    def test_optimum_is_the_one_a_brute_force_search_finds(self):
        self.assertEqual(sizing_result.returncode, 0, sizing_result.stderr)
        _, report_args, costs, row, by_hand = example
        grid_max = float(report_args[report_args.index("--grid-max") + 1])
        renewable_min = float(report_args[report_args.index("--renewable-min") + 1])
        # The study's runs and the grid-only site's year, which the report ran into report/base-case/.
        runs = read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))
        runs += read_csv_rows(os.path.join(sizing_out, "base-case", "summary.csv"))
        self.assertEqual((runs[-1]["panels"], runs[-1]["banks"]), ("0", "0"))
        feasible = [r for r in runs if float(r["grid_energy_kwh"]) <= grid_max
                    and float(r["renewable_fraction"]) >= renewable_min]
        cheapest = sorted(feasible, key=lambda r: npc_by_hand(r, costs))
        table = read_csv_rows(os.path.join(sizing_out, "sizing.csv"))
        ranked = [r for r in table if r["rank"]]
        self.assertEqual([(r["panels"], r["banks"]) for r in ranked],
                         [(r["panels"], r["banks"]) for r in cheapest])
        self.assertEqual(len(table), len(runs))
        for got, expected in zip(ranked, cheapest):
            self.assertAlmostEqual(float(got["npc"]), npc_by_hand(expected, costs), places=4)
        optimum = ranked[0]
        self.assertEqual((optimum["panels"], optimum["banks"]), (row["panels"], row["banks"]))
        # The grid-only site beside the optimum, on the page and in the doc.
        base = next(r for r in table if (r["panels"], r["banks"]) == ("0", "0"))
        more = float(optimum["npc"]) - float(base["npc"])
        line = (f"The optimum costs {more:.2f} EUR more than the grid-only site (NPC {float(base['npc']):.2f} EUR), "
                "which does not meet the limits")
        self.assertIn(line, html.unescape(page_of(None, sizing_out)))
        with open(os.path.join(kSource, "docs", "sizing.md"), encoding="utf-8") as f:
            self.assertIn(line.replace(" EUR more", "\nEUR more").replace(" limits", "\nlimits"), f.read())
        # The doc's row is the one this build writes, to the last digit.
        written = next(r for r in runs[:-1] if (r["panels"], r["banks"]) == (row["panels"], row["banks"]))
        self.assertEqual({k: written[k] for k in row}, row)
        self.assertEqual(f"{float(optimum['npc']):.2f}", by_hand["NPC"])
        first = table_rows(page_of(None, sizing_out), "sizing")[1]
        self.assertEqual((first[0], first[1], first[3], first[9]), ("1", row["panels"], row["banks"], by_hand["NPC"]))
        # The Pareto front: the configurations no other one beats on both capex and grid energy.
        points = [(float(r["capex"]), float(r["grid_energy_kwh"])) for r in table]
        for r, (capex, grid) in zip(table, points):
            dominated = any(c <= capex and g <= grid and (c, g) != (capex, grid) for c, g in points)
            self.assertEqual(r["pareto"], "0" if dominated else "1", (r["panels"], r["banks"]))

    def test_every_sweep_figure_marks_the_optimum_and_heat_maps_draw_the_limits(self):
        text = page_of(None, sizing_out)
        self.assertEqual(set(figures_of(text)) & (kSweepFigures | {"sizing_pareto"}), kSweepFigures | {"sizing_pareto"})
        for stem in kSweepFigures | {"sizing_pareto"}:
            with self.subTest(figure=stem):
                svg = svg_of(sizing_out, stem)
                self.assertIn('id="optimum', svg)
                limits = {"grid", "renewable"} if stem in ("sweep_grid_energy", "sweep_re_waste") \
                    else {"grid"} if stem == "sizing_pareto" else set()
                self.assertEqual(set(re.findall(r'id="limit-(\w+)', svg)), limits)
        self.assertIn("outlined in magenta: the cheapest configuration that meets the limits, 3 panels (30 kWp) "
                      "and 10 banks (16.8 kWh usable), NPC 48970.95 EUR", text)

    def test_no_configuration_meets_the_limits(self):
        study = scratch_copy(self, "sweep", ["output_result.txt", "summary.csv", "sitesim-study.toml",
                                             "pv_watts_file.csv"])
        result = build_report(study, "--grid-max", "1")
        self.assertEqual(result.returncode, 0, result.stderr)
        text = page_of(study)
        self.assertIn("No configuration meets the limits: the least grid energy is 232 kWh/year", text)
        self.assertIn("no run meets the grid-energy limit of 1 kWh/year, which has no line", text)
        self.assertFalse(any(r["rank"] for r in read_csv_rows(os.path.join(study, "report", "sizing.csv"))))
        for stem in figures_of(text):
            self.assertNotIn('id="optimum', svg_of(os.path.join(study, "report"), stem), stem)

    def test_costs_of_the_site_file_override_the_record_s_or_the_defaults(self):
        study = scratch_copy(self, "one_run", ["output_result.txt", "summary.csv", "sitesim-study.toml"])
        record = os.path.join(study, "sitesim-study.toml")
        edit_lines(record, (r"^capex_per_panel = .*$", "capex_per_panel = 5000.0"),
                   (r"^capex_per_bank = .*$", "capex_per_bank = 900.0"))
        site = os.path.join(study, "other-costs.toml")
        with open(site, "w", encoding="utf-8") as f:
            f.write('[site.battery]\nefficiency = 0.9\n\n[costs]\ncurrency = "CHF"\ncapex_per_panel = 7000\n')
        over = f"with the keys of {site} (--site) over them"
        cases = [  # options, whether the record is there, the costs' source on the page, capex of 1 panel, 1 bank
            (["--site", site], True, f"Costs from the study record (sitesim-study.toml), {over}, in CHF", 7000 + 900),
            ([], True, "Costs from the study record (sitesim-study.toml), in EUR", 5000 + 900),
            (["--site", site], False, f"Costs from the defaults of the site file (sitesim --print-site), {over}, "
                                      "in CHF", 7000 + 1200),
            ([], False, "Costs from the defaults of the site file (sitesim --print-site), placeholders and not data",
             10000 + 1200),
        ]
        for options, with_record, words, capex in cases:
            with self.subTest(words=words):
                if not with_record and os.path.exists(record):
                    os.remove(record)
                result = build_report(study, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(html.escape(words), page_of(study))
                self.assertEqual(float(read_csv_rows(os.path.join(study, "report", "sizing.csv"))[0]["capex"]), capex)

    def test_bad_options_are_usage_errors_before_anything_is_written(self):
        study = scratch_copy(self, "one_run", ["output_result.txt"])
        site = os.path.join(study, "costs.toml")
        cases = [  # options, the site file's text, a part of the message
            (["--grid-max", "-1"], None, "argument --grid-max: -1 is out of range (expected kWh, 0 or more)"),
            (["--grid-max", "nan"], None, "argument --grid-max: nan is out of range"),
            (["--renewable-min", "1.5"], None, "1.5 is out of range (expected a fraction from 0 to 1)"),
            (["--renewable-min", "high"], None, "'high' is not a number"),
            (["--site", site], "[costs]\ndiscount_rate = 1.0\n",
             "costs.discount_rate: 1.0 is out of range (expected float64, 0 <= value < 1)"),
            (["--site", site], "[costs]\nlifetime_years = 20.0\n",
             "costs.lifetime_years: 20.0 is of the wrong type (expected integer)"),
            (["--site", site], "[costs]\ncapex_per_pannel = 1\n", "costs.capex_per_pannel: unknown key"),
            (["--site", site], "[costs\n", "costs.toml: Expected ']' at the end of a table declaration (at line 1"),
            (["--site", os.path.join(study, "none.toml")], None, "none.toml: No such file or directory"),
            ([study], None, "a study is given twice"),
        ]
        for options, text, message in cases:
            with self.subTest(message=message):
                if text is not None:
                    with open(site, "w", encoding="utf-8") as f:
                        f.write(text)
                result = build_report(study, *options)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(study, "report")))


class StudyRecord(unittest.TestCase):
    def test_site_values_off_their_defaults_changed_inputs_and_an_unfinished_study(self):
        study = scratch_copy(self, "single_panel", ["output_result.txt", "sitesim-study.toml", "prof_bus_MI.txt"])
        edit_lines(os.path.join(study, "sitesim-study.toml"), (r"^efficiency = .*$", "efficiency = 0.8"),
                   (r"^accept_prob = .*$", "accept_prob = [0.5, 0.0, 0.9, 0.4, 0.1]"),
                   (r"^outcome = .*$", 'outcome = "interrupted"'))
        with open(os.path.join(study, "prof_bus_MI.txt"), "a", encoding="utf-8") as f:
            f.write("\n")
        # An unfinished study is refused unless asked for.
        refused = build_report(study)
        self.assertEqual(refused.returncode, 1)
        self.assertIn('the study did not complete (sitesim-study.toml: outcome = "interrupted")', refused.stderr)
        self.assertFalse(os.path.exists(os.path.join(study, "report")))
        result = build_report(study, "--partial")
        self.assertEqual(result.returncode, 0, result.stderr)
        page = page_of(study)
        header = dict(table_rows(page, "header"))
        self.assertEqual(header["Site values not at their defaults"].split("\n"),
                         ["site.battery.efficiency = 0.8 (default 0.85)",
                          "site.households.accept_prob = [0.5, 0.0, 0.9, 0.4, 0.1] "
                          "(default [0.6, 0.0, 0.9, 0.4, 0.1])"])
        inputs = header["Inputs"].split("\n")
        self.assertRegex(inputs[3], r"^traffic_bus: prof_bus_MI.txt, SHA-256 [0-9a-f]{12} "
                                    r"\(the file there now differs\)$")
        self.assertTrue(inputs[0].endswith("(not there now)"), inputs[0])
        self.assertIn("the study did not complete (interrupted): the figures show the runs it made.", page)

    def test_version_is_the_program_s(self):
        program_version = subprocess.run([kSitesim, "--version"], capture_output=True, text=True).stdout
        report_version = subprocess.run([kReport, "--version"], capture_output=True, text=True)
        self.assertEqual(report_version.returncode, 0, report_version.stderr)
        self.assertEqual(report_version.stdout, program_version.replace("sitesim", "sitesim-report", 1))

    def test_the_headerless_columns_are_the_files_and_the_docs(self):
        with open(os.path.join(kSource, "docs", "outputs.md"), encoding="utf-8") as f:
            docs = f.read()
        for name, columns in program.schema()["columns"].items():
            with self.subTest(name=name):
                with open(os.path.join(studies["evs"], name), encoding="utf-8") as f:
                    fields = next(line for line in f if line.strip()).rstrip("\n").split("\t")
                self.assertEqual(len(fields), len(columns))
                documented = re.search(rf'read_csv\("{re.escape(name.replace("_nohouse", ""))}".*?names=(\[[^]]*\])', docs)
                self.assertIsNotNone(documented, f"docs/outputs.md reads no {name}")
                self.assertEqual(eval(documented.group(1)), columns)


class LifetimeEconomics(unittest.TestCase):
    """Every cost key of the lifetime set, recomputed year by year from
    summary.csv without the report's cost model; the grid-only base case
    and the warning when the optimum lies on an edge of the sweep."""

    kCosts = {"currency": "EUR", "capex_per_panel": 9000.0, "capex_per_bank": 1500.0, "om_per_panel_year": 90.0,
              "om_per_bank_year": 25.0, "lifetime_years": 20, "discount_rate": 0.08, "inflation_rate": 0.02,
              "grid_price_per_kwh": 0.30, "sg_reward_value_per_kwh": 0.10, "sg_penalty_value_per_kwh": 0.05,
              "pv_lifetime_years": 12.5, "battery_float_life_years": 7.5, "battery_throughput_kwh_per_bank": 900.0,
              "replacement_cost_per_panel": 7000.0, "replacement_cost_per_bank": 1100.0,
              "grid_sell_price_per_kwh": 0.02, "grid_price_escalation": 0.015}

    def write_costs(self, folder, costs):
        path = os.path.join(folder, "lifetime-costs.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write("[costs]\n" + "".join(f"{k} = {v!r}\n".replace("'", '"') for k, v in costs.items()))
        return path

    @staticmethod
    def npc_year_by_year(row, c):
        """NPC and LCOE of a summary.csv row, each cash flow at its time."""
        i = (c["discount_rate"] - c["inflation_rate"]) / (1 + c["inflation_rate"])
        n = c["lifetime_years"]
        panels, banks = float(row["panels"]), float(row["banks"])
        total = panels * c["capex_per_panel"] + banks * c["capex_per_bank"]
        throughput = float(row.get("battery_throughput_kwh") or 0)
        bank_life = c["battery_float_life_years"]
        if throughput > 0 and banks > 0:
            bank_life = min(bank_life, banks * c["battery_throughput_kwh_per_bank"] / throughput)
        for cost, life in ((panels * c["replacement_cost_per_panel"], c["pv_lifetime_years"]),
                           (banks * c["replacement_cost_per_bank"], bank_life)):
            t, last = life, 0.0
            while t < n:
                total += cost * (1 + i) ** -t
                last, t = t, t + life
            total -= cost * (life - (n - last)) / life * (1 + i) ** -n
        sg = ((float(row["penalty_nack_up_kwh"]) + float(row["penalty_nack_down_kwh"])) * c["sg_penalty_value_per_kwh"]
              - (float(row["reward_ack_up_kwh"]) + float(row["reward_ack_down_kwh"])) * c["sg_reward_value_per_kwh"])
        om = panels * c["om_per_panel_year"] + banks * c["om_per_bank_year"]
        energy = float(row["grid_energy_kwh"]) * c["grid_price_per_kwh"] \
            - float(row["pv_waste_kwh"]) * c["grid_sell_price_per_kwh"]
        for year in range(1, n + 1):
            total += (om + sg + energy * (1 + c["grid_price_escalation"]) ** (year - 1)) * (1 + i) ** -year
        crf = i / (1 - (1 + i) ** -n)
        return total, total * crf / float(row["consumption_kwh"])

    def test_sizing_csv_of_every_lifetime_key_recomputed_from_summary_csv(self):
        out = tempfile.mkdtemp(prefix="sitesim-report-lifetime-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        result = build_report(studies["sweep"], "--site", self.write_costs(out, self.kCosts), "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        runs = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))
                + read_csv_rows(os.path.join(out, "base-case", "summary.csv"))}
        table = read_csv_rows(os.path.join(out, "sizing.csv"))
        self.assertEqual(len(table), len(runs))
        self.assertIn(("0", "0"), runs)
        replaced = 0
        for row in table:
            npc, lcoe = self.npc_year_by_year(runs[(row["panels"], row["banks"])], self.kCosts)
            with self.subTest(panels=row["panels"], banks=row["banks"]):
                self.assertAlmostEqual(float(row["npc"]), npc, places=4)
                self.assertAlmostEqual(float(row["lcoe"]), lcoe, places=6)
                self.assertEqual(row["lcoe"], row["lcoe_per_kwh"])
            replaced += float(row["replacement_battery"]) > 0
        self.assertGreater(replaced, 0)
        text = page_of(None, out)
        self.assertIn("Over the lifetime: inflation 0.02, a real rate of 0.0588235", html.unescape(text))
        self.assertIn("sizing_cash_flows", figures_of(text))

    def base_case_report(self, grid_energy_kwh):
        """The "sweep" study priced beside a grid-only year whose grid energy is given."""
        out = tempfile.mkdtemp(prefix="sitesim-report-base-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        rows = read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))
        base = dict(rows[0], panels="0", banks="0", pv_peak_kwp="", battery_usable_kwh="0",
                    grid_energy_kwh=str(grid_energy_kwh), renewable_fraction="0", pv_waste_kwh="0")
        os.makedirs(os.path.join(out, "base-case"))
        with open(os.path.join(out, "base-case", "summary.csv"), "w", encoding="utf-8", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=list(rows[0]), lineterminator="\n")
            writer.writeheader()
            writer.writerow(base)
        result = build_report(studies["sweep"], "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out, read_csv_rows(os.path.join(out, "sizing.csv")), html.unescape(page_of(None, out))

    def test_the_grid_only_site_is_a_row_of_the_sizing(self):
        for grid, words in ((50000.0, "The optimum saves "), (0.0, "No design beats the grid-only site")):
            with self.subTest(grid=grid):
                out, table, text = self.base_case_report(grid)
                base = [r for r in table if (r["panels"], r["banks"]) == ("0", "0")]
                self.assertEqual(len(base), 1)
                self.assertEqual(float(base[0]["capex"]), 0.0)
                self.assertIn(words, text)
                self.assertEqual(len(table), len(read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))) + 1)
                if grid == 0:
                    self.assertEqual(base[0]["rank"], "1")
                else:
                    saved = float(base[0]["npc"]) - float(next(r for r in table if r["rank"] == "1")["npc"])
                    self.assertIn(f"saves {saved:.2f} EUR over the grid-only site", text)

    def test_an_optimum_on_the_top_edge_is_warned_of(self):
        # Free batteries and dear grid energy: the most banks of the sweep win.
        out = tempfile.mkdtemp(prefix="sitesim-report-edge-")
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        costs = self.write_costs(out, {"capex_per_bank": 0.0, "om_per_bank_year": 0.0, "replacement_cost_per_bank":
                                       1e-9, "grid_price_per_kwh": 100.0})
        result = build_report(studies["single_panel"], "--site", costs, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = read_csv_rows(os.path.join(out, "sizing.csv"))
        self.assertEqual((table[0]["panels"], table[0]["banks"]), ("1", "3"))
        for edge in ("the largest PV panel count of the sweep (1): a wider sweep (--panels)",
                     "the largest battery-bank count of the sweep (3): a wider sweep (--banks)"):
            self.assertIn(f"sitesim-report: warning: the optimum lies on {edge}", result.stdout)
            self.assertIn(f"Warning: the optimum lies on {edge}", html.unescape(page_of(None, out)))

    def test_trace_optimum_runs_the_chosen_design_again_with_its_traces(self):
        study = scratch_copy(self, "single_panel")
        dear = os.path.join(study, "dear-grid.toml")
        with open(dear, "w", encoding="utf-8") as f:
            f.write("[costs]\ngrid_price_per_kwh = 5.0\n")  # dear enough for a design to beat the grid alone
        result = build_report(study, "--trace-optimum", "--site", dear)
        self.assertEqual(result.returncode, 0, result.stderr)
        table = read_csv_rows(os.path.join(study, "report", "sizing.csv"))
        best = (table[0]["panels"], table[0]["banks"])
        folder = os.path.join(study, "report", "trace-optimum")
        again = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(folder, "summary.csv"))}
        ran = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(study, "summary.csv"))}
        self.assertEqual(list(again)[-1], best)  # the trace run
        self.assertEqual(again[best]["consumption_kwh"], ran[best]["consumption_kwh"])
        differ = [name for name in ran[best] if again[best][name] != ran[best][name]]
        words = ("Its row of summary.csv is the sweep's, to the last digit." if not differ else
                 f"Its row of summary.csv differs from the sweep's in {', '.join(differ)}: the trace run")
        self.assertIn(words, html.unescape(page_of(study)))
        self.assertTrue(os.path.exists(os.path.join(folder, "result_check_small.txt")))
        self.assertIn('href="trace-optimum/report/index.html"', page_of(study))
        self.assertIn("trace_energy_per_day", figures_of(page_of(folder)))

    def test_only_the_rows_this_study_appended(self):
        """The price file holds an earlier study's rows before this one's:
        the record's count of them leaves them out, and what is left is less
        than a year: the price figures are left out, not drawn from mixed rows."""
        study = scratch_copy(self, "single_panel", ["output_result.txt", "sitesim-study.toml", "energyprice.txt"])
        with open(os.path.join(study, "energyprice.txt"), encoding="utf-8") as f:
            lines = len(f.readlines())
        edit_lines(os.path.join(study, "sitesim-study.toml"),
                   (r'^"energyprice.txt" = .*$', f'"energyprice.txt" = {lines - 5}'))
        result = build_report(study)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("energyprice.txt: 5 rows, expected at least 17520", result.stderr)


class Comparison(unittest.TestCase):
    """The "sweep" study (10 x 20, WiFi on) compared with a 2 x 3 one with WiFi
    off, on the page's default place."""

    def test_every_image_loads_and_every_figure_is_drawn_or_noted(self):
        self.assertEqual(compare_result.returncode, 0, compare_result.stderr)
        self.assertEqual(compare_result.stderr, "")
        text = page_of(None, compare_out)
        self.assertEqual(set(figures_of(text)), {"compare_grid_energy_2", "compare_re_waste_2"})
        self.assertEqual(notes_of(text), [])
        for drawn in re.findall(r'<figure data-drawn="([^"]*)"', text):
            self.assertTrue(all(int(n) > 0 for n in drawn.split()), drawn)
        dom = dump_dom(os.path.join(compare_out, "index.html"))
        self.assertIn('data-image-check="ok 2"', dom, dom[-2000:])

    def test_difference_maps_give_the_second_study_less_the_first(self):
        def by_configuration(study):
            return {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(study, "summary.csv"))}
        a, b = by_configuration(studies["sweep"]), by_configuration(other_study)
        for stem, column in (("compare_grid_energy_2", "grid_energy_kwh"), ("compare_re_waste_2", "pv_waste_kwh")):
            cells = {group: text for group, text, _ in svg_texts(os.path.join(compare_out, stem + ".svg"))
                     if group.startswith("cell-")}
            self.assertEqual(set(cells), {f"cell-{p}-{k}" for p, k in b}, stem)
            for (p, k), row in b.items():
                text = cells[f"cell-{p}-{k}"]
                decimals = len(text.split(".")[1]) if "." in text else 0
                difference = float(row[column]) - float(a[(p, k)][column])
                self.assertLessEqual(abs(float(text) - difference), 0.5 * 10 ** -decimals, (stem, p, k))

    def test_what_wifi_saves(self):
        # "sweep" has WiFi on, the other study off.
        a = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))}
        b = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(other_study, "summary.csv"))}
        text = html.unescape(page_of(None, compare_out))
        match = re.search(r"WiFi saves ([-\d.]+) kWh a year of the site's consumption \(([-\d.]+) kWh from the SG\) "
                          r"and ([-\d.]+) EUR of NPC: .*? at (the optimum of the study with WiFi|the largest "
                          r"configuration in common), ([\d.]+) kWp and ([\d.]+) kWh usable", text)
        self.assertIsNotNone(match)
        # Both studies have panels of 10 kWp and banks of 1.68 kWh: the designs are matched by those sizes.
        self.assertIn("Designs are matched by their sizes", text)
        at = (f"{float(match.group(5)) / 10:g}", f"{round(float(match.group(6)) / 1.68):g}")
        if match.group(4) == "the largest configuration in common":
            self.assertEqual(at, ("2", "3"))
        on, off = a[at], b[at]
        self.assertEqual(match.group(1), f"{float(off['consumption_kwh']) - float(on['consumption_kwh']):.1f}")
        self.assertEqual(match.group(2), f"{float(off['grid_energy_kwh']) - float(on['grid_energy_kwh']):.1f}")
        self.assertGreater(float(match.group(1)), 0)

    def test_studies_of_other_panel_sizes_are_matched_by_kwp(self):
        # The other study (2 panels x 3 banks of 10 kWp panels) against panels of 5 kWp: 2 of them are one of
        # the other's, and the difference maps pair them.
        half = tempfile.mkdtemp(prefix="sitesim-report-half-")
        self.addCleanup(shutil.rmtree, half, ignore_errors=True)
        copy_examples(half)
        with open(os.path.join(half, "half.toml"), "w", encoding="utf-8") as f:
            f.write("[costs]\npanel_peak_kw = 5.0\n")
        run_sitesim(half, ["--site", "half.toml", "--banks", "3", "--panels", "4", "--evs", "0", "--wifi", "off",
                           "--summary-only"])
        out = os.path.join(half, "compare")
        result = build_report(other_study, half, "--out", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Designs are matched by their sizes", html.unescape(page_of(None, out)))
        ours = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(other_study, "summary.csv"))}
        theirs = {(r["panels"], r["banks"]): r for r in read_csv_rows(os.path.join(half, "summary.csv"))}
        cells = {group: text for group, text, _ in svg_texts(os.path.join(out, "compare_grid_energy_2.svg"))
                 if group.startswith("cell-")}
        self.assertEqual(set(cells), {f"cell-{p}-{k}" for p, k in ours})
        for (p, k), row in ours.items():
            text = cells[f"cell-{p}-{k}"]
            decimals = len(text.split(".")[1]) if "." in text else 0
            difference = float(theirs[(str(2 * int(p)), k)]["grid_energy_kwh"]) - float(row["grid_energy_kwh"])
            self.assertLessEqual(abs(float(text) - difference), 0.5 * 10 ** -decimals, (p, k))
        rows = read_csv_rows(os.path.join(out, "comparison.csv"))
        self.assertEqual([(r["pv_peak_kwp"], r["banks"]) for r in rows[:6]],
                         [(r["pv_peak_kwp"], r["banks"]) for r in rows[6:]])

    def test_tables_of_the_studies_their_columns_and_their_differences(self):
        text = page_of(None, compare_out)
        labels = [os.path.normpath(studies["sweep"]), os.path.normpath(other_study)]
        lines = table_rows(text, "studies")
        self.assertEqual([line[0] for line in lines[1:]], labels)
        self.assertEqual([line[8] for line in lines[1:]], ["ON", "OFF"])  # WiFi
        side = {row[0]: row[1:] for row in table_rows(text, "side_by_side")[1:]}
        a = [r for r in read_csv_rows(os.path.join(studies["sweep"], "summary.csv"))
             if (r["panels"], r["banks"]) == ("2", "3")][0]
        b = read_csv_rows(os.path.join(other_study, "summary.csv"))[-1]
        self.assertEqual(side["grid_energy_kwh"], [a["grid_energy_kwh"], b["grid_energy_kwh"]])
        self.assertEqual(side["wifi"], ["1", "0"])
        self.assertEqual(len(side), len(a))
        differences = {row[0]: row[1:] for row in table_rows(text, "site_differences")[1:]}
        self.assertEqual(differences, {"study.num_batt_banks": ["20", "3"], "study.num_PV_panels": ["10", "2"],
                                       "study.wifi_enabled": ["true", "false"]})
        rows = read_csv_rows(os.path.join(compare_out, "comparison.csv"))
        self.assertEqual([r["study"] for r in rows], [labels[0]] * 6 + [labels[1]] * 6)
        self.assertEqual(list(rows[0]), ["study"] + list(a))


class Cases(unittest.TestCase):
    """sitesim-report --cases on the batch of kBatchTable: the page in its
    default place, and one sized with the costs of docs/sizing.md, a
    grid-energy limit and --panels best."""

    def runs(self):
        """{case: its runs as summary rows}: the replicated case's are the
        means of replicates.csv, under the names of summary.csv."""
        runs = {}
        for row in read_csv_rows(os.path.join(batch_out, "cases.csv")):
            if row["case"] != "evs":
                runs.setdefault(row["case"], []).append(row)
        runs["evs"] = [{name.removesuffix("_mean"): text for name, text in row.items()}
                       for row in read_csv_rows(os.path.join(batch_out, "replicates.csv"))]
        return runs

    def test_every_image_loads_and_is_legible(self):
        for result in (cases_result, cases_sized_result):
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(result.stderr, "")
        text = page_of(None, cases_out)
        self.assertEqual(set(figures_of(text)), set(kCaseFigures.values()))
        # No case differs from camarillo in one numeric parameter only: no spider.
        self.assertEqual(notes_of(text), ["cases_sensitivity"])
        for stem in kCaseFigures.values():
            with self.subTest(figure=stem):
                check_legible(self, cases_out, stem)
        dom = dump_dom(os.path.join(cases_out, "index.html"))
        self.assertIn('data-image-check="ok 3"', dom, dom[-2000:])

    def test_lines_and_bands_are_the_values_of_the_batch(self):
        runs = self.runs()
        replicates = read_csv_rows(os.path.join(batch_out, "replicates.csv"))
        for column, stem in kCaseFigures.items():
            with self.subTest(figure=stem):
                svg = os.path.join(cases_out, stem + ".svg")
                groups = svg_groups(svg)
                unit = 1000 if "MWh/year" in {text for _, text, _ in svg_texts(svg)} else 1
                (to_x, _), (to_y, span) = tick_scale(groups, "x"), tick_scale(groups, "y")
                lines = {f"mean-{case}-p{p}": [r for r in rows if r["panels"] == str(p)]
                         for case, rows in runs.items() for p in (1, 2)}
                self.assertEqual({g for g in groups if g.startswith("mean-")}, set(lines))
                self.assertEqual({g for g in groups if g.startswith("band-")}, {"band-evs-p1", "band-evs-p2"})
                for gid, rows in lines.items():
                    drawn = plotted_points(groups, gid, to_x, to_y)
                    self.assertEqual([round(x, 6) for x, _ in drawn], [int(r["banks"]) for r in rows], gid)
                    for (_, y), row in zip(drawn, rows):
                        self.assertAlmostEqual(y * unit, float(row[column]), delta=1e-5 * span * unit, msg=gid)
                for row in replicates:
                    outline = plotted_points(groups, f"band-evs-p{row['panels']}", to_x, to_y)
                    at = [y * unit for x, y in outline if abs(x - int(row["banks"])) < 1e-6]
                    for value, statistic in ((min(at), "p5"), (max(at), "p95")):
                        self.assertAlmostEqual(value, float(row[f"{column}_{statistic}"]), delta=1e-5 * span * unit)

    def test_table_of_the_cases_and_their_parameters(self):
        rows = table_rows(page_of(None, cases_out), "cases")
        # The answer first: the design, its NPC and LCOE; then the parameters.
        self.assertEqual(rows[0][:4], ["case", "cheapest configuration", "NPC (EUR)", "LCOE (EUR/kWh)"])
        rows = [row[:1] + row[4:10] for row in rows]
        self.assertEqual(rows[0], ["case", "inputs.pv_hourly", "study.wifi_enabled", "study.num_EVs", "seeds",
                                   "PV panels", "banks"])
        self.assertEqual(rows[1:], [
            ["camarillo", "pv_watts_file.csv", "true", "0", "7", "1 to 2", "1 to 3"],
            ["weymouth", "pv_weymouth.csv", "false", "0", "7", "1 to 2", "1 to 3"],
            ["evs", "pv_watts_file.csv", "true", "3", "1-3", "1 to 2", "1 to 3"]])

    def test_each_case_s_cheapest_configuration_is_the_one_a_brute_force_search_finds(self):
        costs = example[2]
        best = {row["case"]: row for row in read_csv_rows(os.path.join(cases_sized_out, "cases_best.csv"))}
        self.assertEqual(list(best), ["camarillo", "weymouth", "evs"])
        page = page_of(None, cases_sized_out)
        table = {row[0]: row for row in table_rows(page, "cases")[1:]}
        for case, rows in self.runs().items():
            with self.subTest(case=case):
                feasible = [r for r in rows if float(r["grid_energy_kwh"]) <= kCaseGridMax]
                cheapest = min(feasible, key=lambda r: npc_by_hand(r, costs)) if feasible else None
                got = best[case]
                if cheapest is None:
                    self.assertEqual({v for k, v in got.items() if k not in ("case", "replicates") and "." not in k},
                                     {""})
                    self.assertEqual(table[case][1], "none meets the limits")
                else:
                    self.assertEqual((got["panels"], got["banks"]), (cheapest["panels"], cheapest["banks"]))
                    self.assertAlmostEqual(float(got["npc"]), npc_by_hand(cheapest, costs), places=4)
                    self.assertEqual(got["grid_energy_kwh"], cheapest["grid_energy_kwh"])  # as the batch wrote it
                    self.assertEqual(table[case][1].split()[0], cheapest["panels"])
                    self.assertEqual(table[case][2], f"{float(got['npc']):.2f}")
                # --panels best: one line, at the panel count of the case's cheapest configuration (of all of
                # them when none meets the limit), with that configuration ringed.
                line = cheapest or min(rows, key=lambda r: npc_by_hand(r, costs))
                for stem in kCaseFigures.values():
                    groups = svg_groups(os.path.join(cases_sized_out, stem + ".svg"))
                    self.assertEqual({g for g in groups if g.startswith(f"mean-{case}-")},
                                     {f"mean-{case}-p{line['panels']}"})
                    self.assertEqual(f"best-{case}" in groups, cheapest is not None)
                    self.assertEqual("limit-grid" in groups, stem == "cases_grid_energy")
        evs = best["evs"]
        statistics = [r for r in read_csv_rows(os.path.join(batch_out, "replicates.csv"))
                      if (r["panels"], r["banks"]) == (evs["panels"], evs["banks"])][0]
        self.assertEqual((evs["replicates"], evs["grid_energy_kwh_p5"], evs["grid_energy_kwh_p95"]),
                         ("3", statistics["grid_energy_kwh_p5"], statistics["grid_energy_kwh_p95"]))
        self.assertEqual(best["camarillo"]["grid_energy_kwh_p5"], "")

    def test_a_malformed_or_missing_table_is_named_and_what_it_holds_left_out(self):
        def bad_number(copy):
            edit_lines(os.path.join(copy, "cases.csv"), (r"^(camarillo(,[^,]*){22}),[^,]*", r"\1,x"))

        def drop_first_statistics(copy):
            edit_lines(os.path.join(copy, "replicates.csv"), (r"\A(.*\n).*\n", r"\1"))

        cases = [  # change to a copy of the batch, the message, the lines drawn in each figure
            (bad_number, "cases.csv line 2: field 24 (grid_energy_kwh) is not a number: 'x'", set()),
            (lambda copy: os.remove(os.path.join(copy, "replicates.csv")),
             "cases.csv line 20: case 'evs' runs 1 panel and 1 bank again (line 14), and replicates.csv has no "
             "statistics of it", {"camarillo", "weymouth"}),
            (drop_first_statistics, "cases.csv line 14: case 'evs' with 1 panel and 1 bank is not in replicates.csv",
             {"camarillo", "weymouth"}),
        ]
        for change, message, drawn in cases:
            with self.subTest(message=message):
                copy = tempfile.mkdtemp(prefix="sitesim-report-batch-copy-")
                self.addCleanup(shutil.rmtree, copy, ignore_errors=True)
                shutil.copytree(batch_out, copy, dirs_exist_ok=True, ignore=shutil.ignore_patterns("report"))
                change(copy)
                result = build_report("--cases", copy)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                page = page_of(copy)
                self.assertIn(html.escape(message), page)
                self.assertEqual(set(figures_of(page)), set(kCaseFigures.values()) if drawn else set())
                for stem in figures_of(page):
                    groups = svg_groups(os.path.join(copy, "report", stem + ".svg"))
                    self.assertEqual({g.split("-")[1] for g in groups if g.startswith("mean-")}, drawn)
                    self.assertFalse(any(g.startswith("band-") for g in groups))

    def test_bad_options_are_usage_errors_before_anything_is_written(self):
        copy = tempfile.mkdtemp(prefix="sitesim-report-batch-copy-")
        self.addCleanup(shutil.rmtree, copy, ignore_errors=True)
        for name in ("cases.csv", "replicates.csv"):
            shutil.copy(os.path.join(batch_out, name), copy)
        study = scratch_copy(self, "one_run", ["output_result.txt"])
        cases = [  # options, a part of the message
            (["--cases", copy, study], "--cases compares the cases of one batch: give no study directory beside it"),
            (["--panels", "best", study], "--panels goes with --cases"),
            (["--cases", copy, "--panels", "most"], "argument --panels: 'most' is neither all, best nor a panel count"),
            (["--cases", copy, "--panels", "3"], "--panels 3: no case ran 3 panels (cases.csv has 1, 2)"),
            (["--cases", study], f"{study} has no cases.csv: not the directory of a complete batch"),
        ]
        for options, message in cases:
            with self.subTest(message=message):
                result = build_report(*options)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(os.path.join(copy, "report")))
                self.assertFalse(os.path.exists(os.path.join(study, "report")))
        usage = subprocess.run([kReport, "--help"], capture_output=True, text=True, timeout=60)
        self.assertEqual(usage.returncode, 0)
        self.assertIn("--cases BATCH_DIR", usage.stdout)
        self.assertIn("replicates.csv", usage.stdout)


class ColumnDictionary(unittest.TestCase):
    """docs/outputs.md against the files the programs write."""

    kHeaderless = {"my_result_check.txt", "evs_energy_consumption.txt", "elconsumption_reducedforcluster.txt",
                   "energyprice.txt", "energyprice_nohouse.txt"}

    @staticmethod
    def dictionary():
        """({file name: [(column, unit)]}, the units of the legend)."""
        with open(os.path.join(kSource, "docs", "outputs.md"), encoding="utf-8") as f:
            text = f.read()
        legend = set(re.findall(r"^\| (\S[^|]*?) \| [^|]+ \|$", text.split("\n## ")[0], re.M)) - {"unit"}
        files = {}
        for section in re.split(r"^### ", text, flags=re.M)[1:]:
            heading, body = section.split("\n", 1)
            rows = re.findall(r"^\| `([^`]+)` \|([^|]*)\|", body, re.M)
            for name in re.findall(r"`([^`]+)`", heading):
                files[name] = [(column, unit.strip()) for column, unit in rows]
        return files, legend

    def test_every_column_of_every_file(self):
        files, legend = self.dictionary()
        study = studies["evs"]
        written = {name: os.path.join(study, name) for name in os.listdir(study)
                   if os.path.isfile(os.path.join(study, name)) and not os.path.exists(os.path.join(kExamples, name))}
        written["sizing.csv"] = os.path.join(sizing_out, "sizing.csv")
        written["comparison.csv"] = os.path.join(compare_out, "comparison.csv")
        written["cases_best.csv"] = os.path.join(cases_out, "cases_best.csv")
        self.assertEqual(set(written), set(files))
        with open(written["summary.csv"], encoding="utf-8") as f:
            summary_names = f.readline().rstrip("\n").split(",")
        for name, path in sorted(written.items()):
            with self.subTest(file=name):
                columns = [column for column, _ in files[name]]
                self.assertTrue({unit for _, unit in files[name]} <= legend | {""}, files[name])
                if name.endswith(".toml"):
                    with open(path, "rb") as f:
                        record = tomllib.load(f)
                    self.assertEqual(set(columns), set(record) | {f"record.{key}" for key in record["record"]})
                    continue
                with open(path, encoding="utf-8") as f:
                    first = next(line for line in f if line.strip()).rstrip("\n")
                fields = [field.strip() for field in first.split("," if name.endswith(".csv") else "\t")]
                if name in self.kHeaderless:
                    self.assertEqual(len(columns), len(fields))
                elif name == "comparison.csv":
                    self.assertEqual((columns, fields), (["study"], ["study"] + summary_names))
                elif name == "cases_best.csv":  # the case table's columns stand in one row
                    keys = [field for field in fields if "." in field]
                    self.assertEqual(keys, ["inputs.pv_hourly", "study.wifi_enabled", "study.num_EVs"])
                    self.assertEqual(columns, ["case", "KEY"] + fields[1 + len(keys):])
                else:
                    self.assertEqual(columns, fields[:-1] if fields[-1] == "" else fields)


if __name__ == "__main__":
    unittest.main()
