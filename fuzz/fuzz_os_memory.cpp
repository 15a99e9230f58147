// The memory parsers: `vmstat 1 2`, /proc/meminfo, /proc/pressure/memory and `free -m`.
#include "collect/os/memory.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

// Hands each parser to the shared checkLine as a function, together with the text of the rule it
// must keep, so one input goes through all six and no call depends on another's result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutsideInput in(data, size);

  in.checkLine(parseSwapActivity, "swap activity keeps its fields");
  in.checkLine(parseMemoryBuffers, "memory buffers keep their fields");
  in.checkLine(parseSwapUsage, "swap usage keeps its fields");
  in.checkLine(parseMemoryPressure, "memory pressure keeps its fields");
  in.checkLine(parseMemoryUsage, "memory usage keeps its fields");
  in.checkLine(parsePageCacheStats, "page cache keeps its fields");
  return 0;
}
