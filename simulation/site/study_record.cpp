#include "site/study_record.h"

#include <fcntl.h>
// The digest functions of SHA-256 itself: no provider, no configuration is
// loaded for them (OpenSSL 3 marks them deprecated, but keeps them).
#define OPENSSL_API_COMPAT 10101
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <random>

#include "ground/build_commit.h"
#include "ground/c_file.h"
#include "ground/written_text.h"
#include "site/site_file.h"

namespace sitesim {

namespace {

constexpr const char* kRecordName = "sitesim-study.toml";

// The answers as the study used them: every question asked, with the value
// its field holds after the questions (a read that failed left the preset).
UsedAnswers used_answers(const simulation& sim) {
  UsedAnswers used;
  const simulation::EV_Device ev = sim.evs.empty() ? simulation::EV_Device{} : sim.evs.front();
  const std::optional<long long> whole[kQuestions] = {sim.num_batt_banks,
                                                      sim.num_PV_panels,
                                                      sim.num_EVs,
                                                      std::nullopt,
                                                      sim.smartCharging,
                                                      std::nullopt,
                                                      sim.smartCharging_daysInWeekCharging,
                                                      sim.smartCharging_disconnectInLowEnergy,
                                                      ev.start_charging_time,
                                                      ev.end_charging_time,
                                                      sim.evs_current_charge_random,
                                                      sim.wifi_enabled};
  const std::optional<float> number[kQuestions] = {
      std::nullopt, std::nullopt, std::nullopt,
      ev.maxEnergy, std::nullopt, static_cast<float>(sim.smartCharging_maxEnergy)};
  // A fleet of 0 EVs was never built: its questions were not asked.
  const long long evs = sim.evs.empty() ? 0 : sim.num_EVs;
  for (int q = 1; q <= kQuestions; ++q) {
    if (!question_asked(q, evs, sim.smartCharging)) continue;
    const auto i = static_cast<std::size_t>(q - 1);
    used.whole[i] = whole[i];
    used.number[i] = number[i];
  }
  return used;
}

const char* outcome_of(int exit_status) {
  if (exit_status == 0) return "complete";
  return exit_status > 128 ? "interrupted" : "failed";
}

// An input's path as the record's folder `dir` (empty: the working
// directory) reaches it.
std::string from_here(const std::string& path, const std::string& dir) {
  namespace fs = std::filesystem;
  if (!fs::path(path).is_absolute()) return path;
  std::error_code error;
  const fs::path folder = dir.empty() ? fs::current_path(error) : fs::absolute(dir, error);
  const fs::path relative = fs::relative(path, folder, error);
  return error || relative.empty() ? path : relative.string();
}

// What every record of `sim` holds: its seed, sweep, the program's version and commit.
StudyRecord record_of(const simulation& sim, const std::string& started) {
  StudyRecord record;
  record.seed = sim.seed();
  record.sweep = sim.sweep();
  record.version = SITESIM_VERSION;
  record.commit = build_commit();
  record.started = started;
  return record;
}

// The record's text of `model` and `record`.
std::string record_text(const SiteModel& model, const StudyRecord& record) {
  return written_text([&](FILE* out) { write_study_record(out, model, record); });
}

// A new file beside `name` for writing, with the mode a plain create gives
// (umask applied, which no thread changes); its path in `temporary`.
int create_temporary(const std::string& name, std::string& temporary) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", random());
    temporary = name + suffix;
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// The digest of `context`, in hex; "" when it fails.
std::string hex_digest(SHA256_CTX& context) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (SHA256_Final(digest, &context) != 1) return "";
  std::string hex;
  char pair[3];
  for (const unsigned char byte : digest) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    hex += pair;
  }
  return hex;
}

// The answers given in advance as a study converts them (%d, %f): those of a
// study over several weather years, whose years each asked them.
UsedAnswers answers_given(const Answers& answers) {
  UsedAnswers used;
  const auto whole = [&](std::size_t i) {
    return answers[i] ? std::strtoll(answers[i]->text.c_str(), nullptr, 10) : 0LL;
  };
  for (int q = 1; q <= kQuestions; ++q) {
    const auto i = static_cast<std::size_t>(q - 1);
    if (!answers[i] || !question_asked(q, whole(2), whole(4))) continue;
    if (q == 4 || q == 6)
      used.number[i] = std::strtof(answers[i]->text.c_str(), nullptr);
    else
      used.whole[i] = whole(i);
  }
  return used;
}

// A whole number of a study record's [record] table ("key = N" after the
// table's line, as the record writes it), 0 when it is not there.
long long record_count(const std::string& record_text, const std::string& key) {
  const std::size_t table = record_text.find("\n[record]\n");
  if (table == std::string::npos) return 0;
  const std::size_t line = record_text.find("\n" + key + " = ", table);
  if (line == std::string::npos) return 0;
  return std::strtoll(record_text.c_str() + line + key.size() + 4, nullptr, 10);
}

