// The processor parsers: /proc/cpuinfo, `top -bn1`, sensor files and /proc/stat.
#include "collect/os/cpu.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string twin = withoutBars(input);
  const bool utf8 = validUtf8(input);

  std::string mhz = parseCPUMHz(input);
  checkSameShape(mhz, parseCPUMHz(twin), "cpu MHz keeps one field");
  if (utf8) check(validUtf8(mhz), "cpu MHz stays UTF-8", mhz);

  std::string usage = parseCPUUsage(input);
  check(!usage.empty() && usage.find_first_not_of("0123456789.") == std::string::npos,
        "cpu usage is a number", usage);

  std::string celsius = parseMillidegrees(input);
  check(celsius.size() >= 4 && celsius.back() == 'C', "temperature ends in C", celsius);

  std::string steal = parseCPUSteal(input);
  checkSameShape(steal, parseCPUSteal(twin), "steal keeps one field");
  return 0;
}
