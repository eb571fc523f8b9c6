"""The report of a study over several weather years, on a 3 × 3 sweep over
ten made years (the EPW sample with its irradiance scaled by 0.85 … 1.15)
that the real sitesim runs: the typical-year optimum and the P90 design
against a selection by hand, the page's tables, years_costs.csv against a
hand computation, the statistics module against the program's years.csv,
each year's own costs, and the refusals of --p-level. Needs SITESIM_BINARY,
SITESIM_REPORT and (for the page in headless Chromium) SITESIM_EXAMPLES_DIR
in the environment (CTest sets them)."""

import csv
import html
import lzma
import os
import re
import shutil
import statistics
import subprocess
import sys
import tomllib
import xml.etree.ElementTree as ET

import numpy as np
import pytest

kSitesim = os.environ["SITESIM_BINARY"]
kReport = os.environ["SITESIM_REPORT"]
kSource = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(kSource, "report"))
os.environ.setdefault("SITESIM_REPORT_PROGRAM", kSitesim)
from sitesim_report import exceedance, program, sizing  # noqa: E402

kEpw = os.path.join(kSource, "tests", "data", "weather", "pvgis-tmy-45.000-8.000.epw.xz")
kYears = [f"y{2010 + i}" for i in range(10)]
kSweep = ["--banks", "3", "--panels", "3", "--evs", "0", "--wifi", "on", "--seed", "1", "--quiet", "--jobs", "0",
          "--summary-only"]
kSvg = "{http://www.w3.org/2000/svg}"


def make_years(folder, names=kYears):
    """The ten made weather years and a site file that names `names` of them."""
    lines = lzma.open(kEpw, "rt", encoding="utf-8").read().splitlines()
    for i, name in enumerate(kYears):
        k = 0.85 + i / 30.0
        out = []
        for n, line in enumerate(lines):
            fields = line.split(",")
            if n >= 8:  # the data rows: GHI, DNI and DHI scaled
                for c in (13, 14, 15):
                    fields[c] = repr(float(fields[c]) * k)
            out.append(",".join(fields))
        with open(os.path.join(folder, name + ".epw"), "w", encoding="utf-8") as f:
            f.write("\n".join(out) + "\n")
    with open(os.path.join(folder, "s.toml"), "w", encoding="utf-8") as f:
        f.write("[pv]\nweather = [" + ", ".join(f'"{n}.epw"' for n in names) + "]\n")


def make_study(site, names=kYears):
    """The study over the weather years `names` in site/study: its folder."""
    examples = os.path.join(kSource, "examples")
    for name in os.listdir(examples):
        path = os.path.join(examples, name)
        if os.path.isfile(path) and not name.endswith(".sh"):
            shutil.copy(path, site)
    make_years(site, names)
    os.makedirs(site / "study")
    subprocess.run([kSitesim, "--site", "s.toml", "-C", "study", *kSweep], cwd=site, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=True, timeout=600)
    return str(site / "study")


@pytest.fixture(scope="module")
def study(tmp_path_factory):
    """The study over the ten years: its folder."""
    return make_study(tmp_path_factory.mktemp("years-site"))


def read_rows(path):
    with open(path, encoding="utf-8", newline="") as f:
        return list(csv.DictReader(f))


def by_hand(folder, names=kYears):
    """Per configuration (panels, banks): each year's grid energy and NPC,
    priced with the report's cost model and the year's own [costs]."""
    out = {}
    for name in names:
        year = os.path.join(folder, "years", name)
        rows = read_rows(os.path.join(year, "summary.csv"))
        with open(os.path.join(year, "sitesim-study.toml"), "rb") as f:
            costs = sizing.read_costs(tomllib.load(f)["costs"], program.site_defaults()["costs"])
        runs = {c: np.array([float(r[c]) for r in rows]) for c in sizing.kPriceColumns + [sizing.kThroughputColumn]}
        prices = sizing.price(costs, runs)
        for k, r in enumerate(rows):
            entry = out.setdefault((int(r["panels"]), int(r["banks"])), {"grid": [], "npc": [], "lcoe": []})
            entry["grid"].append(float(r["grid_energy_kwh"]))
            entry["npc"].append(float(prices.npc[k]))
            entry["lcoe"].append(float(prices.lcoe[k]))
    return out


