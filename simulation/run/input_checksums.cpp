/*
 * Lists a simulation's input files, then hashes them in a job that take() waits for.
 */
#include "run/input_checksums.h"

#include "site/site_file.h"

namespace sitesim {

InputChecksums::InputChecksums(const simulation& sim) {
  SiteModel model = sim.site();
  for (const auto& [key, name] : input_fields(model)) {
    inputs_.push_back(InputFile{key, sim.source_path(*name), ""});
    read_paths_.push_back(sim.input_path(*name));
  }
  // Started last: the job indexes both vectors, so they must be complete.
  sums_.emplace([this] {
    for (std::size_t i = 0; i < inputs_.size(); ++i)
      inputs_[i].sha256 = sha256_of_file(read_paths_[i]);
  });
}

std::vector<InputFile> InputChecksums::take() {
  // The job writes into inputs_ until this returns; the move then empties it.
  sums_->wait();
  return std::move(inputs_);
}

}  // namespace sitesim
