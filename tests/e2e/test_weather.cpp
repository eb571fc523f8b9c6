// End-to-end: studies whose PV comes from a weather file. The PV file the
// study writes and reads is the one --print-pv prints; a bad weather file
// ends the program with status 2 before anything is written; kwp_per_panel
// scales a PV file of [inputs].
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "site/study_record.h"
#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

const std::string kEpw = "pvgis-tmy-45.000-8.000.epw";
const std::string kScripted = " --banks 2 --panels 2 --evs 0 --wifi on --seed 1 --quiet";

// A site folder with the example inputs, the EPW sample and s.toml.
void make_site(const fs::path& dir, const std::string& pv_section) {
  copy_examples(dir);
  fs::copy_file(fs::path(SITESIM_WEATHER_SAMPLES_DIR) / kEpw, dir / kEpw);
  write_text(dir / "s.toml", "[pv]\n" + pv_section);
}

TEST(WeatherStudy, EpwStudyReadsThePvFileItWritesAndPrintPvPrintsIt) {
  const TempDir dir("weather-study");
  make_site(dir, "weather = \"" + kEpw + "\"\n");
  const RunOutput printed = run_sitesim(dir, std::nullopt, "--site s.toml --print-pv");
  ASSERT_EQ(printed.status, 0) << printed.err;
  fs::create_directory(dir / "study");
  fs::create_directory(dir / "again");
  const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml -C study" + kScripted);
  ASSERT_EQ(out.status, 0) << out.err;
  const fs::path pv_file = dir / "study" / "pvgis-tmy-45.000-8.000.pv.csv";
  EXPECT_EQ(read_text(pv_file), printed.out);

  // The examples' layout: 18 preamble lines, the header, 8760 rows of 11
  // quoted fields, the AC power with three decimals.
  const std::vector<std::string> lines = read_lines(pv_file);
  ASSERT_EQ(lines.size(), 18u + 1u + 8760u);
  EXPECT_EQ(lines[8], "\"DC System Size (kW):\",\"1\"");
  EXPECT_NE(lines[2].find("e0c70bc1dc2dee57ccc52a0fea6be5f9ab022368e9d5dbc1f992ecb0c69cf67a"),
            std::string::npos);
  EXPECT_EQ(lines[17], "\"Annual AC System Output (kWh)\",\"1330.136\"");
  for (std::size_t i = 19; i < lines.size(); ++i) {
    const auto fields = split(lines[i], ',');
    ASSERT_EQ(fields.size(), 11u) << lines[i];
    ASSERT_EQ(fields[10].size() - fields[10].find('.'), 5u) << lines[i];  // .ddd"
  }
  // The study read that series: one panel's production is the file's year.
  const Table summary(dir / "study" / "summary.csv");
  EXPECT_NEAR(summary.number(0, "pv_production_kwh"), 1330.136, 0.001);
  EXPECT_EQ(summary.number(0, "pv_peak_kwp"), 1.0);
  // The record names the PV file and the weather file, with their checksums,
  // and runs the same study again.
  const std::string record = read_text(dir / "study" / "sitesim-study.toml");
  EXPECT_NE(record.find("pv_hourly = \"pvgis-tmy-45.000-8.000.pv.csv\""), std::string::npos);
  EXPECT_NE(record.find("weather = \"../" + kEpw + "\""), std::string::npos);
  EXPECT_NE(record.find("\nweather = \"e0c70bc1dc2dee57"), std::string::npos);
  const RunOutput again = run_sitesim(
      dir, std::nullopt, "--site study/sitesim-study.toml -C again --seed 1 --quiet");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(differing_files(dir / "study", dir / "again"), std::vector<std::string>{});
}

TEST(WeatherStudy, BadWeatherEndsWithStatusTwoBeforeAnythingIsWritten) {
  const TempDir dir("weather-bad");
  make_site(dir, "weather = \"broken.epw\"\n");
  std::vector<std::string> lines = read_lines(dir / kEpw);
  lines.erase(lines.begin() + 4000);
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  write_text(dir / "broken.epw", text);
  fs::create_directory(dir / "study");
  const RunOutput out = run_sitesim(dir, std::nullopt, "--site s.toml -C study" + kScripted);
  EXPECT_EQ(out.status, 2);
  EXPECT_NE(out.err.find("broken.epw:4001: gap: no row for 06/16 08:00"), std::string::npos)
      << out.err;
  EXPECT_TRUE(fs::is_empty(dir / "study"));
  // --check reads the weather file as a study would.
  const RunOutput checked = run_sitesim(dir, std::nullopt, "--site s.toml --check");
  EXPECT_EQ(checked.status, 1);
  EXPECT_NE(checked.out.find("sitesim: broken.epw:4001: gap: no row for 06/16 08:00"),
            std::string::npos)
      << checked.out;
  write_text(dir / "s.toml", "[pv]\nweather = \"missing.epw\"\n");
  const RunOutput missing = run_sitesim(dir, std::nullopt, "--site s.toml --print-pv");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read weather file missing.epw"), std::string::npos);
}

