/*
 * Constant tables give the column names of four output files, and headerless_files() returns a
 * view of them that stays valid for the whole program.
 */
#include "outputs/headerless_columns.h"

namespace sitesim {

namespace {

constexpr std::string_view kMyResultCheck[] = {
    "day",        "hh",       "pre_battcharge", "post_battcharge", "current_cons",
    "energ_grid", "re_waste", "re_waste_total", "ev_energy"};
constexpr std::string_view kPrice[] = {"price"};
constexpr std::string_view kEvs[] = {"day", "ev_energy"};

// Both price files share one column list.
constexpr HeaderlessFile kFiles[] = {
    {"my_result_check.txt", kMyResultCheck, false},
    {"evs_energy_consumption.txt", kEvs, true},
    {"energyprice.txt", kPrice, false},
    {"energyprice_nohouse.txt", kPrice, false},
};

}  // namespace

std::span<const HeaderlessFile> headerless_files() { return kFiles; }

}  // namespace sitesim
