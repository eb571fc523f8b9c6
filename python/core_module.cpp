// sitesim._core: the study core for Python. A site file's text read with the
// program's own reader, and studies run on a thread of their own, in memory
// or in a folder, without the console and without the process's signals: the
// calling thread polls Python's signal handlers and stops the study at a step
// boundary on Ctrl-C. Every call owns its state, so threads may run studies
// at once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <exception>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/study_lock.h"
#include "ground/build_commit.h"
#include "ground/written_text.h"
#include "inputs/input_check.h"
#include "inputs/input_snapshot.h"
#include "model/questions.h"
#include "model/simulation.h"
#include "outputs/headerless_columns.h"
#include "outputs/study_outputs.h"
#include "outputs/summary_csv.h"
#include "run/weather_stage.h"
#include "run/years_study.h"
#include "site/site_file.h"
#include "site/study_record.h"
#include "summary_frame.h"

namespace py = pybind11;

namespace sitesim {
namespace {

// A site file that the program's reader does not take; its message is the program's.
struct SiteFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a study gives back to Python.
struct StudyResult {
  int status = 0;
  std::string summary_csv;  // summary.csv's bytes, of a study in memory
  std::string record;       // the study record's text
  long long runs_done = 0;
  long long runs_planned = 0;
  std::string message;  // why the study did not start, or ""
};

// The options of one study from Python's arguments.
struct StudyRequest {
  SiteFile site;
  std::string output_dir;  // empty: in memory
  bool summary_only = true;
  int jobs = 1;
  std::string case_name;
  // A year of several: its PV file, made by the check of the years.
  std::optional<WeatherPvFile> made = std::nullopt;
};

// The options of a study of `request` (without the console and its signals).
RunOptions study_options(const StudyRequest& request, const std::atomic<int>* stop) {
  RunOptions options;
  options.answers = request.site.answers;
  for (int i = 0; i < 4; ++i)
    if (const auto& value = request.site.sweep[static_cast<std::size_t>(i)])
      options.sweep.at(i) = *value;
  options.seed = request.site.seed;
  options.input_dir = request.site.dir;
  options.wait_for_key = false;
  options.quiet = true;
  options.console = false;
  options.stop = stop;
  options.in_memory = request.output_dir.empty();
  options.summary_only = request.summary_only;
  options.output_dir = request.output_dir;
  options.jobs = request.jobs;
  options.case_name = request.case_name;
  return options;
}

// The PV file of the site's one weather file, made before anything is
// written, its warnings on stderr as the program gives them; nullopt with
// the reader's report in `message` when the file is unusable.
std::optional<WeatherPvFile> weather_pv_of(const SiteFile& site, std::string& message) {
  std::optional<WeatherPvFile> file;
  const std::string report = written_text([&](FILE* out) {
    file = make_weather_pv(site.model.pv.weather.front(), site.dir, site.model.pv, out);
  });
  if (file) std::fputs(report.c_str(), stderr);
  else message = report.substr(0, report.find_last_not_of('\n') + 1);
  return file;
}

// Where a study of the PV file `file` reads it: written into the study's
// folder, as the program writes it, or a name in the working directory that
// the inputs hold in memory. "" when the write failed (reported).
std::string place_weather_pv(const WeatherPvFile& file, const std::string& output_dir) {
  if (output_dir.empty()) {
    std::error_code ignored;
    return (std::filesystem::current_path(ignored) / file.name).string();
  }
  return write_weather_pv(file, output_dir) ? output_dir + "/" + file.name : "";
}

// The lock of a study's folder, or why it cannot be had ("": taken, or in memory).
std::string lock_folder(const std::string& output_dir, StudyLock& lock) {
  const int failure = output_dir.empty() ? 0 : lock.take(output_dir.c_str());
  if (failure == 0) return "";
  return failure == EWOULDBLOCK ? "sitesim: another study is running in " + output_dir
                                : "sitesim: cannot lock the study directory " + output_dir +
                                      ": " + std::strerror(failure);
}

StudyResult run_study(StudyRequest request, const std::atomic<int>& stop) {
  StudyResult result;
  std::optional<WeatherPvFile> weather_pv = std::move(request.made);
  if (!weather_pv && request.site.model.pv.weather.size() == 1 &&
      !(weather_pv = weather_pv_of(request.site, result.message))) {
    result.status = 2;
    return result;
  }
  StudyLock lock;
  result.message = lock_folder(request.output_dir, lock);
  if (!result.message.empty()) {
    result.status = 1;
    return result;
  }
  const std::string started = utc_now();
  const std::string pv_hourly = weather_pv ? place_weather_pv(*weather_pv, request.output_dir) : "";
  if (weather_pv && pv_hourly.empty()) {
    result.status = 1;
    result.message = "sitesim: cannot write " + request.output_dir + "/" + weather_pv->name;
    return result;
  }
  if (weather_pv) request.site.model.inputs.pv_hourly = pv_hourly;
  simulation sim(study_options(request, &stop), std::move(request.site.model));
  // The inputs read once, as the program reads them.
  SiteModel model = sim.site();
  std::vector<std::string> paths;
  for (const auto& field : input_fields(model)) paths.push_back(sim.source_path(*field.second));
  InputSnapshot snapshot(paths);
  if (weather_pv && request.output_dir.empty()) snapshot.hold(pv_hourly, weather_pv->text);
  if (snapshot.error()) {
    result.status = 1;
    result.message = *snapshot.error();
    return result;
  }
  sim.read_inputs_from(&snapshot);
  std::vector<InputFile> inputs = study_inputs(sim);
  if (weather_pv) inputs.push_back({"weather", weather_pv->weather_path, weather_pv->weather_sha256});
  const auto rows_before = appended_rows(request.output_dir);
  result.status = sim.Do_Work();
  std::fflush(stdout);
  if (!request.output_dir.empty() &&
      !write_study_record_file(sim, inputs, started, result.status, rows_before) &&
      result.status == 0)
    result.status = 1;
  result.summary_csv = sim.summary_csv_text();
  result.record = study_record_text(sim, inputs, started, result.status,
                                    request.output_dir.empty() ? decltype(rows_before){} : rows_before);
  result.runs_done = sim.runs_done();
  result.runs_planned = sim.runs_planned();
  return result;
}

// Runs `work(stop)` on a thread of its own while this thread, without the
// GIL, looks every 50 ms at Python's signal handlers; a handler that raises
// (KeyboardInterrupt) sets `stop`, which ends the studies of `work` at their
// next step boundary, and the exception is raised once they have ended,
// their files closed.
template <class Result, class Work>
Result run_polling_signals(Work work) {
  std::atomic<int> stop{0};
  std::packaged_task<Result()> task([&work, &stop] { return work(stop); });
  std::future<Result> done = task.get_future();
  std::optional<py::error_already_set> raised;
  {
    py::gil_scoped_release unlocked;
    std::thread worker(std::move(task));
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (raised) continue;
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) {
        raised.emplace();
        stop.store(SIGINT, std::memory_order_relaxed);
      }
    }
    worker.join();
  }
  if (raised) throw std::move(*raised);
  return done.get();
}

