/*
 * Turns a weather file into the hourly PV file of a study, held in memory until it is written.
 * Reading resolves the path, loads the bytes and parses them; the PV chain then runs on the parsed
 * year, and the checksum is taken from the same bytes, so neither step opens the file again.
 * Failures are printed and come back as nullopt or false.
 */
#include "run/weather_stage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ground/c_file.h"
#include "site/study_record.h"
#include "weather/pv_series.h"

namespace sitesim {

std::string weather_path(const std::string& weather, const std::string& dir) {
  namespace fs = std::filesystem;
  // With the working directory /home, "w/a.epw" and dir "study" give /home/study/w/a.epw; an
  // absolute path ignores dir. The file need not exist.
  const fs::path given(weather);
  std::error_code ignored;
  return fs::absolute(given.is_absolute() || dir.empty() ? given : fs::path(dir) / given, ignored)
      .string();
}

namespace {

// A file's bytes into `text`, in one block of its size (a weather file is a
// megabyte or more; years are read side by side); false with errno set.
bool read_bytes(const std::string& path, std::string& text) {
  CFile in(path, "rb", path);
  if (!in) return false;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // Only a hint: when the size cannot be had, the string grows as the loop appends.
  text.reserve(error ? 0 : static_cast<std::size_t>(size) + 1);
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in.get())) > 0;)
    text.append(buffer, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart.
  if (std::ferror(in.get()) == 0) return true;
  errno = EIO;
  return false;
}

}  // namespace

std::string pv_file_name(const std::string& weather) {
  // Only the last extension goes: "data/a.2020.epw" gives "a.2020.pv.csv".
  return std::filesystem::path(weather).stem().string() + ".pv.csv";
}

std::optional<WeatherRead> read_weather_file(const std::string& weather, const std::string& dir,
                                             FILE* report) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path path = weather_path(weather, dir);
  std::string text;
  // Cleared so that a stale error is not reported; if it is still 0 after a failure, the message
  // falls back to EIO.
  errno = 0;
  const bool directory = fs::is_directory(path, ignored);
  if (directory) errno = EISDIR;
  if (directory || !read_bytes(path.string(), text)) {
    std::fprintf(report, "sitesim: cannot read weather file %s: %s\n", weather.c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    return std::nullopt;
  }
  weather::WeatherMessages messages;
  auto year = weather::read_weather(text, weather, messages);
  // Printed before the result is checked, so the warnings also appear for a file that is refused.
  for (const std::string& line : messages.lines) std::fprintf(report, "%s\n", line.c_str());
  if (!year) {
    std::fprintf(report, "%s\n", messages.error.c_str());
    return std::nullopt;
  }
  return WeatherRead{std::move(*year), path.string(), std::move(text)};
}

std::optional<WeatherPvFile> make_weather_pv(const std::string& weather, const std::string& dir,
                                             const PvModel& pv, FILE* report) {
  const std::optional<WeatherRead> read = read_weather_file(weather, dir, report);
  if (!read) return std::nullopt;
  // The checksum of the bytes the chain reads.
  return weather_pv_of(*read, weather, pv, sha256_of_text(read->bytes));
}

WeatherPvFile weather_pv_of(const WeatherRead& read, const std::string& weather, const PvModel& pv,
                            std::string weather_sha256) {
  const std::filesystem::path given(weather);
  WeatherPvFile file{read.path, std::move(weather_sha256), pv_file_name(weather), ""};
  // Reads the checksum from file, since the parameter was moved from above.
  file.text = weather::pv_file_text(read.year, pv, weather::pv_series(read.year, pv),
                                    {given.filename().string(), file.weather_sha256});
  return file;
}

bool write_whole_file(const std::string& path, const std::string& text) {
  try {
    CFile out(path, "w", path);
    if (!out) {
      std::fprintf(stderr, "sitesim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
      return false;
    }
    std::fwrite(text.data(), 1, text.size(), out.get());
    // Closed inside the try, so that a failure raised as StudyExit becomes false.
    out.close();
    return true;
  } catch (const StudyExit&) {
    return false;  // reported by close()
  }
}

bool write_weather_pv(const WeatherPvFile& file, const std::string& dir) {
  return write_whole_file(dir.empty() ? file.name : dir + "/" + file.name, file.text);
}

}  // namespace sitesim
