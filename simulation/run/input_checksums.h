// The SHA-256 of a study's nine inputs for its record, summed on a thread
// of their own while the study runs (on the caller's when no thread can
// start): the sums read only the inputs' copies, which nothing changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ground/spare_threads.h"
#include "site/study_record.h"

namespace sitesim {

class InputChecksums {
 public:
  // Starts summing the inputs of `sim` as study_inputs would.
  explicit InputChecksums(const simulation& sim);
  InputChecksums(const InputChecksums&) = delete;
  InputChecksums& operator=(const InputChecksums&) = delete;

  // The inputs with their checksums, once summed; a failure of the sums
  // (no memory) is raised here.
  std::vector<InputFile> take();

 private:
  std::vector<InputFile> inputs_;
  std::vector<std::string> read_paths_;  // the bytes each sum reads
  std::optional<JobBeside> sums_;
};

}  // namespace sitesim