def select(values, grid_max, share):
    """(typical optimum, design) by hand: the cheapest by mean NPC whose mean
    grid energy is at most grid_max, and whose years are within it at least
    `share` of the time."""
    def cheapest(ok):
        found = [c for c in sorted(values) if ok(values[c])]
        return min(found, key=lambda c: np.mean(values[c]["npc"])) if found else None
    typical = cheapest(lambda v: np.mean(v["grid"]) <= grid_max)
    design = cheapest(lambda v: sum(g <= grid_max for g in v["grid"]) >= share * len(v["grid"]))
    return typical, design


def limit_where_they_differ(values):
    """The lowest grid limit (a year's value of a configuration) at which the
    two designs exist and are not the same."""
    for limit in sorted({g for v in values.values() for g in v["grid"]}):
        typical, design = select(values, limit, 0.9)
        if typical is not None and design is not None and typical != design:
            return limit
    raise AssertionError("no grid limit separates the typical-year optimum from the P90 design")


def build(folder, *options, out=None):
    command = [kReport, folder, *options] + (["--out", out] if out else [])
    return subprocess.run(command, capture_output=True, text=True, timeout=600)


def table_rows(text, name):
    block = re.search(f'data-table="{name}"><table>(.*?)</table>', text).group(1)
    return [[html.unescape(re.sub("<[^>]+>", "", c)).replace("\u00a0", " ")
             for c in re.findall(r"<t[dh][^>]*>(.*?)</t[dh]>", row)]
            for row in re.findall(r"<tr[^>]*>(.*?)</tr>", block)]


def words(configuration):
    panels, banks = configuration
    return f"{panels} panel{'s' if panels > 1 else ''} ({panels:g} kWp) and {banks} bank{'s' if banks > 1 else ''} " \
        f"({banks * 1.68:.4g} kWh usable)"


@pytest.fixture(scope="module")
def sized(study, tmp_path_factory):
    """The report with a grid limit that separates the two designs: (its
    folder, the limit, the values by hand, the page)."""
    values = by_hand(study)
    limit = limit_where_they_differ(values)
    out = str(tmp_path_factory.mktemp("years-report") / "report")
    run = build(study, "--grid-max", repr(limit), out=out)
    assert run.returncode == 0, run.stderr
    with open(os.path.join(out, "index.html"), encoding="utf-8") as f:
        return out, limit, values, f.read()


def test_the_p90_design_and_the_typical_optimum_are_those_chosen_by_hand(sized):
    out, limit, values, page = sized
    typical, design = select(values, limit, 0.9)
    rows = {row[0]: row[1:] for row in table_rows(page, "years_designs")}
    assert table_rows(page, "years_designs")[0] == ["", "typical-year optimum", "P90 design"]
    assert rows["configuration"] == [words(typical), words(design)]
    assert rows["years within the limits"] == [f"{sum(g <= limit for g in values[c]['grid'])} of 10"
                                               for c in (typical, design)]
    assert rows["NPC, mean (EUR)"] == [f"{np.mean(values[c]['npc']):.2f}" for c in (typical, design)]
    assert rows["grid energy, mean (kWh/year)"] == [f"{np.mean(values[c]['grid']):.1f}" for c in (typical, design)]
    # The typical optimum holds on the mean, not in 9 years of 10; the P90 design costs more.
    assert sum(g <= limit for g in values[typical]["grid"]) < 9
    more = np.mean(values[design]["npc"]) - np.mean(values[typical]["npc"])
    assert f"costs {more:.2f} EUR of mean NPC more than the typical-year optimum" in page


def test_each_year_s_row_gives_its_own_optimum_and_the_designs_in_that_year(sized):
    out, limit, values, page = sized
    typical, design = select(values, limit, 0.9)
    rows = table_rows(page, "years_each")[1:]
    assert [r[0] for r in rows] == kYears
    for j, row in enumerate(rows):
        within = [c for c in values if values[c]["grid"][j] <= limit]
        own = min(within, key=lambda c: values[c]["npc"][j]) if within else None
        assert row[1] == (f"{own[0]} × {own[1]}" if own else "none meets the limits")
        for k, c in ((3, typical), (6, design)):
            assert row[k:k + 3] == [f"{values[c]['grid'][j]:.1f}", f"{values[c]['npc'][j]:.2f}",
                                    "yes" if values[c]["grid"][j] <= limit else "no"]


