// The commit the program was built from (git rev-parse HEAD at build time,
// "-dirty" after it for a tree with changes, "unknown" outside git), for
// --version and the study record.
#pragma once

namespace sitesim {

// The commit of this build, as above.
const char* build_commit() noexcept;

}  // namespace sitesim
