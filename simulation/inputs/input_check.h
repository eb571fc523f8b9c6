// The check of a study's nine input files (sitesim --check): each is read as
// the study reads it, and every problem is reported with the file, the line
// and the field, what was expected, and what the study will do with it (the
// value used instead, a NULL step, an early end). A study makes the same
// check once, before it loads its inputs, and warns of what it finds.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inputs/pv_file.h"
#include "model/site_model.h"

namespace sitesim {

struct InputProblem {
  std::string file;  // as the site names it
  int line = 0;      // 0: the file as a whole
  std::string text;  // what is wrong and what the study does with it

  // "FILE:LINE: TEXT".
  std::string message() const;
};

// The PV file walked as a study reads it, from the bytes the check read.
struct PvFileWalk {
  std::string path;          // the path that was read
  double start_power = 0.0;  // the power the walk started from
  PvHours hours;             // the hours and the DC size of the preamble
  int values = 0;            // the hourly values reached: kPvHours for a whole file
};

// The PV file's check, on a thread of its own while the caller checks the
// other files (on the calling thread where no thread can start), and, for a
// study, the walk of the same bytes once the problems are in, while the
// study goes on: one read of the file serves the check and the load. The
// thread is joined when the walk is taken or the object dropped.
class PendingPvWalk {
 public:
  PendingPvWalk() = default;
  PendingPvWalk(const PendingPvWalk&) = delete;
  PendingPvWalk& operator=(const PendingPvWalk&) = delete;
  ~PendingPvWalk() { join(); }

  // Starts the check of the PV file `name` read at `path`; with `walk`, its
  // bytes are then walked from `pv_power`.
  void start(const std::string& name, const std::string& path, bool walk, double pv_power);
  // The file's problems, once its check is done; a failure of the check
  // (no memory) is raised here.
  std::vector<InputProblem> problems();
  // The walk of `path` from `pv_power`; null when the check read no such
  // file whole as a study reads it (one that is not a regular file, is
  // empty or larger than 64 MiB, or unreadable: the reader opens it
  // itself). A failure of the walk (no memory) is raised here.
  std::unique_ptr<PvFileWalk> take(const std::string& path, double pv_power);

 private:
  void run(const std::string& name, const std::string& path, bool walk, double pv_power) noexcept;
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable checked_;
  bool check_done_ = false;  // under mutex_
  std::vector<InputProblem> problems_;
  std::exception_ptr check_failure_;
  std::unique_ptr<PvFileWalk> walk_;
  std::exception_ptr walk_failure_;
};

// The bytes the check read of the other inputs, which a study's readers
// read as C streams, by the path read: regular files of 1 byte to 64 MiB.
class CheckedBytes {
 public:
  void keep(const std::string& path, std::string bytes);
  // The bytes read at `path`, or null.
  const std::string* find(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> files_;
};

// What a study's check hands to its readers, so that one read of each
// input serves the check and the load.
struct CheckedInputs {
  PendingPvWalk pv_walk;
  CheckedBytes bytes;
};

// The problems of the nine inputs; `path_of` gives the path that opens a
// name. At most a few problems of one kind are listed per file, then their
// count. With `for_load`, the PV file's bytes are walked from `pv_power`
// after its check, and the other files' bytes kept.
std::vector<InputProblem> check_inputs(
    const InputNames& inputs, const std::function<std::string(const std::string&)>& path_of,
    CheckedInputs* for_load = nullptr, double pv_power = 0.0);

}  // namespace sitesim
