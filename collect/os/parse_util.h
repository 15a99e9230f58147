// Number helpers shared by the operating-system and HA parsers.
//
// Collectors read counters out of kernel files and program output; a counter that does not
// parse counts as 0 rather than failing the metric, so these helpers never report an error.
#pragma once

#include <cstdint>
#include <string_view>

namespace vela::osparse {

// The whole text as a decimal integer (optional sign), or 0.
int64_t toInt(std::string_view text);
// The whole text as a decimal floating-point number, or 0.
double toFloat(std::string_view text);

}  // namespace vela::osparse
