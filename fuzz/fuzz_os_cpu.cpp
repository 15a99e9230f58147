// The processor parsers: /proc/cpuinfo, `top -bn1`, sensor files and /proc/stat.
#include "collect/os/cpu.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

// Runs one text through four parsers and checks each result separately; the MHz and steal results
// must also keep their shape when the text is swapped for its twin.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OutsideInput in(data, size);

  std::string mhz = parseCPUMHz(in.text);
  checkSameShape(mhz, parseCPUMHz(in.twin), "cpu MHz keeps one field");
  if (in.utf8) check(validUtf8(mhz), "cpu MHz stays UTF-8", mhz);

  std::string usage = parseCPUUsage(in.text);
  // An empty string would pass the digit search, which finds no offending character in it, so
  // emptiness is tested first.
  check(!usage.empty() && usage.find_first_not_of("0123456789.") == std::string::npos,
        "cpu usage is a number", usage);

  std::string celsius = parseMillidegrees(in.text);
  check(celsius.size() >= 4 && celsius.back() == 'C', "temperature ends in C", celsius);

  std::string steal = parseCPUSteal(in.text);
  checkSameShape(steal, parseCPUSteal(in.twin), "steal keeps one field");
  return 0;
}
