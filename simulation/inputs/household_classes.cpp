// The household consumption classes as the four profile files give them:
// each class's summer and winter profiles (weekday, weekend), and its
// air-conditioning shares.
#include <cstdio>
#include <string>

#include "ground/c_file.h"
#include "model/simulation.h"

namespace sitesim {

namespace {

using ProfileArray = float (ConsumptionClass::*)[kSlotsPerDay];

// 48 rows of ten values: weekday and weekend/holiday profile of each class.
void read_profile_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray wd,
                       ProfileArray we) {
  (void)std::fscanf(in, "%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\n");
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    // After the end every read fails alike: none is made.
    if (std::fscanf(in, "%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", &(c[0].*wd)[hh],
                    &(c[0].*we)[hh], &(c[1].*wd)[hh], &(c[1].*we)[hh], &(c[2].*wd)[hh],
                    &(c[2].*we)[hh], &(c[3].*wd)[hh], &(c[3].*we)[hh], &(c[4].*wd)[hh],
                    &(c[4].*we)[hh]) == EOF)
      break;
  }
}

// 48 rows of five values: the air-conditioning share of each class.
void read_cond_rows(FILE* in, ConsumptionClass (&classes)[kClasses], ProfileArray share) {
  for (int hh = 0; hh < kSlotsPerDay; ++hh) {
    ConsumptionClass* const c = classes;
    if (std::fscanf(in, "%f\t%f\t%f\t%f\t%f\n", &(c[0].*share)[hh], &(c[1].*share)[hh],
                    &(c[2].*share)[hh], &(c[3].*share)[hh], &(c[4].*share)[hh]) == EOF)
      break;
  }
}

// Whether both files of a pair opened; reports the first that did not, and
// then neither is read (the one that did open is closed with its owner).
bool both_open(const CFile& first, const CFile& second) {
  const CFile* const failed = !first ? &first : !second ? &second : nullptr;
  if (failed == nullptr) return true;
  std::printf("Unable to open file %s", failed->name().c_str());
  return false;
}

}  // namespace

void simulation::read_consumption_classes(const char* summer_path, const char* winter_path) {
  guarded(failures_, "simulation::read_consumption_classes", [&] {
    CFile fpsummer = open_input(summer_path, shown_input_name(summer_path));
    CFile fpwinter = open_input(winter_path, shown_input_name(winter_path));
    if (!both_open(fpsummer, fpwinter)) return;
    read_profile_rows(fpsummer.get(), cons_classes, &ConsumptionClass::summer_wd,
                      &ConsumptionClass::summer_we);
    read_profile_rows(fpwinter.get(), cons_classes, &ConsumptionClass::winter_wd,
                      &ConsumptionClass::winter_we);
    fpsummer.warn_on_read_failure();
    fpwinter.warn_on_read_failure();
    fpsummer.close();
    fpwinter.close();
    const HouseholdModel& model = site_.households;
    for (std::size_t k = 0; k < kClasses; ++k) {
      cons_classes[k].accept_prob = model.accept_prob[k];
      cons_classes[k].reduction_slots = model.reduction_slots[k];
    }
  });
}

void simulation::read_consumptionconditioning_classes(const char* holiday_path,
                                                      const char* weekday_path) {
  guarded(failures_, "simulation::read_consumptionconditioning_classes", [&] {
    CFile fpwe = open_input(holiday_path, shown_input_name(holiday_path));
    CFile fpwd = open_input(weekday_path, shown_input_name(weekday_path));
    if (!both_open(fpwe, fpwd)) return;
    read_cond_rows(fpwe.get(), cons_classes, &ConsumptionClass::cond_we);
    read_cond_rows(fpwd.get(), cons_classes, &ConsumptionClass::cond_wd);
    fpwe.warn_on_read_failure();
    fpwd.warn_on_read_failure();
    fpwe.close();
    fpwd.close();
  });
}

}  // namespace sitesim