// The example PV file is a 10 kW system: kwp_per_panel = 2.5 makes each
// panel a quarter of it; the file's own size changes nothing.
TEST(WeatherStudy, KwpPerPanelScalesThePvFileOfInputs) {
  const TempDir dir("weather-kwp");
  make_site(dir, "");
  const auto production = [&](const std::string& pv, const char* study) {
    write_text(dir / "s.toml", "[pv]\n" + pv);
    fs::create_directory(dir / study);
    const RunOutput out =
        run_sitesim(dir, std::nullopt, std::string("--site s.toml -C ") + study + kScripted);
    EXPECT_EQ(out.status, 0) << out.err;
    return Table(dir / study / "summary.csv").number(0, "pv_production_kwh");
  };
  const double whole = production("", "a");
  EXPECT_DOUBLE_EQ(production("kwp_per_panel = 10.0\n", "b"), whole);
  EXPECT_NEAR(production("kwp_per_panel = 2.5\n", "c"), whole / 4.0, 1e-6);
  EXPECT_EQ(differing_files(dir / "a", dir / "b"), std::vector<std::string>{"sitesim-study.toml"});
  // A PV file without a DC size cannot be scaled: refused before anything is written.
  std::vector<std::string> lines = read_lines(dir / "pv_watts_file.csv");
  lines[6] = "\"Array Type:\",\"Fixed (open rack)\"";
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  write_text(dir / "pv_watts_file.csv", text);
  write_text(dir / "s.toml", "[pv]\nkwp_per_panel = 2.5\n");
  fs::create_directory(dir / "d");
  const RunOutput refused = run_sitesim(dir, std::nullopt, "--site s.toml -C d" + kScripted);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("pv_watts_file.csv: [pv] kwp_per_panel needs the file's \"DC System "
                             "Size (kW)\" line"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_empty(dir / "d"));
}

// `count` made years: the sample's irradiance scaled by 0.85, 0.85 + 1/30, ...
// (1.15 the tenth).
std::vector<std::string> make_years(const fs::path& dir, int count = 10) {
  const std::vector<std::string> lines = read_lines(dir / kEpw);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    const double k = 0.85 + i / 30.0;
    std::string text;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      std::vector<std::string> f = split(lines[n], ',');
      if (n >= 8)
        for (std::size_t c : {13u, 14u, 15u}) f[c] = std::to_string(std::stod(f[c]) * k);
      for (std::size_t c = 0; c < f.size(); ++c) {
        if (c > 0) text += ',';
        text += f[c];
      }
      text += "\n";
    }
    names.push_back(std::to_string(2010 + i).insert(0, 1, 'y'));
    write_text(dir / (names.back() + ".epw"), text);
  }
  return names;
}

// The TOML list of the years' weather files.
std::string weather_list(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& n : names) {
    list += list.empty() ? "\"" : ", \"";
    list += n;
    list += ".epw\"";
  }
  return "[" + list + "]";
}

// Exceedance levels by hand: the years from highest to lowest, P50 the 5th,
// P90 the 9th of 10; normal: mean - z sigma with z(0.5) = 0, z(0.9) = 1.28155.
struct ByHand {
  double mean, sd, p50_normal, p50_empirical, p90_normal, p90_empirical;
};
ByHand by_hand(std::vector<double> v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  const double mean = sum / 10.0;
  double squares = 0.0;
  for (double x : v) squares += (x - mean) * (x - mean);
  const double sd = std::sqrt(squares / 9.0);
  std::sort(v.begin(), v.end(), std::greater<>());
  return {mean, sd, mean, v[4], mean - 1.2815515655446004 * sd, v[8]};
}

