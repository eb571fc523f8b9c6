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
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
#include "inputs/input_check.h"
#include "inputs/input_snapshot.h"
#include "model/questions.h"
#include "model/simulation.h"
#include "outputs/headerless_columns.h"
#include "outputs/study_outputs.h"
#include "outputs/summary_csv.h"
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
};

StudyResult run_study(StudyRequest request, const std::atomic<int>& stop) {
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
  options.stop = &stop;
  options.in_memory = request.output_dir.empty();
  options.summary_only = request.summary_only;
  options.output_dir = request.output_dir;
  options.jobs = request.jobs;
  options.case_name = request.case_name;
  StudyResult result;
  StudyLock lock;
  if (const int failure = request.output_dir.empty() ? 0 : lock.take(request.output_dir.c_str())) {
    result.status = 1;
    result.message = failure == EWOULDBLOCK
                         ? "sitesim: another study is running in " + request.output_dir
                         : "sitesim: cannot lock the study directory " + request.output_dir +
                               ": " + std::strerror(failure);
    return result;
  }
  const std::string started = utc_now();
  simulation sim(std::move(options), std::move(request.site.model));
  // The inputs read once, as the program reads them.
  SiteModel model = sim.site();
  std::vector<std::string> paths;
  for (const auto& field : input_fields(model)) paths.push_back(sim.source_path(*field.second));
  const InputSnapshot snapshot(paths);
  if (snapshot.error()) {
    result.status = 1;
    result.message = *snapshot.error();
    return result;
  }
  sim.read_inputs_from(&snapshot);
  const std::vector<InputFile> inputs = study_inputs(sim);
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

// Runs the study on a thread of its own while this thread, without the GIL,
// looks every 50 ms at Python's signal handlers; a handler that raises
// (KeyboardInterrupt) stops the study at its next step boundary, and the
// exception is raised once the study has ended, its files closed.
StudyResult run_polling_signals(StudyRequest request) {
  std::atomic<int> stop{0};
  std::packaged_task<StudyResult()> task(
      [&request, &stop] { return run_study(std::move(request), stop); });
  std::future<StudyResult> done = task.get_future();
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

// What `write` writes to a stream, as text.
template <class Write>
std::string written_text(Write&& write) {
  char* bytes = nullptr;
  std::size_t size = 0;
  FILE* const out = open_memstream(&bytes, &size);
  if (out == nullptr) throw std::bad_alloc();
  write(out);
  const bool written = std::fclose(out) == 0;
  const std::unique_ptr<char, decltype(&std::free)> owner(bytes, &std::free);
  if (!written) throw std::bad_alloc();
  return std::string(bytes, size);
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

void define_study_functions(py::module_& m) {
  m.def(
      "run",
      [](const SiteFile& site, const std::string& output_dir, bool summary_only, int jobs,
         const std::string& case_name) {
        StudyRequest request{site, output_dir, summary_only, jobs, case_name};
        const StudyResult r = run_polling_signals(std::move(request));
        py::dict result;
        result["status"] = r.status;
        result["summary_csv"] = py::bytes(r.summary_csv);
        result["record"] = r.record;
        result["runs_done"] = r.runs_done;
        result["runs_planned"] = r.runs_planned;
        result["message"] = r.message;
        return result;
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
  m.attr("version") = SITESIM_VERSION;
  m.attr("build_commit") = sitesim::build_commit();
}
