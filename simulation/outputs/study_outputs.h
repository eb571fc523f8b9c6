// Every file a study writes into its directory, in one table: those it
// writes whole are removed when it starts, before anything is written, so
// that no file of an earlier study passes as this one's; those it appends to
// (the household and price files) keep their rows, and the study record
// says how many each held before the study. No input may be one of them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sitesim {

struct StudyOutput {
  const char* name;
  bool appended;  // rows are added to those of earlier studies
};

inline constexpr StudyOutput kStudyOutputs[] = {
    {"output_result.txt", false},
    {"summary.csv", false},
    {"traffic_matrix.csv", false},
    {"forecast_energy_consumption.csv", false},
    {"forecast_energy_consumption_ROD.csv", false},
    {"result_check.txt", false},
    {"result_check_small.txt", false},
    {"my_result_check.txt", false},
    {"evs_energy_consumption.txt", false},
    {"elconsumption_nomanagement.txt", true},
    {"elconsumption_management.txt", true},
    {"elconsumption_amountreduction.txt", true},
    {"elconsumption_reducedforcluster.txt", true},
    {"energyprice.txt", true},
    {"energyprice_nohouse.txt", true},
    {"sitesim-study.toml", false},  // replaced whole when the study ends
};

// The folder sitesim-report writes; removed at start when it holds a report.
inline constexpr const char* kReportFolder = "report";

// Removes from the study's folder `dir` (empty: the working directory) every
// output the study writes whole (not the record, which is replaced when the
// study ends), and the report folder; a file that cannot be removed is left
// (its open fails later).
void remove_whole_outputs(const std::string& dir = "");

// The lines each appended file of folder `dir` (empty: the working
// directory) holds now (0 for a missing file), by name.
std::vector<std::pair<std::string, long long>> appended_rows(const std::string& dir = "");

// The places of the study's outputs, seen from the working directory once
// for all the inputs that are checked against them.
class OutputPlaces {
 public:
  OutputPlaces();
  ~OutputPlaces();
  OutputPlaces(const OutputPlaces&) = delete;
  OutputPlaces& operator=(const OutputPlaces&) = delete;

  // The study output that `path` (as opened from the working directory) is,
  // or nullopt.
  std::optional<std::string> output_at(const std::string& path) const;

 private:
  struct Place;
  std::vector<Place> outputs_;
  std::optional<std::string> report_;  // the report folder's path, when it has one
};

// The same for one path.
std::optional<std::string> output_at(const std::string& path);

}  // namespace sitesim