def test_years_costs_csv_is_the_npc_and_lcoe_over_the_years_by_hand(sized):
    out, limit, values, page = sized
    rows = read_rows(os.path.join(out, "years_costs.csv"))
    assert [(int(r["panels"]), int(r["banks"])) for r in rows] == sorted(values)
    z90 = statistics.NormalDist().inv_cdf(0.9)
    for r in rows:
        v = values[(int(r["panels"]), int(r["banks"]))]
        assert r["years"] == "10"
        assert r["years_within_limits"] == str(sum(g <= limit for g in v["grid"]))
        for name, key in (("npc", "npc"), ("lcoe_per_kwh", "lcoe")):
            x = np.array(v[key])
            ranked = np.sort(x)[::-1]
            want = {"mean": x.mean(), "sd": x.std(ddof=1), "p50_normal": x.mean(), "p50_empirical": ranked[4],
                    "p90_normal": x.mean() - z90 * x.std(ddof=1), "p90_empirical": ranked[8]}
            for column, expected in want.items():
                assert float(r[f"{name}_{column}"]) == pytest.approx(expected, abs=1.5e-6), (r, column)


def test_the_statistics_are_those_of_the_program_s_years_csv(study):
    values = by_hand(study)
    rows = read_rows(os.path.join(study, "years.csv"))
    assert len(rows) == len(values)
    names = exceedance.column_names("grid_energy_kwh", exceedance.levels_of())
    for r in rows:
        ours = exceedance.statistics_of(values[(int(r["panels"]), int(r["banks"]))]["grid"], exceedance.levels_of())
        assert [f"{v:.6f}" for v in ours] == [r[n] for n in names]


def test_every_image_of_the_page_loads_in_headless_chromium(sized):
    from test_report import dump_dom  # the report tests' headless Chromium (needs SITESIM_EXAMPLES_DIR)
    out, limit, values, page = sized
    count = len(re.findall(r'<img src="([^"]+)\.png"', page))
    assert count == 1
    assert f'data-image-check="ok {count}"' in dump_dom(os.path.join(out, "index.html"))


def test_the_figure_shows_both_designs_in_every_year(sized):
    out, limit, values, page = sized
    assert 'src="years_spread.png"' in page
    assert os.path.getsize(os.path.join(out, "years_spread.png")) > 0
    groups = {g.get("id"): g for g in ET.parse(os.path.join(out, "years_spread.svg")).iter(f"{kSvg}g")}
    for gid in ("grid-typical", "grid-design", "npc-typical", "npc-design"):
        assert len(list(groups[gid].iter(f"{kSvg}use"))) == 10, gid
    # A cross for each year that has an optimum of its own.
    own = sum(any(v["grid"][j] <= limit for v in values.values()) for j in range(10))
    assert 0 < own < 10
    assert len(list(groups["npc-own"].iter(f"{kSvg}use"))) == own
    assert "limit-grid" in groups


def test_another_level_and_each_year_s_own_costs(study, tmp_path):
    values = by_hand(study)
    limit = limit_where_they_differ(values)
    run = build(study, "--grid-max", repr(limit), "--p-level", "80", out=str(tmp_path / "p80"))
    assert run.returncode == 0, run.stderr
    page = open(tmp_path / "p80" / "index.html", encoding="utf-8").read()
    rows = {row[0]: row[1:] for row in table_rows(page, "years_designs")}
    assert rows["configuration"][1] == words(select(values, limit, 0.8)[1])
    assert "npc_p80_normal" in read_rows(tmp_path / "p80" / "years_costs.csv")[0]
    # A year priced with costs of its own: a bank costs 500 more in y2019 only.
    copy = tmp_path / "study"
    shutil.copytree(study, copy, ignore=shutil.ignore_patterns("report"))
    record = copy / "years" / "y2019" / "sitesim-study.toml"
    text = record.read_text(encoding="utf-8")
    bank = tomllib.loads(text)["costs"]["capex_per_bank"]
    record.write_text(re.sub(r"(?m)^capex_per_bank = .*$", f"capex_per_bank = {bank + 500}", text), encoding="utf-8")
    run = build(str(copy))
    assert run.returncode == 0, run.stderr
    after = read_rows(copy / "report" / "years_costs.csv")
    for r in after:
        want = np.mean(values[(int(r["panels"]), int(r["banks"]))]["npc"]) + 500 * int(r["banks"]) / 10
        assert float(r["npc_mean"]) == pytest.approx(want, abs=1e-5)
    assert "each year is priced with its own" in (copy / "report" / "index.html").read_text(encoding="utf-8")


