"""The Python module sitesim against the program: the same files byte for byte,
the same summary, the same messages; threads, Ctrl-C and sitesim-batch folders."""

import os
import re
import shutil
import signal
import subprocess
import threading
import time
import tomllib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pandas as pd
import pandas.testing as pdt
import pytest

import sitesim

SITESIM = os.environ["SITESIM_BINARY"]
EXAMPLES = Path(os.environ["SITESIM_EXAMPLES_DIR"])
BATCH = os.environ.get("SITESIM_BATCH")
ANSWERS = dict(panels=3, banks=4, evs=0, wifi=True, seed=11)
OPTIONS = ["--panels", "3", "--banks", "4", "--evs", "0", "--wifi", "on", "--seed", "11"]


@pytest.fixture
def inputs(tmp_path):
    """A folder with the example inputs."""
    for f in EXAMPLES.iterdir():
        if f.is_file() and f.suffix in (".txt", ".csv", ".dat"):
            shutil.copy(f, tmp_path / f.name)
    return tmp_path


def program(args, cwd=None):
    return subprocess.run([SITESIM, "--no-wait", "--quiet", *args], cwd=cwd,
                          capture_output=True, text=True, stdin=subprocess.DEVNULL)


def files_of(directory):
    """Every file of a study folder by name; the record without its start time."""
    out = {}
    for f in sorted(Path(directory).iterdir()):
        data = f.read_bytes()
        if f.name == "sitesim-study.toml":
            data = re.sub(rb"\nstarted = .*\n", b"\n", data)
        out[f.name] = data
    return out


kEvStudy = "[study]\nnum_EVs = 3\nmaxEnergy = 50.0\nsmartCharging = 0\nstart_charging_time = 20\n" \
    "end_charging_time = 8\nevs_current_charge_random = 1\n"


@pytest.mark.parametrize("traces, extra, study, jobs", [
    (False, ["--summary-only"], "", 1),
    (True, [], "", 1),
    (True, ["--jobs", "3"], kEvStudy, 3),  # EV bank runs on threads
])
def test_directory_holds_the_programs_files_byte_for_byte(inputs, traces, extra, study, jobs):
    site_file = inputs / "site.toml"
    site_file.write_text(study + "[site.battery]\nefficiency = 0.9\n")
    (inputs / "prog").mkdir()
    # With EVs in the site the EV count is its answer, not run()'s.
    options = OPTIONS if not study else OPTIONS[:4] + OPTIONS[6:]
    done = program(["--site", str(site_file), "-C", str(inputs / "prog"), *options, *extra])
    assert done.returncode == 0, done.stderr
    answers = {k: v for k, v in ANSWERS.items() if not study or k != "evs"}
    study_ = sitesim.run(sitesim.Site(site_file), directory=inputs / "mod", traces=traces,
                         jobs=jobs, **answers)
    assert files_of(inputs / "mod") == files_of(inputs / "prog")
    pdt.assert_frame_equal(study_.summary, pd.read_csv(inputs / "prog" / "summary.csv"))
    if traces:
        assert study_.trace["result_check_small"].shape == (17520, 11)
        assert list(study_.trace["my_result_check"].columns)[:3] == ["day", "hh", "pre_battcharge"]


@pytest.mark.parametrize("keys, args", [
    ({}, OPTIONS),
    (dict(battery__efficiency=0.8, sleep__enabled=False), OPTIONS),
    (dict(study__panels_from=2, study__bank_step=2, study__banks_from=0), OPTIONS),
    (dict(study__num_EVs=3, study__maxEnergy=50.0, study__smartCharging=0,
          study__start_charging_time=20, study__end_charging_time=8,
          study__evs_current_charge_random=1),
     ["--panels", "2", "--banks", "3", "--wifi", "off", "--seed", "7"]),
])
def test_summary_in_memory_equals_the_programs_summary_csv(inputs, tmp_path, keys, args):
    site = sitesim.Site(folder=inputs, **keys)
    site_file = tmp_path / "site.toml"
    site_file.write_text(site.to_toml())
    done = program(["--site", str(site_file), "--summary-only", *args], cwd=inputs)
    assert done.returncode == 0, done.stderr
    before = sorted(os.listdir(inputs))
    if "--evs" in args:
        study = sitesim.run(site, **ANSWERS)
    else:
        study = sitesim.run(site, panels=2, banks=3, wifi=False, seed=7)
    pdt.assert_frame_equal(study.summary, pd.read_csv(inputs / "summary.csv"), check_exact=True)
    assert sorted(os.listdir(inputs)) == before  # in memory: no file written, none removed
    assert study.record["record"]["outcome"] == "complete"
    assert study.record["study"]["seed"] == study.summary.seed.iloc[0]
    assert list(study.summary.columns) == sitesim.summary_columns()


