#include "study.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "outputs/headerless_columns.h"

namespace sitesim::testing {

namespace {

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string pv_file_text(const Inputs& in) {
  std::string text;
  for (int i = 0; i < 17; ++i) text += "\"Setting " + std::to_string(i) + "\",\"value\"\n";
  text += "\n";
  text +=
      "\"Month\",\"Day\",\"Hour\",\"Beam\",\"Diffuse\",\"Tamb\",\"Tcell\",\"Wind\","
      "\"POA\",\"DC\",\"AC System Output (W)\"\n";
  char buf[64];
  for (int h = 0; h < 8760; ++h) {
    std::snprintf(buf, sizeof buf, "%.3f", in.pv_watts(h));
    text += "\"1\",\"1\",\"" + std::to_string(h % 24) +
            "\",\"0\",\"0\",\"20\",\"20\",\"1\",\"0\",\"0\",\"" + buf + "\"\n";
  }
  return text;
}

std::string class_file_text(const std::function<double(int, int, bool)>& kw) {
  std::string text = "c1wd\tc1we\tc2wd\tc2we\tc3wd\tc3we\tc4wd\tc4we\tc5wd\tc5we\n";
  char buf[64];
  for (int hh = 0; hh < 48; ++hh) {
    for (int c = 0; c < 5; ++c)
      for (bool we : {false, true}) {
        std::snprintf(buf, sizeof buf, "%.6f%s", kw(c, hh, we), c == 4 && we ? "\n" : "\t");
        text += buf;
      }
  }
  return text;
}

std::string cond_file_text(const std::function<double(int, int, bool)>& kw, bool weekend) {
  std::string text;
  char buf[64];
  for (int hh = 0; hh < 48; ++hh)
    for (int c = 0; c < 5; ++c) {
      std::snprintf(buf, sizeof buf, "%.6f%s", kw(c, hh, weekend), c == 4 ? "\n" : "\t");
      text += buf;
    }
  return text;
}

std::string profile_text(const std::function<double(int)>& wd,
                         const std::function<double(int)>& we) {
  std::string text;
  char buf[128];
  for (int hh = 0; hh < 48; ++hh) {
    std::snprintf(buf, sizeof buf, "%d\t%.6f\t%.6f\n", hh + 1, wd(hh), we(hh));
    text += buf;
  }
  return text;
}

std::string trimmed(const std::string& name) {
  const auto first = name.find_first_not_of(' ');
  return first == std::string::npos ? ""
                                    : name.substr(first, name.find_last_not_of(' ') + 1 - first);
}

}  // namespace

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
}

void write_inputs(const fs::path& dir, const Inputs& in) {
  write_text(dir / "pv_watts_file.csv", pv_file_text(in));
  std::string sg;
  for (int k = 0; k < in.sg_count; ++k) sg += std::to_string(in.sg_code(k)) + "\n";
  write_text(dir / "sgmessages-a05.csv", sg);
  write_text(dir / "prof_bus_MI.txt", profile_text(in.weekday_load, in.weekend_load));
  const auto residential = [](int) { return 0.3; };
  write_text(dir / "prof_cons_RM.txt", profile_text(residential, residential));
  std::string voice_video;
  for (int hh = 0; hh < 48; ++hh) voice_video += std::to_string(hh + 1) + "\t0.1\t0.2\t0.3\t0.4\n";
  write_text(dir / "prof_cons_RM_voice_video.dat", voice_video);
  write_text(dir / "Summer_class.txt", class_file_text(in.summer));
  write_text(dir / "Winter_class.txt", class_file_text(in.winter));
  write_text(dir / "Classes_Cond_fer.txt", cond_file_text(in.cond, false));
  write_text(dir / "Classes_Cond_fest.txt", cond_file_text(in.cond, true));
}

void copy_examples(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(SITESIM_EXAMPLES_DIR))
    if (entry.is_regular_file() && entry.path().extension() != ".sh" &&
        entry.path().extension() != ".ipynb")  // the inputs, not the scripts or the notebook
      fs::copy_file(entry.path(), dir / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
}

