/*
 * Checks the weather files of a study over several years, shares threads among the years and turns
 * their finished results into the study's own files. A weather file's stem ties it together: it
 * names the year in the tables and the record as well as its folder under years/, so stems must
 * differ. The check uses a worker pool but reports in file order. At the end, write_years_outputs
 * takes each year's summary and record from memory or disk, has years_tables form both tables, and
 * writes them before the record that carries their checksums.
 */
#include "run/years_study.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ground/spare_threads.h"
#include "ground/written_text.h"
#include "run/weather_stage.h"
#include "run/worker_pool.h"

namespace sitesim {

namespace {

namespace fs = std::filesystem;

// The threads --jobs gives: one per core for 0.
std::size_t threads_of(int jobs) {
  // hardware_concurrency may return 0 when the count is unknown, so at least one thread is given;
  // a negative jobs also gives one.
  return jobs == 0 ? std::max(1u, std::thread::hardware_concurrency())
                   : static_cast<std::size_t>(std::max(jobs, 1));
}

// A file's bytes; false, reported on `report` (unless null) naming it, when
// it cannot be read.
bool read_whole_file(const fs::path& path, std::string& text, FILE* report = stderr) {
  // An empty file succeeds with empty text: inserting a buffer without characters marks only the
  // output stream as failed, and that stream is not tested.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  if (!in || in.bad()) {
    if (report != nullptr)
      std::fprintf(report, "sitesim: cannot read %s: %s\n", path.c_str(),
                   std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  text = bytes.str();
  return true;
}

// The folder of year `index` in `here`.
fs::path year_folder(const PvModel& pv, std::size_t index, const fs::path& here) {
  return here / "years" / weather_year_name(pv, index);
}

// What the workers checking the weather files read: the [pv] system, the
// folder of its files, and whether to make their PV files too.
struct WeatherFilesView {
  const PvModel* pv;
  const std::string* dir;
  bool make;
};
// Fills the scratch parameter of the pool's job signature; a check keeps nothing from one file to
// the next.
struct NoScratch {};
// One file's check: what reading it said, whether it can be used, and its PV file.
struct WeatherCheck {
  std::string report;
  bool usable = false;
  std::optional<WeatherPvFile> made;
};

// Runs on a worker thread, so its messages are captured as text instead of being printed, and it
// writes only to its own check. With view.make, usable is true exactly when made holds a PV file.
void check_weather_file(const WeatherFilesView& view, int index, NoScratch&, WeatherCheck& check) {
  const std::string& file = view.pv->weather[static_cast<std::size_t>(index)];
  check.report = written_text([&](FILE* out) {
    if (view.make)
      check.usable = (check.made = make_weather_pv(file, *view.dir, *view.pv, out)).has_value();
    else
      check.usable = read_weather_file(file, *view.dir, out).has_value();
  });
}

}  // namespace

std::string weather_year_name(const PvModel& pv, std::size_t index) {
  // Only the last extension goes: "data/site.2019.csv" gives "site.2019". The directory goes too,
  // so files of the same name in two directories collide.
  return fs::path(pv.weather[index]).stem().string();
}

bool p_level_defined(std::optional<double> p_level, std::size_t years, FILE* report) {
  if (!p_level || px_defined(*p_level, years)) return true;
  // The bounds shown follow from the count of years: 20 years print 5 <= X <= 95.
  std::fprintf(report,
               "sitesim: --p-level %g: not defined for %zu weather years (needs %g <= X <= %g)\n",
               *p_level, years, 100.0 / static_cast<double>(years),
               100.0 - 100.0 / static_cast<double>(years));
  return false;
}

bool weather_names_distinct(const PvModel& pv) {
  std::set<std::string> names;
  for (std::size_t i = 0; i < pv.weather.size(); ++i)
    if (!names.insert(weather_year_name(pv, i)).second) return false;
  return true;
}

bool check_weather_years(const PvModel& pv, const std::string& input_dir,
                         std::optional<double> p_level, int jobs, FILE* report,
                         std::vector<WeatherPvFile>* made) {
  const std::size_t n = pv.weather.size();
  if (!p_level_defined(p_level, n, report)) return false;
  // The files read side by side, their messages given in their order, up to
  // the first problem, as one after the other would give them.
  std::vector<WeatherCheck> checks(n);
  std::vector<NoScratch> scratch;
  // No more threads than files, since each job is one file.
  WorkerPool pool(static_cast<int>(std::min(threads_of(jobs), n)));
  const WeatherFilesView view{&pv, &input_dir, made != nullptr};
  std::set<std::string> names;
  bool usable = true;
  pool.for_each_in_order<WeatherFilesView, NoScratch, WeatherCheck>(
      view, scratch, checks, static_cast<int>(n), &check_weather_file,
      [&](int i, const WeatherCheck& check) {
        const auto k = static_cast<std::size_t>(i);
        // After the first problem the remaining results are passed over, so neither their messages
        // nor their verdicts reach the caller.
        if (!usable) return;
        // The name is tested before the file's own messages are given, so a repeated name yields
        // only this refusal.
        if (!names.insert(weather_year_name(pv, k)).second) {
          std::fprintf(report,
                       "sitesim: [pv] weather: two files named %s: each year needs its own\n",
                       weather_year_name(pv, k).c_str());
          usable = false;
          return;
        }
        std::fputs(check.report.c_str(), report);
        usable = check.usable;
      });
  // Appended only after every year has passed, so a failed check leaves the caller's vector as it
  // was. Each made holds a value here, because usable was set from it.
  if (usable && made != nullptr)
    for (WeatherCheck& check : checks) made->push_back(std::move(*check.made));
  return usable;
}

std::size_t years_at_once(int jobs, std::size_t years) {
  return jobs == 1 ? 1 : std::min(threads_of(jobs), years);
}

int year_jobs(int jobs, std::size_t years) {
  if (jobs == 1) return 1;
  // The threads are divided among the years running together, rounded down: 8 jobs over 3 years
  // give 2 threads each, while 8 jobs over 20 years run 8 at once with 1 each.
  return static_cast<int>(std::max<std::size_t>(1, threads_of(jobs) / years_at_once(jobs, years)));
}

std::vector<double> p_levels_of(std::optional<double> p_level) {
  std::vector<double> levels{50.0, 90.0};
  // The extra level goes last, not in numeric order: 10 gives 50, 90, 10, and 90 adds nothing.
  if (p_level && *p_level != 50.0 && *p_level != 90.0) levels.push_back(*p_level);
  return levels;
}

bool years_tables(const std::vector<YearSummary>& years, std::optional<double> p_level,
                  YearsTables& tables, std::string& problem) {
  // The merged summary and its checksum on a thread of their own, while
  // this one forms years.csv; the merge's problem first, as one after the
  // other would report it.
  bool merged = false;
  std::string merge_problem;
  // The merge writes merged, merge_problem and the summary fields by reference; this thread leaves
  // them alone until wait returns, and works on the years fields meanwhile.
  JobBeside merge([&] {
    merged = merge_summaries(years, tables.summary, merge_problem);
    if (merged) tables.summary_sha256 = sha256_of_text(tables.summary);
  });
  std::string table_problem;
  bool tabled = false;
  std::exception_ptr table_failure;
  try {
    tabled = years_table(years, p_level.value_or(90.0), tables.years, table_problem);
    if (tabled) tables.years_sha256 = sha256_of_text(tables.years);
  } catch (...) {
    // An exception is held until the merge has finished, because the merge still uses this
    // function's locals.
    table_failure = std::current_exception();
  }
  merge.wait();
  if (table_failure) std::rethrow_exception(table_failure);
  problem = !merged ? merge_problem : table_problem;
  return merged && tabled;
}

std::string years_record(const YearsRecordRequest& request,
                         const std::vector<std::string>& year_records, const YearsTables& tables) {
  const simulation& sim = *request.study;
  YearsPart part;
  part.command_line = request.command_line;
  part.p_levels = p_levels_of(request.p_level);
  // Takes the checksum already formed with the table, and hashes the text only when there is none.
  const auto sum_of = [](const std::string& given, const std::string& text) {
    return given.empty() ? sha256_of_text(text) : given;
  };
  part.outputs = {{"summary.csv", sum_of(tables.summary_sha256, tables.summary)},
                  {"years.csv", sum_of(tables.years_sha256, tables.years)}};
  const PvModel& pv = sim.site().pv;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    const std::string name = weather_year_name(pv, i);
    // The checksum list may be shorter than the list of years; a year beyond its end gets an empty
    // one.
    const std::string sum = i < request.weather_sha256.size() ? request.weather_sha256[i] : "";
    part.years.push_back({name, "", sum, "years/" + name, ""});
  }
  return years_record_text(sim, study_inputs(sim), request.answers, request.started, year_records,
                           std::move(part));
}

void read_year_files(const PvModel& pv, std::size_t index, const std::string& dir,
                     YearFiles& files) {
  const fs::path folder = year_folder(pv, index, dir.empty() ? fs::path() : fs::path(dir));
  files.summary.weather = weather_year_name(pv, index);
  // The record is not tried when the summary fails. The summary text may then be filled while read
  // stays false, so callers must go by read.
  files.read = read_whole_file(folder / "summary.csv", files.summary.text, nullptr) &&
               read_whole_file(folder / "sitesim-study.toml", files.record, nullptr);
}

bool write_years_outputs(const YearsRecordRequest& request, const std::string& dir,
                         std::vector<YearFiles> read) {
  const PvModel& pv = request.study->site().pv;
  const fs::path here = dir.empty() ? fs::path() : fs::path(dir);
  std::vector<YearSummary> years;
  std::vector<std::string> records;
  // Entries added here have read false, so with the default empty argument every year comes from
  // disk.
  read.resize(pv.weather.size());
  for (std::size_t i = 0; i < pv.weather.size(); ++i) {
    const fs::path folder = year_folder(pv, i, here);
    if (read[i].read) {
      years.push_back(std::move(read[i].summary));
      records.push_back(std::move(read[i].record));
      continue;
    }
    // The entry is added first and its text read into it, which keeps years and records in step,
    // index for index, with the weather list.
    years.push_back({weather_year_name(pv, i), ""});
    records.emplace_back();
    if (!read_whole_file(folder / "summary.csv", years.back().text) ||
        !read_whole_file(folder / "sitesim-study.toml", records.back()))
      return false;
  }
  YearsTables tables;
  std::string problem;
  if (!years_tables(years, request.p_level, tables, problem)) {
    std::fprintf(stderr, "sitesim: %s\n", problem.c_str());
    return false;
  }
  // Nothing is written until every year is read and both tables are formed. The record comes last
  // and is skipped if either table cannot be written.
  return write_whole_file((here / "summary.csv").string(), tables.summary) &&
         write_whole_file((here / "years.csv").string(), tables.years) &&
         write_record_text(dir, years_record(request, records, tables));
}

}  // namespace sitesim