TEST(WeatherYears, TenYearsByHandAndNoP95) {
  const TempDir dir("weather-years");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir);
  write_text(dir / "s.toml", "[pv]\nweather = " + weather_list(names) + "\n");
  fs::create_directory(dir / "study");
  const RunOutput refused =
      run_sitesim(dir, std::nullopt, "--site s.toml -C study --p-level 95" + kScripted);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("--p-level 95: not defined for 10 weather years (needs 10 <= X <= 90)"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_empty(dir / "study"));

  const RunOutput out =
      run_sitesim(dir, std::nullopt, "--site s.toml -C study --jobs 0 --summary-only" + kScripted);
  ASSERT_EQ(out.status, 0) << out.err;
  // summary.csv: every year's rows, the weather first.
  const std::vector<std::string> merged = read_lines(dir / "study" / "summary.csv");
  ASSERT_EQ(merged.size(), 1u + 10u * 4u);
  EXPECT_EQ(merged[0].rfind("weather,case,panels,banks,", 0), 0u);
  std::map<std::pair<int, int>, std::array<std::vector<double>, 2>> values;
  for (const std::string& name : names) {
    const Table year(dir / "study" / "years" / name / "summary.csv");
    ASSERT_EQ(year.rows(), 4u) << name;
    for (std::size_t r = 0; r < year.rows(); ++r) {
      auto& v = values[{static_cast<int>(year.number(r, "panels")),
                        static_cast<int>(year.number(r, "banks"))}];
      v[0].push_back(year.number(r, "grid_energy_kwh"));
      v[1].push_back(year.number(r, "renewable_fraction"));
    }
  }
  for (std::size_t i = 1; i < merged.size(); ++i)
    EXPECT_EQ(merged[i].substr(0, 6), names[(i - 1) / 4] + ",") << merged[i];
  const Table years(dir / "study" / "years.csv");
  ASSERT_EQ(years.rows(), 4u);
  for (std::size_t r = 0; r < years.rows(); ++r) {
    const auto& v = values.at({static_cast<int>(years.number(r, "panels")),
                               static_cast<int>(years.number(r, "banks"))});
    EXPECT_EQ(years.number(r, "years"), 10.0);
    for (std::size_t q = 0; q < 2; ++q) {
      const std::string name = q == 0 ? "grid_energy_kwh" : "renewable_fraction";
      const ByHand want = by_hand(v[q]);
      const double got[] = {years.number(r, name + "_mean"), years.number(r, name + "_sd"),
                            years.number(r, name + "_p50_normal"),
                            years.number(r, name + "_p50_empirical"),
                            years.number(r, name + "_p90_normal"),
                            years.number(r, name + "_p90_empirical")};
      const double expected[] = {want.mean,          want.sd,         want.p50_normal,
                                 want.p50_empirical, want.p90_normal, want.p90_empirical};
      for (std::size_t k = 0; k < 6; ++k)
        EXPECT_NEAR(got[k], expected[k], 2e-6) << name << " " << k << " row " << r;
    }
  }
  // The years differ: the brighter the year, the less grid energy.
  EXPECT_GT(values.begin()->second[0].front(), values.begin()->second[0].back());
}

// A study over several years that one file spoils ends with status 2
// before anything is written, naming that file, the years checked side by
// side but reported as one after the other would: the first problem only.
TEST(WeatherYears, AFaultyYearStopsTheStudyBeforeAnythingIsWritten) {
  const TempDir dir("weather-years-faulty");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir, 2);
  fs::create_directory(dir / "other");
  fs::copy_file(dir / "y2010.epw", dir / "other" / "y2010.epw");
  write_text(dir / "short.epw", read_text(dir / "y2010.epw").substr(0, 4000));
  write_text(dir / "worse.epw", "not a weather file\n");
  const struct {
    std::string weather, message;
  } cases[] = {
      {R"(["y2010.epw", "other/y2010.epw"])",
       "sitesim: [pv] weather: two files named y2010: each year needs its own\n"},
      {R"(["y2010.epw", "short.epw", "worse.epw"])", "short.epw"},
      {R"(["worse.epw", "short.epw"])", "worse.epw"},
  };
  for (const auto& c : cases) {
    write_text(dir / "s.toml", "[pv]\nweather = " + c.weather + "\n");
    fs::remove_all(dir / "study");
    fs::create_directory(dir / "study");
    const RunOutput out =
        run_sitesim(dir, std::nullopt, "--site s.toml -C study --jobs 0 --summary-only" + kScripted);
    EXPECT_EQ(out.status, 2) << c.weather;
    EXPECT_NE(out.err.find(c.message), std::string::npos) << c.weather << ": " << out.err;
    // Only the first problem: the file after it is not reported.
    if (c.message != "worse.epw") {
      EXPECT_EQ(out.err.find("worse.epw"), std::string::npos) << out.err;
    }
    EXPECT_TRUE(fs::is_empty(dir / "study")) << c.weather;
  }
  EXPECT_EQ(names.size(), 2u);
}