def test_runs_on_four_threads_at_once_equal_one_by_one(inputs):
    sites = [sitesim.Site(folder=inputs, battery__efficiency=e) for e in (0.7, 0.8, 0.9, 1.0)]
    cases = [dict(site=s, panels=4, banks=6, evs=0, wifi=w, seed=3 + k, jobs=1 + k % 2)
             for k, (s, w) in enumerate(zip(sites, (True, False, True, False)))]
    alone = [sitesim.run(**c).summary for c in cases]
    for _ in range(3):
        with ThreadPoolExecutor(4) as pool:
            together = list(pool.map(lambda c: sitesim.run(**c).summary, cases))
        for a, b in zip(alone, together):
            pdt.assert_frame_equal(a, b, check_exact=True)


# A site file's text, and the key as run() or Site() names it.
kBadSites = [
    ("[site.battery]\nefficiency = 1.5\n", dict(battery__efficiency=1.5)),
    ("[site.battery]\nefficiency = \"high\"\n", dict(battery__efficiency="high")),
    ("[site.battery]\nefficency = 0.9\n", dict(battery__efficency=0.9)),
    ("[site.batery]\nefficiency = 0.9\n", dict(batery__efficiency=0.9)),
    ("[costs]\ndiscount_rate = 1.0\n", dict(costs__discount_rate=1.0)),
    ("[study]\nnum_PV_panels = 16777216\n", dict(study__num_PV_panels=16777216)),
    ("[site.micro_bs]\ntraffic_scale = [1.0, 2.0]\n", dict(micro_bs__traffic_scale=[1.0, 2.0])),
]


@pytest.mark.parametrize("text, keys", kBadSites)
def test_bad_keys_and_values_raise_the_programs_message(tmp_path, text, keys):
    site_file = tmp_path / "bad.toml"
    site_file.write_text(text)
    done = program(["--site", str(site_file), "--check"])
    assert done.returncode == 2
    message = done.stderr.strip()
    with pytest.raises(sitesim.SiteError) as from_file:
        sitesim.Site(site_file)
    assert str(from_file.value) == message
    # From keywords the text has no line: the key and the problem, as the program says them.
    with pytest.raises(sitesim.SiteError) as from_keys:
        sitesim.Site(**keys)
    assert str(from_keys.value) == re.sub(r"^sitesim: [^:]*:\d+: ", "sitesim: ", message)


def test_a_missing_answer_is_an_error_and_a_bad_key_form_too(inputs):
    with pytest.raises(sitesim.SiteError, match=r"study\.wifi_enabled: question 12 has no answer"):
        sitesim.run(sitesim.Site(folder=inputs), panels=1, banks=1, evs=0)
    with pytest.raises(sitesim.SiteError, match=r"study\.maxEnergy: question 4"):
        sitesim.run(sitesim.Site(folder=inputs), panels=1, banks=1, evs=2, wifi=False)
    too_many = program(["--banks", "2000000", "--panels", "1", "--evs", "0", "--wifi", "on"])
    assert too_many.returncode == 2
    with pytest.raises(sitesim.SiteError) as banks:
        sitesim.run(sitesim.Site(folder=inputs), panels=1, banks=2000000, evs=0, wifi=True)
    assert str(banks.value) == too_many.stderr.splitlines()[0]
    with pytest.raises(sitesim.SiteError, match="jobs takes a whole number from 0 to 1024"):
        sitesim.run(sitesim.Site(folder=inputs), panels=1, banks=1, evs=0, wifi=True, jobs=-1)
    with pytest.raises(sitesim.SiteError, match="not a key of the site file"):
        sitesim.Site(efficiency=0.9)