// The studies of `requests`, `at_once` of them side by side (the weather
// years of a study, each a study of its own), all stopped by `stop`. The
// first exception of one is raised once all have ended.
std::vector<StudyResult> run_side_by_side(std::vector<StudyRequest>& requests,
                                          std::size_t at_once, const std::atomic<int>& stop) {
  std::vector<StudyResult> results(requests.size());
  std::vector<std::exception_ptr> failures(requests.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < requests.size();) {
      try {
        results[i] = run_study(std::move(requests[i]), stop);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> threads;
  try {
    while (threads.size() + 1 < at_once) threads.emplace_back(work);
  } catch (const std::exception&) {
    // Fewer threads than asked: those there are do the rest.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
  return results;
}

// A study's result as Python sees it.
py::dict result_dict(const StudyResult& r) {
  py::dict result;
  result["status"] = r.status;
  result["summary_csv"] = py::bytes(r.summary_csv);
  result["record"] = r.record;
  result["runs_done"] = r.runs_done;
  result["runs_planned"] = r.runs_planned;
  result["message"] = r.message;
  return result;
}

// The questions a study of these answers asks that none answers, with their
// [study] keys, in the order they are asked.
std::vector<std::pair<int, std::string>> unanswered(const SiteFile& site) {
  static constexpr const char* kKeys[kQuestions] = {
      "num_batt_banks", "num_PV_panels", "num_EVs", "maxEnergy", "smartCharging",
      "smartCharging_maxEnergy", "smartCharging_daysInWeekCharging",
      "smartCharging_disconnectInLowEnergy", "start_charging_time", "end_charging_time",
      "evs_current_charge_random", "wifi_enabled"};
  const Answers& a = site.answers;
  const auto whole = [&](int q) { return a[q - 1] ? std::stoll(a[q - 1]->text) : 0LL; };
  std::vector<std::pair<int, std::string>> missing;
  for (int q = 1; q <= kQuestions; ++q)
    if (question_asked(q, whole(3), whole(5)) && !a[static_cast<std::size_t>(q - 1)])
      missing.emplace_back(q, kKeys[q - 1]);
  return missing;
}

// A column's values as numpy holds them: int64 or float64 arrays, or a list
// of str and NaN (an object column).
py::object column_object(const SummaryValues& values) {
  if (const auto* whole = std::get_if<std::vector<std::int64_t>>(&values))
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(whole->size()), whole->data());
  if (const auto* real = std::get_if<std::vector<double>>(&values))
    return py::array_t<double>(static_cast<py::ssize_t>(real->size()), real->data());
  py::list texts;
  const py::float_ nan(std::numeric_limits<double>::quiet_NaN());
  for (const auto& text : std::get<std::vector<std::optional<std::string>>>(values))
    texts.append(text ? py::object(py::str(*text)) : py::object(nan));
  return texts;
}

// [(name, values)] of a summary.csv text, or None when pandas must read it.
py::object summary_columns(const py::bytes& data) {
  const std::string_view text(data);
  std::optional<std::vector<SummaryColumn>> columns;
  {
    py::gil_scoped_release unlocked;
    columns = summary_columns_of(text);
  }
  if (!columns) return py::none();
  py::list out;
  for (const SummaryColumn& column : *columns)
    out.append(py::make_tuple(column.name, column_object(column.values)));
  return out;
}

// {file name: [column]} of the output files without a header line.
py::dict headerless_columns() {
  py::dict out;
  for (const HeaderlessFile& file : headerless_files()) {
    py::list names;
    for (const std::string_view name : file.columns) names.append(py::str(name.data(), name.size()));
    out[py::str(file.name.data(), file.name.size())] = names;
  }
  return out;
}

}  // namespace
}  // namespace sitesim

