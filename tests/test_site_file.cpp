// The site file: every class of bad file with its message, the exact
// conversion of float32 and float64 keys, the answers it gives, and the
// values the model derives from its parts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "site/site_file.h"
#include "support/study.h"
#include "support/temp_dir.h"

namespace sitesim::testing {
namespace {

// Reads `text` as the site file site.toml of a fresh folder.
struct Read {
  // Empty when the read failed, so each test checks it before looking inside.
  std::optional<SiteFile> site;
  // Filled by read_site_file through a reference; compared in the tests of bad files, and printed
  // when a file that should read does not.
  std::string error;
};
// The text is written to a folder of its own and read by its bare name from inside that folder, so
// messages start with "site.toml" and hold no temporary path that would change from run to run.
Read read_text_as_site(const std::string& text) {
  const TempDir dir("site-file");
  write_text(dir / "site.toml", text);
  // Declared after dir, so it is destroyed first, while dir still exists.
  const ScopedCwd cwd(dir);
  Read r;
  r.site = read_site_file("site.toml", r.error);
  return r;
}

// One row of the table below: a complete site file and the one error it must give.
struct BadFile {
  const char* text;
  const char* message;  // the whole message after "sitesim: "
};
// Messages quote the value as the file spells it (2400.0, not 2400) and then the type and range
// allowed, so changing a limit in the reader means changing its row here. Several values sit right
// at an edge: 16777216 is one past the largest panel count, and a discount rate of 1.0 is the
// excluded end. The summer row sets only the first day: 300 clashes with the built-in last day
// 273, and as the fault lies between two keys the message has no line number.
constexpr BadFile kBadFiles[] = {
    {"[site.batery]\nefficiency = 0.8\n", "site.toml:1: unknown section [site.batery]"},
    {"[sites]\n", "site.toml:1: unknown section [sites]"},
    {"[site.sleep]\nthreshold = 0.3\n", "site.toml:2: site.sleep.threshold: unknown key"},
    {"[site.battery]\nbank_capacity_wh = 2400.0\n",
     "site.toml:2: site.battery.bank_capacity_wh: 2400.0 is a float (expected integer, "
     "1 <= value <= 1000000)"},
    {"[site.battery]\nbank_capacity_wh = 0\n",
     "site.toml:2: site.battery.bank_capacity_wh: 0 is out of range (expected integer, "
     "1 <= value <= 1000000)"},
    {"\n\n[site.battery]\nefficiency = 0\n",
     "site.toml:4: site.battery.efficiency: 0 is out of range (expected float64, 0 < value <= 1)"},
    {"[site.battery]\nefficiency = \"high\"\n",
     "site.toml:2: site.battery.efficiency: \"high\" is a string (expected float64, "
     "0 < value <= 1)"},
    {"[site.wifi]\nbudget = nan\n",
     "site.toml:2: site.wifi.budget: nan is out of range (expected float64, "
     "0 <= value <= 1000)"},
    {"[site.battery]\nstep_limit_c_rate = inf\n",
     "site.toml:2: site.battery.step_limit_c_rate: inf is out of range (expected float32, "
     "0 <= value <= 100)"},
    {"[site.households]\naccept_prob = [0.6, 0.0, 0.9]\n",
     "site.toml:2: site.households.accept_prob: needs exactly 5 values (expected array of 5 "
     "float32s, 0 <= value <= 1)"},
    {"[site.households]\nreduction_slots = [4, 0, 2, 6, -1]\n",
     "site.toml:2: site.households.reduction_slots: -1 is out of range (expected integer, "
     "0 <= value <= 17520)"},
    {"[site.households]\nhouseholds_per_cluster = -16\n",
     "site.toml:2: site.households.households_per_cluster: -16 is out of range (expected "
     "integer, 1 <= value <= 1000000)"},
    {"[site.households]\nsummer_first_day = 300\n",
     "site.toml: site.households.summer_first_day: 300 is after summer_last_day 273 (expected "
     "summer_first_day <= summer_last_day)"},
    {"[site.ev]\ncycle_days = 0\n",
     "site.toml:2: site.ev.cycle_days: 0 is out of range (expected integer, 1 <= value <= 365)"},
    {"[site.micro_bs]\ntraffic_scale = [1.0, 1.0, 1.0, 1.0, 1.0]\n",
     "site.toml:2: site.micro_bs.traffic_scale: needs exactly 6 values (expected array of 6 "
     "float64s, 0 <= value <= 1000)"},
    {"[costs]\ndiscount_rate = 1.0\n",
     "site.toml:2: costs.discount_rate: 1.0 is out of range (expected float64, "
     "0 <= value < 1)"},
    {"[inputs]\npv_hourly = \"\"\n",
     "site.toml:2: inputs.pv_hourly: needs a name, non-empty and without NUL"},
    {"[pv]\nweather = []\n", "site.toml:2: pv.weather: needs at least one file name"},
    {"[record]\np_levels = [50, 90, 60]\n",
     "site.toml:2: record.p_levels: expected a list of numbers"},
    {"[pv]\nweather = [\"a.epw\", 3]\n",
     "site.toml:2: pv.weather: 3 is an integer (expected string or array of strings)"},
    {"[pv]\nkwp_per_panel = 0.0\n",
     "site.toml:2: pv.kwp_per_panel: 0.0 is out of range (expected float64, "
     "0 < value <= 1000000)"},
    {"[pv]\ntilt_deg = 91\n",
     "site.toml:2: pv.tilt_deg: 91 is out of range (expected float64, 0 <= value <= 90)"},
    {"[pv]\ngamma_pdc = 0.004\n",
     "site.toml:2: pv.gamma_pdc: 0.004 is out of range (expected float64, -0.02 <= value <= 0)"},
    {"[study]\nnum_PV_panels = 16777216\n",
     "site.toml:2: study.num_PV_panels: 16777216 is out of range (expected integer, "
     "-2147483648 <= value <= 16777215)"},
    {"[study]\nseed = -1\n",
     "site.toml:2: study.seed: -1 is out of range (expected integer, 0 <= value <= 4294967295)"},
    {"[study]\nwifi_enabled = 1\n",
     "site.toml:2: study.wifi_enabled: 1 is an integer (expected boolean)"},
    {"[study]\nnum_EVs = 0\nmaxEnergy = 40.0\n",
     "site.toml:3: study.maxEnergy: answers a question that is not asked (needs num_EVs > 0 in "
     "[study])"},
    {"[study]\nnum_EVs = 2\nsmartCharging = 0\nsmartCharging_maxEnergy = 10.0\n",
     "site.toml:4: study.smartCharging_maxEnergy: answers a question that is not asked (needs "
     "smartCharging = 1 in [study])"},
};

TEST(SiteFile, EveryClassOfBadFileIsNamedWithItsLineAndRange) {
  for (const BadFile& bad : kBadFiles) {
    const Read r = read_text_as_site(bad.text);
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it; the file's text
    // tells which row failed.
    EXPECT_FALSE(r.site) << bad.text;
    EXPECT_EQ(r.error, std::string("sitesim: ") + bad.message) << bad.text;
  }
}

TEST(SiteFile, SyntaxErrorsAndUnreadableFilesAreNamed) {
  Read r = read_text_as_site("[site.battery\nefficiency = 0.8\n");
  EXPECT_FALSE(r.site);
  // Only the prefix with the line is compared; the wording after it is left open.
  EXPECT_TRUE(r.error.starts_with("sitesim: site.toml:1:")) << r.error;
  std::string error;
  // Called directly, because read_text_as_site creates the file it reads.
  EXPECT_FALSE(read_site_file("/nonexistent/site.toml", error));
  EXPECT_EQ(error,
            "sitesim: cannot read site file /nonexistent/site.toml: No such file or directory");
}

// float32 keys go from the decimal text to the nearest float, never through a
// double; float64 keys as strtod; integers given to float keys convert exactly.
TEST(SiteFile, NumbersConvertFromTheirText) {
  // The long decimal lies just below 0.1000000052154064178466796875, the midpoint between two
  // neighbouring floats. Read straight to float it rounds down to 0.10000000149011612. Read as a
  // double first it becomes the midpoint itself, and the tie then goes to the even neighbour, the
  // upper one. An ordinary value such as 0.1 would not tell the two ways apart.
  const Read r = read_text_as_site(
      "[site.battery]\n"
      "step_limit_c_rate = 0.10000000521540641784667968749999\n"
      "efficiency = 1\n"
      "depth_of_discharge = 0.7_5\n"
      "[site.households]\n"
      "accept_prob = [0.10000000521540641784667968749999, 0, 1, 0.5, 1e-3]\n");
  ASSERT_TRUE(r.site) << r.error;
  const SiteModel& m = r.site->model;
  EXPECT_EQ(m.battery.step_limit_c_rate,
            std::strtof("0.10000000521540641784667968749999", nullptr));
  EXPECT_EQ(static_cast<double>(m.battery.step_limit_c_rate), 0.10000000149011612);
  // Guards the test itself: if both ways gave the same float, the checks above would prove
  // nothing.
  EXPECT_NE(m.battery.step_limit_c_rate,
            static_cast<float>(std::strtod("0.10000000521540641784667968749999", nullptr)));
  EXPECT_EQ(m.battery.efficiency, 1.0);
  // The underscore in 0.7_5 is TOML's digit separator and must be gone before the number is
  // converted.
  EXPECT_EQ(m.battery.depth_of_discharge, 0.75);
  // Array elements take the same direct way to float as a single key.
  EXPECT_EQ(m.households.accept_prob[0], m.battery.step_limit_c_rate);
  EXPECT_EQ(m.households.accept_prob[4], 1e-3f);
}

TEST(SiteFile, DottedKeysAndInlineTablesAreTheSameKeys) {
  for (const char* text :
       {"site.battery.efficiency = 0.8\n", "[site]\nbattery = { efficiency = 0.8 }\n",
        "[site.battery]\nefficiency = 0.8\n"}) {
    const Read r = read_text_as_site(text);
    ASSERT_TRUE(r.site) << text << r.error;
    EXPECT_EQ(r.site->model.battery.efficiency, 0.8) << text;
    // A key the file leaves out keeps its built-in value, even when its section is present.
    EXPECT_EQ(r.site->model.battery.bank_capacity_wh, SiteModel{}.battery.bank_capacity_wh);
  }
}

// Answers show as the prompt would echo them and convert as a typed answer.
TEST(SiteFile, AnswersAndSeed) {
  // The seed is above 2147483647, so it would not survive a pass through a signed 32-bit int.
  const Read r = read_text_as_site(
      "[study]\nnum_batt_banks = 3\nnum_EVs = 2\nmaxEnergy = 40.1\nwifi_enabled = true\n"
      "seed = 4000000000\n");
  ASSERT_TRUE(r.site) << r.error;
  const Answers& a = r.site->answers;
  // Answers are found by position: 0 is num_batt_banks, 3 is maxEnergy and 11 is wifi_enabled.
  EXPECT_EQ(a[0]->text, "3");
  EXPECT_EQ(a[0]->shown, "3");
  EXPECT_EQ(a[3]->shown, "40.1");
  float v = 0.0f;
  // Scanned with "%f" as a typed answer would be, so the result must equal 40.1f exactly.
  ASSERT_EQ(std::sscanf(a[3]->text.c_str(), "%f", &v), 1);
  EXPECT_EQ(v, 40.1f);
  // The boolean true is turned into the digit 1.
  EXPECT_EQ(a[11]->text, "1");
  EXPECT_FALSE(a[1]);  // not given: asked as usual
  EXPECT_EQ(r.site->seed, 4000000000u);
}

TEST(SiteFile, InputsAreRelativeToTheFilesFolder) {
  const TempDir dir("site-dir");
  fs::create_directory(dir / "sites");
  write_text(dir / "sites" / "a.toml", "[inputs]\npv_hourly = \"pv/other.csv\"\n");
  const ScopedCwd cwd(dir);
  std::string error;
  const auto site = read_site_file("sites/a.toml", error);
  ASSERT_TRUE(site) << error;
  // The folder is absolute although the file was named by a relative path, so it still holds after
  // a change of the working directory.
  EXPECT_EQ(site->dir, (fs::current_path() / "sites").string());
  // The name stays as written; the folder is kept beside it in dir, not joined to it.
  EXPECT_EQ(site->model.inputs.pv_hourly, "pv/other.csv");
}

// The sleep step's limits are formed from the power table as the rule forms
// them; other orders differ in the last bit.
TEST(SiteModel, DerivedValuesAreFormedAsTheRulesFormThem) {
  // Compared with EXPECT_EQ throughout: EXPECT_DOUBLE_EQ allows 4 units in the last place and
  // would let a reordered formula pass.
  const SiteModel m;
  EXPECT_EQ(m.macro_bs.power.full_load_power(), 840.0);
  EXPECT_EQ(m.micro_bs.power.full_load_power(), 144.76);
  EXPECT_EQ(m.macro_bs.power.load_power(), 336.0);
  const BsPowerModel& macro = m.macro_bs.power;
  // The same three factors multiplied in this order miss the 336.0 of load_power() by the last
  // bit.
  EXPECT_EQ(macro.ntrx * macro.deltap * macro.pmax_w, 335.99999999999994);
  const BsPowerModel& micro = m.micro_bs.power;
  // Taking the idle part from the full load is no substitute for load_power() either: it gives
  // 32.75999999999999.
  EXPECT_EQ(micro.full_load_power() - micro.pzero_w * micro.ntrx, 32.75999999999999);
  EXPECT_NE(micro.full_load_power() - micro.pzero_w * micro.ntrx, micro.load_power());
  EXPECT_EQ(m.battery.usable_capacity(9), 15120.0);  // the bracket first, not 15119
}

// The default file, read back, is the built-in site in every key.
TEST(SiteFile, DefaultFileRoundTrip) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write_default_site_file(out, SiteModel{});
  // The stream must be closed before text and size are used: open_memstream sets them only on a
  // flush or close. The buffer then belongs to the caller, so it is copied and freed.
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  const Read r = read_text_as_site(printed);
  ASSERT_TRUE(r.site) << r.error;
  out = open_memstream(&text, &size);
  write_default_site_file(out, r.site->model);
  std::fclose(out);
  // Comparing the two printed texts covers each key the writer prints, without a list to keep up
  // to date here.
  EXPECT_EQ(std::string(text, size), printed);
  std::free(text);
  // The default file answers no question, so a run with it still asks them.
  for (const auto& answer : r.site->answers) EXPECT_FALSE(answer);
}

// [pv] weather: one name or several; the record writes them back as given.
TEST(SiteFile, WeatherNames) {
  Read r = read_text_as_site("[pv]\nweather = \"y.epw\"\nkwp_per_panel = 2.5\n");
  ASSERT_TRUE(r.site) << r.error;
  // A single string becomes a list of one name.
  EXPECT_EQ(r.site->model.pv.weather, std::vector<std::string>{"y.epw"});
  EXPECT_EQ(r.site->model.pv.kwp_per_panel, 2.5);
  r = read_text_as_site("[pv]\nweather = [\"a.epw\", \"b.csv\"]\n");
  ASSERT_TRUE(r.site) << r.error;
  const std::vector<std::string> both{"a.epw", "b.csv"};
  EXPECT_EQ(r.site->model.pv.weather, both);
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  write_default_site_file(out, r.site->model);
  std::fclose(out);
  const std::string printed(text, size);
  std::free(text);
  // The leading newline matters: it shows that the key starts its line and is not commented out.
  EXPECT_NE(printed.find("\nweather = [\"a.epw\", \"b.csv\"]"), std::string::npos);
  // The second file does not set this key, so it is back at its default and printed as a comment;
  // the 2.5 of the first read is not carried over.
  EXPECT_NE(printed.find("\n# kwp_per_panel = 1.0"), std::string::npos);
  const Read again = read_text_as_site(printed);
  ASSERT_TRUE(again.site) << again.error;
  EXPECT_EQ(again.site->model.pv.weather, both);
}

}  // namespace
}  // namespace sitesim::testing
