// Frequency bands: a band name such as "03m" or "01h" and its cycle length.
#pragma once

#include <cstdint>
#include <string_view>

namespace vela {

// The band's cycle length in seconds: "NNm" gives NN × 60, "NNh" NN × 3600 (NN > 0); any
// other name gives 180.
int64_t freqToSeconds(std::string_view band);

}  // namespace vela