def test_to_toml_and_replace(inputs):
    site_file = inputs / "site.toml"
    text = "# my site\n[site.battery]\nefficiency = 0.9  # measured\n\n[costs]\ndiscount_rate = 0.05\n"
    site_file.write_text(text)
    site = sitesim.Site(site_file)
    assert site.to_toml() == text
    other = site.replace(battery__efficiency=0.8, costs={"lifetime_years": 15})
    assert site.to_toml() == text
    assert "efficiency = 0.8  # measured" in other.to_toml()
    assert "lifetime_years = 15" in other.to_toml()
    printed = program(["--print-site"])
    assert sitesim.default_site() == tomllib.loads(printed.stdout)
    values = other.to_dict()
    assert values["site"]["battery"]["efficiency"] == pytest.approx(0.8)
    assert values["costs"]["lifetime_years"] == 15 and values["costs"]["discount_rate"] == 0.05
    assert values["site"]["sleep"] == sitesim.default_site()["site"]["sleep"]
    nested = sitesim.Site({"site": {"battery": {"efficiency": 0.8}}, "costs": {"lifetime_years": 15}},
                          folder=inputs)
    again = sitesim.Site(folder=inputs, battery__efficiency=0.8, costs__lifetime_years=15)
    answers = dict(panels=2, banks=2, evs=0, wifi=False, seed=1)
    pdt.assert_frame_equal(sitesim.run(nested, **answers).summary,
                           sitesim.run(again, **answers).summary)


def test_sizing_is_the_reports_cost_model(inputs):
    study = sitesim.run(sitesim.Site(folder=inputs), panels=3, banks=4, evs=0, wifi=True, seed=1)
    table = study.sizing(grid_max=2000, costs={"capex_per_bank": 500.0})
    assert len(table) == 12
    feasible = table[table.feasible]
    assert list(feasible["rank"]) == list(range(1, len(feasible) + 1))
    assert feasible.npc.is_monotonic_increasing
    capex = table.panels * study.record["costs"]["capex_per_panel"] + table.banks * 500.0
    pdt.assert_series_equal(table.capex, capex, check_names=False)
    with pytest.raises(sitesim.SiteError, match=r"costs\.discount_rate"):
        study.sizing(costs={"discount_rate": 2.0})


def test_ctrl_c_stops_the_run_and_leaves_the_signals_as_they_were(inputs):
    """A long study in a folder: a second one there meanwhile finds it taken,
    and then SIGINT (Ctrl-C) stops the first at a step boundary."""
    handler = signal.getsignal(signal.SIGINT)
    site = sitesim.Site(folder=inputs)
    folder = inputs / "stopped"
    second = []

    def beside_then_interrupt():
        deadline = time.monotonic() + 60
        while not (folder / "summary.csv").exists() and time.monotonic() < deadline:
            time.sleep(0.01)  # the first study has its lock once its summary is open
        try:
            sitesim.run(site, panels=1, banks=1, evs=0, wifi=True, directory=folder)
        except sitesim.StudyError as e:
            second.append(str(e))
        os.kill(os.getpid(), signal.SIGINT)
    helper = threading.Thread(target=beside_then_interrupt)
    helper.start()
    with pytest.raises(KeyboardInterrupt):
        sitesim.run(site, panels=400, banks=400, evs=0, wifi=True, seed=1, directory=folder)
    helper.join()
    assert second == [f"sitesim: another study is running in {folder}"]
    assert signal.getsignal(signal.SIGINT) is handler
    record = (inputs / "stopped" / "sitesim-study.toml").read_text()
    assert 'outcome = "interrupted"' in record and "exit_status = 130" in record


def test_load_a_study_directory(inputs):
    done = program(["--panels", "1", "--banks", "2", "--evs", "0", "--wifi", "on", "--seed", "5"],
                   cwd=inputs)
    assert done.returncode == 0, done.stderr
    study = sitesim.load(inputs)
    pdt.assert_frame_equal(study.summary, pd.read_csv(inputs / "summary.csv"))
    assert study.record["record"]["outcome"] == "complete"
    assert len(study.trace["result_check"]) == 17520 and len(study.trace["energyprice"]) == 17520


