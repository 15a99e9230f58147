// The schedule file: the metric names of a band. The input is the file's text; the first line
// of the input names the band that is read.
#include "collect/schedule.h"
#include "common/run_context.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view band = input.substr(0, std::min(input.find('\n'), size_t{16}));
  const std::string path = scratchDir("fuzz_schedule") + "/pg_vela.onconfig";
  writeScratchFile(path, input);

  for (bool pgAvailable : {true, false}) {
    RunContext ctx;
    ctx.configPath = path;
    ctx.pgAvailable = pgAvailable;
    auto names = readMetricsFromConfig(ctx, band);
    check(names.has_value(), "a readable schedule file gives a list");
    for (const auto& name : *names) {
      check(!name.empty(), "no empty metric name");
      check(name.find(',') == std::string::npos, "metric name holds no comma", name);
      // The built-in list of "all" keeps a few PostgreSQL-named metrics on purpose.
      bool builtIn = band.empty() || band == "all";
      if (!pgAvailable && !builtIn) check(!isPostgreSQLMetric(name), "no PostgreSQL metric without a server");
    }
  }
  return 0;
}