// Weather file `name` with field `field` of line `line` (from 1) set to `value`.
void set_weather_field(const fs::path& dir, const std::string& name, std::size_t line,
                       std::size_t field, const std::string& value) {
  std::vector<std::string> lines = read_lines(dir / name);
  std::vector<std::string> f = split(lines.at(line - 1), ',');
  f.at(field) = value;
  std::string text;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    if (n == line - 1) {
      for (std::size_t c = 0; c < f.size(); ++c) text += (c > 0 ? "," : "") + f[c];
    } else {
      text += lines[n];
    }
    text += "\n";
  }
  write_text(dir / name, text);
}

// Ten years, the 3rd with a warning, the 7th and 9th unusable: with every
// year started at once to check its own file (--jobs 10) as with the files
// checked one after the other (--jobs 1), status 2, nothing written, and the
// same messages: the 3rd's warning, then the 7th's fault, not the 9th's.
TEST(WeatherYears, ASeventhBadFileStopsTheYearsStartedAtOnceBeforeAnythingIsWritten) {
  const TempDir dir("weather-years-seventh");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir);
  set_weather_field(dir, names[2] + ".epw", 20, 13, "1600");
  set_weather_field(dir, names[6] + ".epw", 30, 14, "dark");
  set_weather_field(dir, names[8] + ".epw", 40, 14, "darker");
  write_text(dir / "s.toml", "[pv]\nweather = " + weather_list(names) + "\n");
  std::string first_err;
  for (const char* jobs : {"10", "1"}) {
    fs::remove_all(dir / "study");
    fs::create_directory(dir / "study");
    const RunOutput out = run_sitesim(
        dir, std::nullopt, "--site s.toml -C study --summary-only --jobs " + std::string(jobs) +
                               kScripted);
    EXPECT_EQ(out.status, 2) << jobs;
    EXPECT_TRUE(fs::is_empty(dir / "study")) << jobs;
    EXPECT_EQ(out.out, "") << jobs;
    const std::size_t warning = out.err.find("sitesim: warning: " + names[2] + ".epw:20: ");
    const std::size_t fault = out.err.find(names[6] + ".epw:30");
    EXPECT_NE(warning, std::string::npos) << jobs << ": " << out.err;
    EXPECT_NE(fault, std::string::npos) << jobs << ": " << out.err;
    EXPECT_LT(warning, fault) << out.err;
    EXPECT_EQ(out.err.find(names[8]), std::string::npos) << jobs << ": " << out.err;
    if (first_err.empty()) first_err = out.err;
    EXPECT_EQ(out.err, first_err) << jobs;
  }
}

// Years started at once wait for the go: a study directory that another
// study holds ends the study with status 1 before any year writes a file.
TEST(WeatherYears, ALockedDirectoryEndsTheYearsStartedAtOnceBeforeTheyWrite) {
  const TempDir dir("weather-years-locked");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir, 3);
  write_text(dir / "s.toml", "[pv]\nweather = " + weather_list(names) + "\n");
  fs::create_directory(dir / "study");
  // flock(1) holds the directory's lock while the study runs.
  const RunOutput out = run_script(
      dir, std::nullopt,
      "flock study \"$SITESIM\" --site s.toml -C study --summary-only --jobs 3" + kScripted +
          "; echo $? > .status\n");
  EXPECT_EQ(std::stoi(read_text(dir / ".status")), 1) << out.err;
  EXPECT_NE(out.err.find("sitesim: another study is running in "), std::string::npos) << out.err;
  EXPECT_TRUE(fs::is_empty(dir / "study"));
}