// Writes `text` to `path`, beside its final name first.
bool write_record_at(const std::string& path, const std::string& text) {
  // Written beside its final name and renamed over it: a reader sees the old
  // record or the new one, never a part.
  std::string temporary;
  const int fd = create_temporary(path, temporary);
  FILE* const out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  bool written = out != nullptr;
  if (written) {
    std::fwrite(text.data(), 1, text.size(), out);
    written = std::fflush(out) == 0 && std::ferror(out) == 0;
    written = std::fclose(out) == 0 && written;
    written = written && std::rename(temporary.c_str(), path.c_str()) == 0;
  } else if (fd >= 0) {
    close(fd);
  }
  if (!written) {
    std::fprintf(stderr, "sitesim: writing %s failed: %s\n", kRecordName, std::strerror(errno));
    if (fd >= 0) std::remove(temporary.c_str());
  }
  return written;
}


}  // namespace

std::string sha256_of_file(const std::string& path) {
  CFile file(path.c_str(), "rb");
  if (!file) return "";
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1) return "";
  unsigned char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;)
    if (SHA256_Update(&context, buffer, n) != 1) return "";
  if (std::ferror(file.get()) != 0) return "";
  return hex_digest(context);
}

std::string sha256_of_text(const std::string& bytes) {
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, bytes.data(), bytes.size()) != 1)
    return "";
  return hex_digest(context);
}

std::vector<InputFile> study_inputs(const simulation& sim) {
  SiteModel model = sim.site();
  std::vector<InputFile> inputs;
  for (const auto& [key, name] : input_fields(model)) {
    // The checksum of the bytes the study reads, under the name the site gives.
    inputs.push_back(InputFile{key, sim.source_path(*name), sha256_of_file(sim.input_path(*name))});
  }
  return inputs;
}

void warn_changed_inputs(const std::vector<InputFile>& inputs,
                         const std::vector<std::pair<std::string, std::string>>& recorded) {
  for (const InputFile& input : inputs)
    for (const auto& [key, sum] : recorded)
      if (key == input.key && sum != input.sha256)
        std::fprintf(stderr, "sitesim: warning: %s differs from the study record's (SHA-256 %s)\n",
                     input.path.c_str(), input.sha256.empty() ? "unreadable" : "changed");
}

std::string utc_now() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string study_record_text(const simulation& sim, const std::vector<InputFile>& inputs,
                              const std::string& started, int exit_status,
                              std::vector<std::pair<std::string, long long>> rows_before) {
  StudyRecord record = record_of(sim, started);
  record.answers = used_answers(sim);
  record.rows_before = std::move(rows_before);
  record.exit_status = exit_status;
  record.outcome = outcome_of(exit_status);
  record.runs_done = sim.runs_done();
  record.runs_planned = sim.runs_planned();
  SiteModel model = sim.site();
  for (const auto& [key, name] : input_fields(model))
    *name = from_here(sim.source_path(*name), sim.output_dir());
  for (std::string& weather : model.pv.weather)
    weather = from_here(sim.source_path(weather), sim.output_dir());
  for (const InputFile& input : inputs) record.checksums.emplace_back(input.key, input.sha256);
  return record_text(model, record);
}

bool write_study_record_file(const simulation& sim, const std::vector<InputFile>& inputs,
                             const std::string& started, int exit_status,
                             std::vector<std::pair<std::string, long long>> rows_before) {
  const std::string text =
      study_record_text(sim, inputs, started, exit_status, std::move(rows_before));
  return write_record_at(sim.output_path(kRecordName), text);
}

bool write_record_text(const std::string& dir, const std::string& text) {
  return write_record_at(dir.empty() ? kRecordName : dir + "/" + kRecordName, text);
}

std::string years_record_text(const simulation& sim, const std::vector<InputFile>& inputs,
                              const Answers& answers, const std::string& started,
                              const std::vector<std::string>& year_records, YearsPart part) {
  StudyRecord record = record_of(sim, started);
  record.answers = answers_given(answers);
  record.outcome = outcome_of(0);
  SiteModel model = sim.site();
  for (std::size_t i = 0; i < part.years.size() && i < model.pv.weather.size(); ++i) {
    WeatherYearEntry& year = part.years[i];
    year.weather = from_here(sim.source_path(model.pv.weather[i]), sim.output_dir());
    if (year.weather_sha256.empty())
      year.weather_sha256 = sha256_of_file(sim.source_path(model.pv.weather[i]));
    year.record_sha256 = sha256_of_text(year_records.at(i));
    record.runs_done += record_count(year_records[i], "runs_done");
    record.runs_planned += record_count(year_records[i], "runs_planned");
  }
  for (const auto& [key, name] : input_fields(model))
    *name = from_here(sim.source_path(*name), sim.output_dir());
  for (std::string& weather : model.pv.weather)
    weather = from_here(sim.source_path(weather), sim.output_dir());
  for (const InputFile& input : inputs) record.checksums.emplace_back(input.key, input.sha256);
  record.years = std::move(part);
  return record_text(model, record);
}


}  // namespace sitesim
