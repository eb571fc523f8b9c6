// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when the object ends, so that no test leaves
// folders behind (also when an assertion returns early).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace sitesim::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const std::string& name = "test") {
    std::string pattern = (fs::temp_directory_path() / ("sitesim-" + name + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  operator const fs::path&() const { return path_; }  // NOLINT: used as the path it is
  std::string string() const { return path_.string(); }

 private:
  fs::path path_;
};

inline fs::path operator/(const TempDir& dir, const fs::path& name) { return dir.path() / name; }

}  // namespace sitesim::testing