// The [[record.years]] blocks of a record: each key = value line by key.
std::vector<std::map<std::string, std::string>> recorded_years(const fs::path& record) {
  std::vector<std::map<std::string, std::string>> years;
  bool in_year = false;
  for (const std::string& line : read_lines(record)) {
    if (line.starts_with("[")) {
      in_year = line == "[[record.years]]";
      if (in_year) years.emplace_back();
    } else if (in_year && line.find(" = ") != std::string::npos) {
      years.back()[line.substr(0, line.find(" = "))] = line.substr(line.find(" = ") + 3);
    }
  }
  return years;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// The lines of a record's [study] section.
std::vector<std::string> study_section(const fs::path& record) {
  std::vector<std::string> lines;
  bool in_study = false;
  for (const std::string& line : read_lines(record)) {
    if (line.starts_with("[")) in_study = line == "[study]";
    else if (in_study && !line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(WeatherYears, TheStudysRecordNamesEveryYearAndRunsTheStudyAgain) {
  const TempDir dir("weather-years-record");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir, 3);
  write_text(dir / "s.toml", "[pv]\nweather = " + weather_list(names) + "\n");
  const RunOutput out = run_sitesim(
      dir, std::nullopt, "--site s.toml -C study --jobs 2 --summary-only --p-level 60" + kScripted);
  ASSERT_EQ(out.status, 0) << out.err;
  const fs::path study = dir / "study";
  const fs::path record = study / "sitesim-study.toml";
  EXPECT_EQ(record_value(record, "record", "outcome"), "\"complete\"");
  EXPECT_EQ(record_value(record, "record", "runs_done"), "12");
  EXPECT_EQ(record_value(record, "record", "runs_planned"), "12");
  EXPECT_EQ(record_value(record, "record", "p_levels"), "[50.0, 90.0, 60.0]");
  EXPECT_NE(record_value(record, "record", "command_line").find(R"("--p-level", "60")"),
            std::string::npos);
  EXPECT_EQ(record_value(record, "pv", "weather"),
            R"(["../y2010.epw", "../y2011.epw", "../y2012.epw"])");
  for (const char* file : {"summary.csv", "years.csv"})
    EXPECT_EQ(record_value(record, "record.outputs", quoted(file)),
              quoted(sha256_of_file((study / file).string())))
        << file;
  const auto years = recorded_years(record);
  ASSERT_EQ(years.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::map<std::string, std::string> want = {
        {"name", quoted(names[i])},
        {"weather", quoted("../" + names[i] + ".epw")},
        {"weather_sha256", quoted(sha256_of_file((dir / (names[i] + ".epw")).string()))},
        {"folder", quoted("years/" + names[i])},
        {"record_sha256",
         quoted(sha256_of_file((study / "years" / names[i] / "sitesim-study.toml").string()))}};
    EXPECT_EQ(years[i], want) << names[i];
  }
  // The study's answers and seed are those each year used.
  EXPECT_EQ(study_section(record),
            study_section(study / "years" / names[0] / "sitesim-study.toml"));
  // Given to --site, the record runs the same study again, without a
  // warning: each year's PV file is its own, not the site's.
  const RunOutput again =
      run_sitesim(dir, std::nullopt, "--site study/sitesim-study.toml -C again --quiet --summary-only");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(differing_files(study, dir / "again"),
            std::vector<std::string>{"sitesim-study.toml"});
  for (const std::string& name : names)
    EXPECT_EQ(differing_files(study / "years" / name, dir / "again" / "years" / name),
              std::vector<std::string>{})
        << name;
}

// With EVs every answer is asked, two of them numbers: the study's record
// holds them as its years' records do, and the seed it drew for them all.
TEST(WeatherYears, TheStudysRecordHoldsTheAnswersAndSeedOfItsYears) {
  const TempDir dir("weather-years-answers");
  make_site(dir, "");
  const std::vector<std::string> names = make_years(dir, 2);
  write_text(dir / "s.toml",
             "[study]\nnum_EVs = 2\nmaxEnergy = 42.5\nsmartCharging = 1\n"
             "smartCharging_maxEnergy = 7.25\nsmartCharging_daysInWeekCharging = 3\n"
             "smartCharging_disconnectInLowEnergy = 1\nstart_charging_time = 20\n"
             "end_charging_time = 7\nevs_current_charge_random = 0\n[pv]\nweather = " +
                 weather_list(names) + "\n");
  const RunOutput out = run_sitesim(dir, std::nullopt,
                                    "--site s.toml -C study --jobs 0 --summary-only --banks 1 "
                                    "--panels 1 --wifi off --quiet");
  ASSERT_EQ(out.status, 0) << out.err;
  const fs::path study = dir / "study";
  const std::vector<std::string> answers = study_section(study / "sitesim-study.toml");
  EXPECT_NE(std::find(answers.begin(), answers.end(), "maxEnergy = 42.5"), answers.end());
  for (const std::string& name : names)
    EXPECT_EQ(answers, study_section(study / "years" / name / "sitesim-study.toml")) << name;
}

}  // namespace
}  // namespace sitesim::testing