namespace sitesim {
namespace {

void define_site_functions(py::module_& m) {
  py::register_exception<SiteFileError>(m, "SiteError", PyExc_ValueError);
  py::class_<SiteFile>(m, "SiteFile", "A site file as the program read it");
  m.def(
      "read_site",
      [](const std::string& text, const std::string& name, const std::string& dir) {
        std::string error;
        std::optional<SiteFile> site = read_site_text(text, name, dir, error);
        if (!site) throw SiteFileError(error);
        return std::move(*site);
      },
      py::arg("text"), py::arg("name"), py::arg("dir"),
      "Reads a site file's text (named `name` in messages, inputs relative to `dir`); "
      "SiteError with the program's message when it is not a valid site file.");
  m.def(
      "check_banks",
      [](const SiteFile& site) {
        if (auto problem = too_many_banks(site.answers, site.model.battery))
          throw SiteFileError("sitesim: " + *problem);
      },
      py::arg("site"), "SiteError when the bank count is more than a run can hold");
  m.def(
      "check_inputs",
      [](const SiteFile& site) {
        RunOptions options;
        options.input_dir = site.dir;
        const simulation sim(std::move(options), site.model);
        std::vector<std::string> messages;
        for (const InputProblem& problem : check_inputs(
                 sim.site().inputs, [&](const std::string& name) { return sim.input_path(name); }))
          messages.push_back("sitesim: " + problem.message());
        return messages;
      },
      py::arg("site"), "What `sitesim --check` says of the site's nine inputs, line by line");
  m.def("unanswered", &unanswered, py::arg("site"),
        "(question, [study] key) of every question a study of the site asks without an answer");
  m.def(
      "default_site_text",
      [] { return written_text([](FILE* out) { write_default_site_file(out, SiteModel{}); }); },
      "The complete site file of the built-in site");
  m.def(
      "complete_site_text",
      [](const SiteFile& site) {
        return written_text([&](FILE* out) { write_default_site_file(out, site.model); });
      },
      py::arg("site"), "The site's model as a complete site file, every key written out");
  m.def(
      "key_ranges_text", [] { return written_text(write_site_key_ranges); },
      "The type and range of every site-file key, as TOML lines (sitesim --print-schema's [keys])");
}

// What a study over several weather years needs before its years run: the
// years checked as the program checks them (SiteError with its message),
// their names and files, how many run at once and on how many threads, and
// the seed every year takes.
py::dict years_plan(const SiteFile& site, int jobs, std::optional<double> p_level) {
  const PvModel& pv = site.model.pv;
  bool usable = false;
  std::vector<WeatherPvFile> made;
  const std::string report = written_text(
      [&](FILE* out) {
        usable = check_weather_years(pv, site.dir, p_level, jobs, out,
                                     pv.weather.size() <= kMostPvFilesHeld ? &made : nullptr);
      });
  if (!usable) throw SiteFileError(report.substr(0, report.find_last_not_of('\n') + 1));
  std::fputs(report.c_str(), stderr);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < pv.weather.size(); ++i) names.push_back(weather_year_name(pv, i));
  py::dict plan;
  plan["names"] = names;
  plan["weather"] = pv.weather;
  plan["at_once"] = years_at_once(jobs, pv.weather.size());
  plan["year_jobs"] = year_jobs(jobs, pv.weather.size());
  plan["seed"] = site.seed ? *site.seed : static_cast<unsigned>(std::time(nullptr));
  plan["pv_files"] = std::move(made);
  return plan;
}

// The study's summary.csv, years.csv and record once its years are done: in
// `directory` from the years' files there, as the program writes them, or
// from the years' summaries and records in memory.
py::dict years_outputs(const SiteFile& site, const std::string& started,
                       std::optional<double> p_level, const std::string& directory,
                       const std::vector<std::string>& summaries,
                       const std::vector<std::string>& records) {
  const StudyRequest plain{site, directory, true, 1, ""};
  const simulation study(study_options(plain, nullptr), site.model);
  const YearsRecordRequest request{&study, site.answers, started, {}, p_level};
  py::dict result;
  if (!directory.empty()) {
    result["ok"] = write_years_outputs(request, directory);
    return result;
  }
  std::vector<YearSummary> years;
  for (std::size_t i = 0; i < summaries.size(); ++i)
    years.push_back({weather_year_name(site.model.pv, i), summaries[i]});
  YearsTables tables;
  std::string problem;
  if (!years_tables(years, p_level, tables, problem))
    throw std::runtime_error("sitesim: " + problem);
  result["ok"] = true;
  result["summary_csv"] = py::bytes(tables.summary);
  result["years_csv"] = py::bytes(tables.years);
  result["record"] = years_record(request, records, tables);
  return result;
}

void define_years_functions(py::module_& m) {
  py::class_<WeatherPvFile>(m, "WeatherPvFile", "A year's PV file, made from its weather file");
  m.def("weather_files", [](const SiteFile& site) { return site.model.pv.weather; },
        py::arg("site"), "The weather files of the site's [pv], as the site names them");
  m.def("years_plan", &years_plan, py::arg("site"), py::arg("jobs"), py::arg("p_level"),
        "The years of a study over several weather years, checked: names, weather files, "
        "years at once, threads per year, seed, and each year's PV file (none for very many)");
  m.def("years_outputs", &years_outputs, py::arg("site"), py::arg("started"), py::arg("p_level"),
        py::arg("directory"), py::arg("summaries"), py::arg("records"),
        "summary.csv, years.csv and the record of a study over several weather years");
  m.def("site_seed", [](const SiteFile& site) { return site.seed; }, py::arg("site"),
        "The site's [study] seed, or None");
  m.def(
      "run_years",
      [](const std::vector<SiteFile>& sites, const std::vector<std::string>& output_dirs,
         const std::vector<WeatherPvFile>& pv_files, bool summary_only, int jobs,
         std::size_t at_once, const std::string& case_name) {
        std::vector<StudyRequest> requests;
        for (std::size_t i = 0; i < sites.size(); ++i)
          requests.push_back({sites[i], output_dirs.at(i), summary_only, jobs, case_name,
                              i < pv_files.size() ? std::optional(pv_files[i]) : std::nullopt});
        py::list results;
        for (const StudyResult& r : run_polling_signals<std::vector<StudyResult>>(
                 [&](const std::atomic<int>& stop) {
                   return run_side_by_side(requests, at_once, stop);
                 }))
          results.append(result_dict(r));
        return results;
      },
      py::arg("sites"), py::arg("output_dirs"), py::arg("pv_files"), py::arg("summary_only"),
      py::arg("jobs"), py::arg("at_once"), py::arg("case_name"),
      "Runs the studies of the sites (the years of a study, each with its PV file of "
      "years_plan), at_once side by side, each as run() does; KeyboardInterrupt after Ctrl-C "
      "stops them all at a step boundary.");
  m.def("utc_now", &utc_now, "The current time, UTC, ISO 8601, as a record holds it");
}

void define_study_functions(py::module_& m) {
  m.def(
      "run",
      [](const SiteFile& site, const std::string& output_dir, bool summary_only, int jobs,
         const std::string& case_name) {
        StudyRequest request{site, output_dir, summary_only, jobs, case_name};
        return result_dict(run_polling_signals<StudyResult>(
            [&request](const std::atomic<int>& stop) { return run_study(std::move(request), stop); }));
      },
      py::arg("site"), py::arg("output_dir"), py::arg("summary_only"), py::arg("jobs"),
      py::arg("case_name"),
      "Runs a study of the site's answers: in memory with an empty output_dir, else its files "
      "there; releases the GIL; KeyboardInterrupt after Ctrl-C, at a step boundary.");
  m.def("summary_csv_columns", &summary_csv_columns, "summary.csv's columns, in their order");
  m.def("summary_columns", &summary_columns, py::arg("data"),
        "[(name, values)] of summary.csv's bytes with pandas.read_csv's dtypes and values (int64 "
        "or float64 arrays, a list for a text column), or None when pandas must read them");
  m.def("headerless_columns", &headerless_columns,
        "{file name: [column]} of the outputs without a header line (sitesim --print-schema's "
        "[columns])");
}

}  // namespace
}  // namespace sitesim

PYBIND11_MODULE(_core, m) {
  m.doc() = "The sitesim study core: site files and studies";
  sitesim::define_site_functions(m);
  sitesim::define_study_functions(m);
  sitesim::define_years_functions(m);
  m.attr("version") = SITESIM_VERSION;
  m.attr("build_commit") = sitesim::build_commit();
}