@pytest.mark.parametrize("options, message", [
    (["--grid-max", "7000", "--p-level", "95"],
     "--p-level 95: not defined for 10 weather years (needs 10 <= X <= 90)"),
    (["--grid-max", "7000", "--p-level", "5"], "--p-level 5: not defined for 10 weather years"),
    (["--p-level", "90"], "--p-level 90: give a limit (--grid-max, --renewable-min)"),
    (["--trace-optimum"], "--trace-optimum goes with the study of one weather year"),
])
def test_refused_with_status_2_before_anything_is_written(study, tmp_path, options, message):
    run = build(study, *options, out=str(tmp_path / "out"))
    assert run.returncode == 2
    assert message in run.stderr
    assert not (tmp_path / "out").exists()


def test_each_year_stays_a_study_of_its_own(study, tmp_path):
    year = os.path.join(study, "years", "y2014")
    run = build(year, "--p-level", "90", out=str(tmp_path / "refused"))
    assert run.returncode == 2 and "--p-level goes with one study over several weather years" in run.stderr
    run = build(year, "--grid-max", "7000", out=str(tmp_path / "year"))
    assert run.returncode == 0, run.stderr
    page = (tmp_path / "year" / "index.html").read_text(encoding="utf-8")
    assert 'data-table="sizing"' in page and "years_designs" not in page


def drop_year_rows(study, name):
    """DIR/summary.csv without the rows of weather year `name`."""
    path = os.path.join(study, "summary.csv")
    with open(path, encoding="utf-8") as f:
        lines = f.readlines()
    with open(path, "w", encoding="utf-8") as f:
        f.writelines(line for line in lines if not line.startswith(name + ","))


@pytest.mark.parametrize("gone", ["its summary.csv", "its folder and its rows of the study's summary.csv"])
def test_a_missing_year_is_named_and_the_rest_sized(study, tmp_path, gone):
    copy = tmp_path / "study"
    shutil.copytree(study, copy, ignore=shutil.ignore_patterns("report"))
    if gone == "its summary.csv":
        os.remove(copy / "years" / "y2015" / "summary.csv")
    else:  # only the study's record still names the year
        shutil.rmtree(copy / "years" / "y2015")
        drop_year_rows(copy, "y2015")
    run = build(str(copy), "--grid-max", "7000")
    assert run.returncode == 1
    assert "years/y2015/summary.csv is missing: weather year y2015 is left out" in run.stderr
    page = (copy / "report" / "index.html").read_text(encoding="utf-8")
    assert "years within the limits" in page and "of 9" in page


def test_three_years_define_no_p90_but_p50(tmp_path):
    names = ["y2010", "y2015", "y2019"]
    study = make_study(tmp_path, names)
    run = build(study, "--grid-max", "7000", out=str(tmp_path / "p90"))
    assert run.returncode == 0, run.stderr
    page = (tmp_path / "p90" / "index.html").read_text(encoding="utf-8")
    assert "needs at least 10 weather years; with 3, --p-level X takes X from 33.3333 to 66.6667" in page
    assert table_rows(page, "years_designs")[1][2] == "none"
    assert "npc_p90_normal" in read_rows(tmp_path / "p90" / "years_costs.csv")[0]
    assert {r["npc_p90_normal"] for r in read_rows(tmp_path / "p90" / "years_costs.csv")} == {""}
    refused = build(study, "--grid-max", "7000", "--p-level", "70", out=str(tmp_path / "p70"))
    assert refused.returncode == 2
    assert "--p-level 70: not defined for 3 weather years (needs 33.3333 <= X <= 66.6667)" in refused.stderr
    # P50: within the limit in at least 2 of the 3 years.
    run = build(study, "--grid-max", "6700", "--p-level", "50", out=str(tmp_path / "p50"))
    assert run.returncode == 0, run.stderr
    values = by_hand(study, names)
    page = (tmp_path / "p50" / "index.html").read_text(encoding="utf-8")
    rows = {row[0]: row[1:] for row in table_rows(page, "years_designs")}
    typical, design = select(values, 6700, 0.5)
    assert rows["configuration"] == [words(typical), words(design)]


