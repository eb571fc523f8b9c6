/*
 * Turns the argument list into a CommandLine that is either ready to use or carries an exit
 * status. CLI11 puts the texts that need the program's own checks into Bindings, and simple flags
 * straight into the result; the take_ functions then check those texts and store them in
 * RunOptions. The site file is merged after the options and fills only what they left open, so an
 * option wins over the file. Checks that depend on both sources come after that merge. The first
 * problem found is printed on stderr and sets status 2.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ground/build_commit.h"
#include "site/site_file.h"

namespace sitesim {

namespace {

// Selects both the check a text must pass and the form in which checked_answer hands it on.
enum class Kind { kWhole, kNumber, kSwitch };

// One console question that an option can answer.
struct QuestionOption {
  // Counted from 1, while the answer arrays count from 0, so every lookup uses question - 1.
  int question;
  const char* name;
  const char* value_name;
  Kind kind;
  const char* help;
};

// Registration, checking and the test for unaskable questions all walk this table, so a new row
// takes part in all three. Its order decides which of several bad options is reported. A question
// number above 12 would also need more slots in Bindings::answers.
constexpr QuestionOption kQuestionOptions[] = {
    {1, "--banks", "N", Kind::kWhole,
     "Battery banks: every bank count 1..N is run for each panel count; 0 gives one run "
     "without battery (question 1, preset 5)"},
    {2, "--panels", "N", Kind::kWhole,
     "PV panels: every panel count 1..N is swept (question 2, preset 1)"},
    {3, "--evs", "N", Kind::kWhole, "Number of EVs; 0 for none (question 3, preset 0)"},
    {4, "--ev-max-energy", "WH", Kind::kNumber,
     "Energy each EV needs (question 4, preset 50; needs --evs)"},
    {5, "--smart-charging", "N", Kind::kWhole,
     "EV smart charging: 1 on, 0 off (question 5, preset 0; needs --evs)"},
    {6, "--ev-max-charge", "WH", Kind::kNumber,
     "Smart charging: an EV charged above this is not charged (question 6, preset 0; needs "
     "--smart-charging 1)"},
    {7, "--ev-days", "N", Kind::kWhole,
     "Smart charging: charging days in each cycle of the site's ev.cycle_days days (7), 0 "
     "disables the rule (question 7, "
     "preset 7; needs --smart-charging 1)"},
    {8, "--ev-disconnect-low", "N", Kind::kWhole,
     "Smart charging: 1 lets EVs charge only on UP requests (question 8, preset 0; needs "
     "--smart-charging 1)"},
    {9, "--ev-start", "HOUR", Kind::kWhole,
     "EV charging start hour (question 9, preset 20; needs --evs)"},
    {10, "--ev-end", "HOUR", Kind::kWhole,
     "EV charging end hour (question 10, preset 8; needs --evs)"},
    {11, "--ev-random-charge", "N", Kind::kWhole,
     "1: each EV's charge is drawn at random, 0: EVs start empty (question 11, preset 1; "
     "needs --evs)"},
    {12, "--wifi", "on|off", Kind::kSwitch,
     "WiFi offload of micro-BS traffic on DOWN requests (question 12; asked without it, "
     "off unless the answer is 1)"},
};

// Reads a decimal integer that fits an int. The value may be written even when the result is
// false, so callers use it only after true. A sign is allowed: "+5" gives 5.
bool parse_whole(const std::string& text, long& value) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  // The end pointer rejects "12x" and "abc"; the int limits reject 3000000000, which a 64-bit long
  // holds without error. The search for blanks is needed because strtol skips leading ones and
  // would take " 5" as 5.
  return errno == 0 && *end == '\0' && value >= INT_MIN && value <= INT_MAX &&
         text.find_first_of(" \t\n") == std::string::npos;
}

// Checks only and returns no value, since the caller keeps the text. The finite test covers "inf",
// "nan" and overflow, so errno is not consulted. For example, 1e39 is finite as a double but
// exceeds the largest float, about 3.4e38, and is refused.
bool parse_number(const std::string& text) {
  if (text.empty() || text.find_first_of(" \t\n") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The answer is read into a float: it must stay finite there too.
  return *end == '\0' && std::isfinite(value) && std::isfinite(static_cast<float>(value));
}

// The answer in the form its question's conversion reads, or nullopt.
std::optional<std::string> checked_answer(const QuestionOption& q, const std::string& text) {
  switch (q.kind) {
    case Kind::kWhole: {
      long value = 0;
      if (!parse_whole(text, value)) return std::nullopt;
      // Writing the number anew drops a plus sign and leading zeros: "01" becomes "1".
      // unaskable_question relies on this when it compares the smart-charging answer with "1" as
      // text.
      return std::to_string(value);
    }
    case Kind::kNumber:
      if (!parse_number(text)) return std::nullopt;
      // Kept as typed, so no digits are lost by converting to a double and back.
      return text;
    case Kind::kSwitch:
      // The match is exact and case-sensitive; both spellings end up as the digit.
      if (text == "on" || text == "1") return std::string("1");
      if (text == "off" || text == "0") return std::string("0");
      return std::nullopt;
  }
  return std::nullopt;
}

const char* expected_form(Kind kind) {
  switch (kind) {
    case Kind::kWhole:
      return "a whole number";
    case Kind::kNumber:
      return "a finite number";
    case Kind::kSwitch:
      return "on or off (or 1 or 0)";
  }
  return "";
}

// Returns the exit status for a usage error, so that a caller can report and set the status in one
// step.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "sitesim: %s\nTry 'sitesim --help' for more information.\n",
               message.c_str());
  return 2;
}

// An option must answer a question that will be asked (the EV count and the
// smart-charging answer may come from the site file).
std::optional<std::string> unaskable_question(const Answers& given, const Answers& merged) {
  // Index 2 is question 3, the EV count, and index 4 is question 5, smart charging. An answer that
  // neither the options nor the site file gave counts as 0.
  const long long evs = merged[2] ? std::stoll(merged[2]->text) : 0;
  const long long smart = merged[4] && merged[4]->text == "1" ? 1 : 0;
  for (const auto& q : kQuestionOptions) {
    // Only answers from options are tested. One that the site file gives for a question that will
    // not be asked is passed over here.
    if (!given[static_cast<std::size_t>(q.question - 1)] || question_asked(q.question, evs, smart))
      continue;
    // Without EVs the message names --evs even for a smart-charging option, as that is the first
    // thing missing. With --evs 5 and smart charging off, such an option gets the message below
    // instead.
    if (asked_when(q.question) == AskedWhen::kWithEvs || evs <= 0)
      return std::string(q.name) + " needs --evs with a positive number of EVs";
    return std::string(q.name) + " needs --smart-charging 1";
  }
  return std::nullopt;
}

// The options of the command line, bound to the values they set.
struct Bindings {
  // One slot per question. CLI11 keeps references to these strings and fills them during parse, so
  // the vector must not be resized, nor this struct moved, between add_options and parse.
  std::vector<std::string> answers = std::vector<std::string>(12);
  std::string directory;
  // Held as text, like the jobs and sweep values, so that this file's own checks set the accepted
  // form and word the message.
  std::string seed;
  std::string site_file;
  std::string jobs;
  std::array<std::string, 4> sweep;  // --panels-from, --panel-step, --banks-from, --bank-step
  bool no_wait = false;
};

// The options of the sweep's start and steps: name, least and largest value.
struct SweepOption {
  const char* name;
  // Both limits are included.
  long least, most;
  const char* help;
};
// The row order must match Bindings::sweep, sweep_given and the site file's sweep, which share one
// index. A start may be 0, but a step must be at least 1, because 0 would not advance the count.
// Every limit fits an int, so take_sweep can narrow the value without loss.
constexpr SweepOption kSweepOptions[4] = {
    {"--panels-from", 0, 16777215,
     "Start the sweep of panel counts at N (preset 1; 0: the site without PV)"},
    {"--panel-step", 1, 16777215, "Step the panel counts by N (preset 1)"},
    {"--banks-from", 0, 2147483646,
     "Start the sweep of bank counts at N (preset 1; 0: a run without battery)"},
    {"--bank-step", 1, 2147483646, "Step the bank counts by N (preset 1)"},
};

// The options of a study from weather files ([pv] weather).
void add_weather_options(CLI::App& app, CommandLine& result) {
  // The options here bind to typed members of the result, so CLI11 does the conversion and a
  // malformed number already fails in parse.
  app.add_flag("--print-pv", result.print_pv,
               "Write the hourly PV file a study of the site reads (from its [pv] weather "
               "file, or the PV file of [inputs]) to standard output and end");
  app.add_option("--p-level", result.p_level,
                 "With several weather years ([pv] weather = [...]), years.csv gains the "
                 "exceedance level Px for this X besides P50 and P90 (100 / years <= X <= "
                 "100 - 100 / years)")
      ->type_name("X");
  // The study of weather year N of a study over several, as that study starts it.
  app.add_option("--weather-year", result.weather_year)->group("");
  // The empty group keeps an option out of the help text; needs makes parse fail when
  // --weather-year is absent.
  app.add_option("--weather-sha256", result.weather_sha256)->group("")->needs("--weather-year");
  app.add_option("--weather-socket", result.weather_socket)->group("")->needs("--weather-year");
}

// Declared ahead because add_options calls it before its definition.
void add_run_options(CLI::App& app, Bindings& bound, CommandLine& result);

void add_options(CLI::App& app, Bindings& bound, CommandLine& result) {
  // The first line as it always was; the second names the build's commit
  // (the Python tools take it from there).
  app.set_version_flag("--version",
                       std::string("sitesim " SITESIM_VERSION "\ncommit ") + build_commit());
  // The strings are bound unchecked; take_answers looks at them once parse has succeeded.
  for (const auto& q : kQuestionOptions)
    app.add_option(q.name, bound.answers[static_cast<std::size_t>(q.question - 1)], q.help)
        ->type_name(q.value_name);
  app.add_option("-C,--dir", bound.directory,
                 "Read the inputs from and write the outputs to DIR, as if started there; DIR is "
                 "made when it does not exist (its parent must)")
      ->type_name("DIR");
  app.add_option("--seed", bound.seed,
                 "Seed the random generator with N (0 to 4294967295) instead of the clock, for "
                 "a study that can be repeated exactly")
      ->type_name("N");
  app.add_flag("--no-wait", bound.no_wait,
               "Do not wait for a key at the end (implied when stdin is not a terminal, and "
               "when an option answers a question)");
  app.add_flag("--quiet", result.options.quiet,
               "Leave out the per-row lines of the traffic loaders and the per-run yearly lines");
  app.add_flag("--reference-formatting", result.options.reference_formatting,
               "Print every number with the C library's printf instead of the built-in formatter "
               "(slower; the bytes are the same, which the tests check)");
  app.add_flag("--report", result.report,
               "After the study, build report/index.html with its figures (sitesim-report)");
  app.add_option("--site", bound.site_file,
                 "Read the site's model, the input file names (relative to FILE's folder), and "
                 "answers and seed that no option gives, from the TOML site file FILE "
                 "(docs/site-file.md); a study record sitesim-study.toml runs its study again")
      ->type_name("FILE");
  app.add_flag("--print-site", result.print_site,
               "Write the complete site file of the built-in site to standard output and end");
  app.add_flag("--print-schema", result.print_schema,
               "Write, as TOML, the columns of the output files without a header line and "
               "the type and accepted range of every site-file key, and end");
  app.add_flag("--check", result.check,
               "Read the nine inputs (the site file's, or those of the working directory) as a "
               "study would and report every problem with its file, line and field, what was "
               "expected and what a study does with it, without running anything; exit status "
               "0 when a study would run as the files intend, 1 when not");
  add_run_options(app, bound, result);
}

// The options of how a study runs and what it writes.
void add_run_options(CLI::App& app, Bindings& bound, CommandLine& result) {
  app.add_flag("--summary-only", result.options.summary_only,
               "Write only output_result.txt, summary.csv and sitesim-study.toml: no "
               "traffic_matrix.csv, forecast files, trace files (result_check*.txt, "
               "my_result_check.txt), household (elconsumption_*.txt), price (energyprice*.txt) "
               "or EV file; every run, and so every summary row, is the same. The console text "
               "stays as it is, \"successfully written\" lines included, for the files not "
               "written too");
  app.add_flag("--no-lock", result.no_lock,
               "Run without the lock of the study directory, where the file system cannot lock "
               "(a second study started there at the same time would mix its files with this "
               "one's)");
  app.add_option("--jobs", bound.jobs,
                 "Run the bank runs of each panel count on N threads (0: one per core; "
                 "preset 1); every file and the console text are the same as with one. Runs "
                 "that depend on the runs before them stay in order on one thread: runs with "
                 "EVs under [site.ev] carry_over = true (their charging carries over the bank "
                 "runs of a panel count) and the trace run (the trace, household and price "
                 "files)")
      ->type_name("N");
  for (std::size_t i = 0; i < 4; ++i)
    app.add_option(kSweepOptions[i].name, bound.sweep[i], kSweepOptions[i].help)->type_name("N");
  app.add_option("--case", result.options.case_name,
                 "Name the study NAME in summary.csv's case column")
      ->type_name("NAME");
  add_weather_options(app, result);
}

// The answers the options give, checked; a message when one is bad.
std::optional<std::string> take_answers(const CLI::App& app, const Bindings& bound,
                                        RunOptions& options) {
  for (const auto& q : kQuestionOptions) {
    // The count tells an option that was not given from one given with an empty text, which must
    // go on to be refused.
    if (app.count(q.name) == 0) continue;
    const std::string& text = bound.answers[static_cast<std::size_t>(q.question - 1)];
    auto answer = checked_answer(q, text);
    if (!answer)
      return std::string(q.name) + " takes " + expected_form(q.kind) + ", not '" + text + "'";
    // stoll cannot throw here, since the text was just written by to_string. Only whole numbers
    // have a range check at this point.
    if (q.kind == Kind::kWhole)
      if (const auto range = answer_out_of_range(q.question, std::stoll(*answer)))
        return std::string(q.name) + " takes " + expected_form(q.kind) + ", " + *range +
               ", not '" + text + "'";
    // Both members get the checked form rather than the typed one: --evs 007 is stored as 7.
    options.answers[static_cast<std::size_t>(q.question - 1)] = Answer{*answer, *answer};
  }
  return std::nullopt;
}

// The sweep's start and steps that the options give, checked.
std::optional<std::string> take_sweep(const CLI::App& app, const Bindings& bound,
                                      CommandLine& result) {
  for (std::size_t i = 0; i < 4; ++i) {
    const SweepOption& o = kSweepOptions[i];
    if (app.count(o.name) == 0) continue;
    long value = 0;
    // parse_whole comes first so that the limits are compared only with a value that was really
    // read.
    if (!parse_whole(bound.sweep[i], value) || value < o.least || value > o.most)
      return std::string(o.name) + " takes a whole number from " + std::to_string(o.least) +
             " to " + std::to_string(o.most) + ", not '" + bound.sweep[i] + "'";
    result.options.sweep.at(static_cast<int>(i)) = static_cast<int>(value);
    // The value alone could not show that the option was used: --panels-from 1 equals the preset.
    // take_site_file reads this mark to leave the option's value in place.
    result.sweep_given[i] = true;
  }
  return std::nullopt;
}

// Fills in from the site file what the options leave open: the answers, the
// seed and the sweep; the site's model and the folder of its inputs.
void take_site_file(SiteFile site, CommandLine& result) {
  RunOptions& options = result.options;
  // The site file's value is used only where no option was given and the file has one; otherwise
  // the preset stays.
  for (std::size_t i = 0; i < 4; ++i)
    if (!result.sweep_given[i] && site.sweep[i])
      options.sweep.at(static_cast<int>(i)) = *site.sweep[i];
  // An answer from an option stays: with --banks 4, a bank count of 9 in the site file is ignored.
  for (std::size_t q = 0; q < options.answers.size(); ++q)
    if (!options.answers[q]) options.answers[q] = std::move(site.answers[q]);
  if (!options.seed) options.seed = site.seed;
  if (!result.p_level) result.p_level = site.p_level;
  options.input_dir = site.dir;
  result.site = std::move(site.model);
  result.recorded_checksums = std::move(site.checksums);
}

// The seed of --seed, a whole number of an unsigned int's range.
std::optional<std::string> take_seed(const std::string& text, RunOptions& options) {
  // Cleared because the test below reads errno to detect overflow.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // The first character must be a digit because strtoull skips blanks and accepts a minus sign,
  // turning "-1" into a huge value. The empty test precedes the access to text[0]. The last test
  // refuses 4294967296, which fits the wider type but not a 32-bit unsigned int.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
      errno != 0 || value > UINT_MAX)
    return "--seed takes a whole number from 0 to " + std::to_string(UINT_MAX) + ", not '" + text +
           "'";
  options.seed = static_cast<unsigned>(value);
  return std::nullopt;
}

}  // namespace

// An empty exit_status in the result means the caller should go on. After an early return the
// other members may be only partly filled.
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine result;
  CLI::App app{
      "Simulates the energy management of one mobile-network site over one year in half-hour "
      "steps, for every PV panel count and battery-bank count of a sweep. Reads its inputs "
      "from and writes its outputs to the working directory. Questions that no option answers "
      "are asked on the console.",
      "sitesim"};
  Bindings bound;
  add_options(app, bound, result);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end here too, with status 0.
    const bool asked = dynamic_cast<const CLI::CallForHelp*>(&e) != nullptr ||
                       dynamic_cast<const CLI::CallForVersion*>(&e) != nullptr;
    // For help and version, CLI11 prints the text and supplies the status. Real errors go through
    // usage_error, so they end with 2 rather than one of CLI11's own codes.
    result.exit_status = asked ? app.exit(e) : usage_error(e.what());
    return result;
  }
  RunOptions& options = result.options;
  // Each later check runs only while there is no problem, so the user sees one message, the first.
  auto problem = take_answers(app, bound, options);
  if (!problem && app.count("--seed") != 0) problem = take_seed(bound.seed, options);
  if (!problem) problem = take_sweep(app, bound, result);
  if (!problem && app.count("--jobs") != 0) {
    long jobs = 0;
    // 0 is accepted and passed on as it is; it is not turned into a thread count here.
    if (!parse_whole(bound.jobs, jobs) || jobs < 0 || jobs > 1024)
      problem = "--jobs takes a whole number from 0 to 1024, not '" + bound.jobs + "'";
    else
      options.jobs = static_cast<int>(jobs);
  }
  if (problem) {
    result.exit_status = usage_error(*problem);
    return result;
  }
  // Neither of these needs a site, so a file named by --site is not read. Bad option values have
  // already been refused above.
  if (result.print_site || result.print_schema) return result;
  // Copied before the merge, after which answers from options and from the site file can no longer
  // be told apart.
  const Answers given = options.answers;
  if (app.count("--site") != 0) {
    std::string error;
    // This runs before main changes directory, so a relative path counts from where the program
    // was started, even with -C.
    std::optional<SiteFile> site = read_site_file(bound.site_file, error);
    if (!site) {
      std::fprintf(stderr, "%s\n", error.c_str());
      result.exit_status = 2;
      return result;
    }
    result.site_file = bound.site_file;
    take_site_file(std::move(*site), result);
  }
  // Has to follow the merge: --ev-start 22 is valid without --evs when the site file supplies a
  // positive EV count. The bank limit likewise needs the battery of the final site.
  problem = unaskable_question(given, options.answers);
  if (!problem) problem = too_many_banks(options.answers, result.site.battery);
  if (problem) {
    result.exit_status = usage_error(*problem);
    return result;
  }
  // Either spelling, -C or --dir, counts here. Left empty when not given, which main takes as
  // staying in the current directory.
  if (app.count("-C") != 0) result.directory = bound.directory;
  // A scripted study (an option answered a question) never waits for a key.
  const bool scripted = std::any_of(options.answers.begin(), options.answers.end(),
                                    [](const auto& answer) { return answer.has_value(); });
  // The answers are the merged ones, so a single answer from the site file also turns the wait
  // off, as does running as one weather year of several.
  options.wait_for_key = !bound.no_wait && !scripted && !result.weather_year;
  options.show_progress = true;
  return result;
}

}  // namespace sitesim
