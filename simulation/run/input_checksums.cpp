#include "run/input_checksums.h"

#include <utility>

#include "ground/spare_threads.h"
#include "site/site_file.h"

namespace sitesim {

InputChecksums::InputChecksums(const simulation& sim) {
  SiteModel model = sim.site();
  for (const auto& [key, name] : input_fields(model)) {
    inputs_.push_back(InputFile{key, sim.source_path(*name), ""});
    read_paths_.push_back(sim.input_path(*name));
  }
  if (!spare_threads_allowed()) {
    sum();
    return;
  }
  try {
    thread_ = std::thread([this] { sum(); });
  } catch (const std::exception&) {  // no thread, or no memory for its state
    sum();
  }
}

InputChecksums::~InputChecksums() {
  if (thread_.joinable()) thread_.join();
}

std::vector<InputFile> InputChecksums::take() {
  if (thread_.joinable()) thread_.join();
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::move(inputs_);
}

void InputChecksums::sum() noexcept {
  try {
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      inputs_[i].sha256 = sha256_of_file(read_paths_[i]);
  } catch (...) {
    failure_ = std::current_exception();
  }
}

}  // namespace sitesim