@pytest.mark.skipif(not BATCH or not shutil.which("snakemake"), reason="needs sitesim-batch")
def test_load_a_batch_directory(inputs, tmp_path):
    base = inputs / "base.toml"
    base.write_text("[study]\nnum_batt_banks = 2\nnum_PV_panels = 2\nnum_EVs = 0\n"
                    "wifi_enabled = true\nseed = 3\n")
    table = tmp_path / "cases.csv"
    table.write_text("name,site.battery.efficiency,seeds\nplain,,\neff80,0.80,1-2\n")
    done = subprocess.run([BATCH, str(table), "--site", str(base), "--out", str(tmp_path / "b"),
                           "--cores", "2"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    batch = sitesim.load(tmp_path / "b")
    pdt.assert_frame_equal(batch.cases, pd.read_csv(tmp_path / "b" / "cases.csv"))
    assert set(batch.cases.case) == {"plain", "eff80"} and len(batch.cases) == 3 * 4
    assert len(batch.replicates) == 4 and (batch.replicates.replicates == 2).all()
    one = sitesim.load(tmp_path / "b" / "cases" / "plain")
    assert len(one.summary) == 4 and one.record["study"]["seed"] == 3


def test_the_readme_lines_run(monkeypatch):
    readme = (EXAMPLES.parent / "README.md").read_text()
    code = re.search(r"## From Python.*?```python\n(.*?)```", readme, re.S).group(1)
    monkeypatch.chdir(EXAMPLES.parent)
    variables = {}
    exec(code, variables)
    answer = variables["study"].sizing(grid_max=2000)
    assert answer["rank"].iloc[0] == 1 and answer.grid_energy_kwh.iloc[0] <= 2000


def test_a_failed_study_says_why_in_its_error(inputs, tmp_path):
    (inputs / "pv_watts_file.csv").unlink()
    with pytest.raises(sitesim.StudyError) as failed:
        sitesim.run(sitesim.Site(folder=inputs), panels=1, banks=1, evs=0, wifi=True, seed=1)
    assert failed.value.status == 1
    assert "pv_watts_file.csv: cannot be opened" in str(failed.value)


def test_traces_of_a_folder_run_twice_are_the_last_runs(inputs):
    site = sitesim.Site(folder=inputs, study__num_EVs=2, study__maxEnergy=50.0,
                        study__smartCharging=0, study__start_charging_time=20,
                        study__end_charging_time=8, study__evs_current_charge_random=1)
    answers = dict(panels=1, banks=2, wifi=True, seed=4, traces=True, directory=inputs / "twice")
    first = sitesim.run(site, **answers)
    again = sitesim.run(site, **answers)
    for name in ("elconsumption_management", "energyprice"):
        assert len(again.trace[name]) == 17520
        pdt.assert_frame_equal(again.trace[name], first.trace[name])
    assert set(first.trace["evs_energy_consumption"].run) == {0, 1}


kEpw = "pvgis-tmy-45.000-8.000.epw"


def weather_site(inputs, names):
    """The EPW sample and made years (its irradiance scaled by k) in `inputs`,
    and a site file naming them: names maps NAME to k (1.0: the sample)."""
    lines = (Path(os.environ["SITESIM_WEATHER_SAMPLES_DIR"]) / kEpw).read_text().splitlines()
    for name, k in names.items():
        rows = []
        for n, line in enumerate(lines):
            f = line.split(",")
            if n >= 8 and k != 1.0:
                f[13:16] = [repr(float(v) * k) for v in f[13:16]]
            rows.append(",".join(f))
        (inputs / f"{name}.epw").write_text("\n".join(rows) + "\n")
    files = [f"{name}.epw" for name in names]
    weather = f'"{files[0]}"' if len(files) == 1 else "[" + ", ".join(f'"{f}"' for f in files) + "]"
    site_file = inputs / "site.toml"
    site_file.write_text(f"[pv]\nweather = {weather}\n")
    return site_file


def test_a_weather_file_makes_the_programs_pv_file_in_memory_and_in_a_folder(inputs):
    site_file = weather_site(inputs, {"sample": 1.0})
    done = program(["--site", str(site_file), "-C", str(inputs / "prog"), *OPTIONS,
                    "--summary-only"])
    assert done.returncode == 0, done.stderr
    site = sitesim.Site(site_file)
    in_folder = sitesim.run(site, directory=inputs / "mod", **ANSWERS)
    assert files_of(inputs / "mod") == files_of(inputs / "prog")
    assert "sample.pv.csv" in files_of(inputs / "mod")
    in_memory = sitesim.run(site, **ANSWERS)
    expected = pd.read_csv(inputs / "prog" / "summary.csv")
    pdt.assert_frame_equal(in_memory.summary, expected)
    pdt.assert_frame_equal(in_folder.summary, expected)
    recorded = tomllib.loads((inputs / "prog" / "sitesim-study.toml").read_text())["record"]
    assert in_memory.record["inputs"]["pv_hourly"] == "sample.pv.csv"
    assert in_memory.record["record"]["input_sha256"] == recorded["input_sha256"]
    bad = inputs / "bad.epw"
    bad.write_text("not a weather file\n")
    with pytest.raises(sitesim.StudyError, match="bad.epw") as raised:
        sitesim.run(site.replace(pv__weather="bad.epw"), **ANSWERS)
    assert raised.value.status == 2


def test_weather_years_equal_the_programs_files(inputs):
    site_file = weather_site(inputs, {"y1": 0.9, "y2": 1.0, "y3": 1.1})
    done = program(["--site", str(site_file), "-C", str(inputs / "prog"), *OPTIONS,
                    "--summary-only", "--jobs", "2", "--p-level", "60"])
    assert done.returncode == 0, done.stderr
    prog = inputs / "prog"
    site = sitesim.Site(site_file)
    in_memory = sitesim.run(site, jobs=2, p_level=60, **ANSWERS)
    in_folder = sitesim.run(site, directory=inputs / "mod", p_level=60, **ANSWERS)
    mod = inputs / "mod"
    for study in (in_memory, in_folder, sitesim.load(mod)):
        pdt.assert_frame_equal(study.summary, pd.read_csv(prog / "summary.csv"))
        pdt.assert_frame_equal(study.years, pd.read_csv(prog / "years.csv"))
        assert list(study.summary.columns[:2]) == ["weather", "case"]
        assert [y["name"] for y in study.record["record"]["years"]] == ["y1", "y2", "y3"]
    assert in_memory.years["grid_energy_kwh_p60_normal"].notna().all()
    for name in ("summary.csv", "years.csv"):
        assert (mod / name).read_bytes() == (prog / name).read_bytes()
    for year in ("y1", "y2", "y3"):  # console.txt: the program's console, which a module has not
        program_files = files_of(prog / "years" / year)
        del program_files["console.txt"]
        assert files_of(mod / "years" / year) == program_files

    def without_run(path):  # the start, the command line and the years' records' checksums
        text = path.read_text()
        return re.sub(r"\n(started|command_line|record_sha256) = .*", "", text)
    assert without_run(mod / "sitesim-study.toml") == without_run(prog / "sitesim-study.toml")
    assert sitesim.load(mod).record == in_folder.record
    with pytest.raises(sitesim.SiteError, match="--p-level 95: not defined for 3 weather years"):
        sitesim.run(site, p_level=95, **ANSWERS)
    # Each year sized on its own: its rows together, ranked among themselves
    # as the year's own folder is.
    table = in_memory.sizing(grid_max=3000)
    assert list(dict.fromkeys(table.weather)) == ["y1", "y2", "y3"]
    for year in ("y1", "y2", "y3"):
        own = sitesim.load(mod / "years" / year).sizing(grid_max=3000)
        rows = table[table.weather == year].drop(columns="weather").reset_index(drop=True)
        pdt.assert_frame_equal(rows, own)


def test_ctrl_c_stops_every_weather_year_running_side_by_side(inputs):
    """Two long years side by side: SIGINT once both have started stops both
    at a step boundary, each year's record saying so, and no study outputs."""
    site_file = weather_site(inputs, {"y1": 0.9, "y2": 1.1})
    folder = inputs / "stopped"

    def interrupt_once_both_run():
        deadline = time.monotonic() + 60
        years = [folder / "years" / name / "summary.csv" for name in ("y1", "y2")]
        while not all(y.exists() for y in years) and time.monotonic() < deadline:
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)
    helper = threading.Thread(target=interrupt_once_both_run)
    helper.start()
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        sitesim.run(sitesim.Site(site_file), panels=400, banks=400, evs=0, wifi=True, seed=1,
                    jobs=2, directory=folder)
    helper.join()
    assert time.monotonic() - started < 60
    for name in ("y1", "y2"):
        record = (folder / "years" / name / "sitesim-study.toml").read_text()
        assert 'outcome = "interrupted"' in record, name
    assert not (folder / "years.csv").exists() and not (folder / "sitesim-study.toml").exists()
