/*
 * Converts band names to cycle seconds by delegating to bandCycleSeconds.
 */
#include "common/band.h"

#include "base/band.h"

namespace vela {

int64_t freqToSeconds(std::string_view band) {
  constexpr int64_t kDefault = 180;
  return bandCycleSeconds(band).value_or(kDefault);
}

}  // namespace vela