def test_a_study_over_several_years_is_not_compared(study, tmp_path):
    other = os.path.join(study, "years", "y2011")
    run = subprocess.run([kReport, study, other, "--out", str(tmp_path / "out")], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 2
    assert "is a study over several weather years: report it alone, or compare its years" in run.stderr
    assert not (tmp_path / "out").exists()


def test_a_year_that_did_not_complete_is_left_out(study, tmp_path):
    copy = tmp_path / "study"
    shutil.copytree(study, copy, ignore=shutil.ignore_patterns("report"))
    record = copy / "years" / "y2012" / "sitesim-study.toml"
    record.write_text(re.sub(r'(?m)^outcome = .*$', 'outcome = "interrupted"', record.read_text(encoding="utf-8")),
                      encoding="utf-8")
    run = build(str(copy))
    assert run.returncode == 1
    assert 'the year did not complete (outcome = "interrupted"): weather year y2012 is left out' in run.stderr


def test_a_failed_write_of_years_costs_csv_is_named_and_fails(study, tmp_path):
    os.makedirs(tmp_path / "out" / "years_costs.csv")  # a folder where the file goes
    run = build(study, "--grid-max", "7000", out=str(tmp_path / "out"))
    assert run.returncode == 1
    assert f"{tmp_path / 'out' / 'years_costs.csv'} cannot be written" in run.stderr


def test_site_costs_are_over_every_year_s_own(study, tmp_path):
    (tmp_path / "costs.toml").write_text("[costs]\ncapex_per_bank = 2000.0\n", encoding="utf-8")
    run = build(study, "--site", str(tmp_path / "costs.toml"), out=str(tmp_path / "out"))
    assert run.returncode == 0, run.stderr
    values = by_hand(study)
    with open(os.path.join(study, "years", "y2010", "sitesim-study.toml"), "rb") as f:
        bank = tomllib.load(f)["costs"]["capex_per_bank"]
    for r in read_rows(tmp_path / "out" / "years_costs.csv"):
        configuration = (int(r["panels"]), int(r["banks"]))
        want = np.mean(values[configuration]["npc"]) + (2000.0 - bank) * configuration[1]
        assert float(r["npc_mean"]) == pytest.approx(want, abs=1e-5)
    page = (tmp_path / "out" / "index.html").read_text(encoding="utf-8")
    assert "per panel and 2000 per bank" in page


def test_a_years_csv_that_is_not_the_years_is_named(study, tmp_path):
    copy = tmp_path / "study"
    shutil.copytree(study, copy, ignore=shutil.ignore_patterns("report"))
    lines = (copy / "years.csv").read_text(encoding="utf-8").splitlines()
    fields = lines[2].split(",")
    fields[3] = f"{float(fields[3]) + 50:.6f}"  # grid_energy_kwh_mean of the second configuration
    lines[2] = ",".join(fields)
    (copy / "years.csv").write_text("\n".join(lines) + "\n", encoding="utf-8")
    run = build(str(copy))
    assert run.returncode == 1
    assert (f"years.csv is not the statistics of the years' summary.csv for 1 configuration "
            f"({fields[0]} × {fields[1]})") in run.stderr


def test_sitesim_report_builds_every_year_s_page_and_the_years_page(tmp_path):
    examples = os.path.join(kSource, "examples")
    for name in os.listdir(examples):
        path = os.path.join(examples, name)
        if os.path.isfile(path) and not name.endswith(".sh"):
            shutil.copy(path, tmp_path)
    make_years(tmp_path, ["y2010", "y2019"])
    run = subprocess.run([kSitesim, "--site", "s.toml", "-C", "study", "--report", "--no-wait", "--quiet",
                          "--banks", "1", "--panels", "1", "--evs", "0", "--wifi", "on", "--seed", "1"],
                         cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    for folder in ("study", "study/years/y2010", "study/years/y2019"):
        assert (tmp_path / folder / "report" / "index.html").exists(), folder
    assert (tmp_path / "study" / "report" / "years_costs.csv").exists()
