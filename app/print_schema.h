// --print-schema: what scripts that read sitesim's files take from the
// program instead of keeping copies (the report, the batch, the tests).
#pragma once

namespace sitesim {

// Writes, as TOML, the columns of every output file without a header line
// and the type and accepted range of every site-file key; 1 when writing
// standard output fails.
int print_schema();

}  // namespace sitesim
