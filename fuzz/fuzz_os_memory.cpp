// The memory parsers: `vmstat 1 2`, /proc/meminfo, /proc/pressure/memory and `free -m`.
#include "collect/os/memory.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string twin = withoutBars(input);
  const bool utf8 = validUtf8(input);

  auto both = [&](auto parse, const char* what) {
    std::string out = parse(input);
    checkSameShape(out, parse(twin), what);
    if (utf8) check(validUtf8(out), what, out);
  };
  both(parseSwapActivity, "swap activity keeps its fields");
  both(parseMemoryBuffers, "memory buffers keep their fields");
  both(parseSwapUsage, "swap usage keeps its fields");
  both(parseMemoryPressure, "memory pressure keeps its fields");
  both(parseMemoryUsage, "memory usage keeps its fields");
  both(parsePageCacheStats, "page cache keeps its fields");
  return 0;
}