RunOutput run_sitesim(const fs::path& dir, const std::optional<std::string>& answers,
                      const std::string& args) {
  if (answers) write_text(dir / ".answers", *answers);
  const std::string cmd = "cd " + shell_quote(dir.string()) + " && timeout 120 " +
                          shell_quote(SITESIM_BINARY) + " " + args +
                          (answers ? " < .answers" : " <&-") + " > .stdout 2> .stderr";
  const int raw = std::system(cmd.c_str());
  RunOutput out;
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  out.out = read_text(dir / ".stdout");
  out.err = read_text(dir / ".stderr");
  return out;
}

RunOutput run_script(const fs::path& dir, const std::optional<std::string>& answers,
                     const std::string& script) {
  if (answers) write_text(dir / ".answers", *answers);
  write_text(dir / ".script", script);
  const std::string cmd =
      "cd " + shell_quote(dir.string()) + " && SITESIM=" + shell_quote(SITESIM_BINARY) +
      " timeout 120 bash .script" + (answers ? " < .answers" : " <&-") + " > .stdout 2> .stderr";
  const int raw = std::system(cmd.c_str());
  RunOutput out;
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  out.out = read_text(dir / ".stdout");
  out.err = read_text(dir / ".stderr");
  return out;
}

std::map<std::string, std::string> study_files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".")) continue;
    if (name != "sitesim-study.toml") {
      files[name] = read_text(entry.path());
      continue;
    }
    std::string& record = files[name];
    for (const std::string& line : read_lines(entry.path()))
      if (!line.starts_with("started = ")) record += line + "\n";
  }
  return files;
}

std::vector<std::string> differing_files(const fs::path& a, const fs::path& b) {
  const auto in_a = study_files(a);
  auto in_b = study_files(b);
  std::vector<std::string> names;
  for (const auto& [name, text] : in_a) {
    const auto other = in_b.find(name);
    if (other == in_b.end() || other->second != text) names.push_back(name);
    if (other != in_b.end()) in_b.erase(other);
  }
  for (const auto& [name, text] : in_b) names.push_back(name);
  return names;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string record_value(const fs::path& file, const std::string& section, const std::string& key) {
  std::string current;
  for (const auto& line : read_lines(file)) {
    if (line.starts_with("[")) current = line.substr(1, line.find(']') - 1);
    if (current != section || !line.starts_with(key + " = ")) continue;
    std::string value = line.substr(key.size() + 3);
    if (value.starts_with("\"")) return value.substr(0, value.find('"', 1) + 1);
    value = value.substr(0, value.find('#'));
    return value.substr(0, value.find_last_not_of(' ') + 1);
  }
  return "";
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : line) {
    if (c == sep) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  parts.push_back(cur);
  return parts;
}

Table::Table(const fs::path& file) {
  const auto lines = read_lines(file);
  for (const HeaderlessFile& headerless : headerless_files()) {
    if (file.filename().string() != headerless.name) continue;
    header_.assign(headerless.columns.begin(), headerless.columns.end());
    const std::size_t first = headerless.opens_with_empty_line && !lines.empty() ? 1 : 0;
    for (std::size_t i = first; i < lines.size(); ++i) rows_.push_back(split(lines[i], '\t'));
    return;
  }
  if (lines.empty()) throw std::runtime_error(file.string() + " is empty");
  const char sep = lines[0].find('\t') != std::string::npos ? '\t' : ',';
  for (const std::string& name : split(lines[0], sep)) header_.push_back(trimmed(name));
  for (std::size_t i = 1; i < lines.size(); ++i) rows_.push_back(split(lines[i], sep));
}

std::size_t Table::column(const std::string& name, int occurrence) const {
  for (std::size_t c = 0; c < header_.size(); ++c)
    if (header_[c] == name && --occurrence == 0) return c;
  throw std::out_of_range("no column " + name);
}

unsigned seed_for_draw(int target_tenths) {
  for (unsigned seed = 1;; ++seed) {
    std::srand(seed);
    if (std::rand() % 10 + 1 == target_tenths) return seed;
  }
}

}  // namespace sitesim::testing
