/*
 * Checks the memory collectors at two levels: parse functions get literal text, and collect
 * functions run against a TestEnv that supplies either a fixture root for kernel files or a runner
 * with canned program output. A command the runner was not told to serve fails, which is how an
 * absent program is played. Failure has two forms that must stay apart: a returned "ERROR" line
 * and a result without a value.
 */
#include <gtest/gtest.h>

#include "collect/os/memory.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixture;
using testing::fixturePath;
using testing::TestEnv;

TEST(Meminfo, BuffersSwapAndPageCacheWithAndWithoutSwap) {
  struct Case {
    const char* root;
    const char* buffers;
    const char* swap;
    const char* pageCache;
  } cases[] = {
      {"os/meminfo_swap", "3|476|23.2", "2047|1023|50.0",
       "Cached:488180|SwapCached:1024|Dirty:148|Writeback:0|AnonPages:198608"},
      {"os/meminfo_no_swap", "200|1024|2.0", "no_swap",
       "Cached:1048576|SwapCached:0|Dirty:12|Writeback:0|AnonPages:734003"},
  };
  for (const auto& c : cases) {
    TestEnv t(fixturePath(c.root));
    // The kB figures become whole MB by truncation: 488180 kB cached is 476.7 MB and prints as
    // 476.
    EXPECT_EQ(collectMemoryBuffers(t.env), Lines{c.buffers}) << c.root;
    EXPECT_EQ(collectSwapUsage(t.env), Lines{c.swap}) << c.root;
    EXPECT_EQ(collectPageCacheStats(t.env), Lines{c.pageCache}) << c.root;
  }
}

TEST(Meminfo, MissingKeysAndUnreadableFile) {
  EXPECT_EQ(parsePageCacheStats("MemTotal: 1 kB\nDirty: 5 kB\n"),
            "Cached:0|SwapCached:0|Dirty:5|Writeback:0|AnonPages:0");
  // Empty input leaves the total at 0, and the percentage must then be 0.0 rather than a division
  // by zero.
  EXPECT_EQ(parseMemoryBuffers(""), "0|0|0.0");

  TestEnv t(fixturePath("os/empty"));
  EXPECT_EQ(collectMemoryBuffers(t.env), Lines{"ERROR"});
  EXPECT_EQ(collectSwapUsage(t.env), Lines{"ERROR"});
  EXPECT_FALSE(collectPageCacheStats(t.env).has_value()) << "page cache reports the error";
}

// A negative counter is garbage, not a count: taken as 0, it cannot overflow the used amount.
TEST(Meminfo, NegativeSwapCountersCountAsZero) {
  // Subtracting the negative free amount would overflow; with it read as 0, used equals the total,
  // 2097152 / 1024 = 2048 MB.
  EXPECT_EQ(parseSwapUsage("SwapTotal: 2097152 kB\nSwapFree: -9223372036854775808 kB\n"),
            "2048|2048|100.0");
  EXPECT_EQ(parseSwapUsage("SwapTotal: -4096 kB\nSwapFree: 0 kB\n"), "no_swap");
}

TEST(SwapActivity, SecondSampleOrError) {
  EXPECT_EQ(parseSwapActivity(fixture("os/vmstat/two_samples.txt")), "in=12|out=34");
  EXPECT_EQ(parseSwapActivity(fixture("os/vmstat/one_sample.txt")), "ERROR");
  // Swap-in and swap-out are the seventh and eighth fields, so a seven-field row lacks the second.
  EXPECT_EQ(parseSwapActivity("a\nb\nc\n1 2 3 4 5 6 7\n"), "ERROR");  // seven fields

  TestEnv t;
  t.runner.serve("vmstat 1 2", fixture("os/vmstat/two_samples.txt"));
  EXPECT_EQ(collectSwapActivity(t.env), Lines{"in=12|out=34"});
  TestEnv missing;
  EXPECT_EQ(collectSwapActivity(missing.env), Lines{"ERROR"});
}

TEST(MemoryPressure, OnePartPerKindOrTheDefault) {
  const char* kDefault = "someavg10=0.00=avg60=0.00|fullavg10=0.00=avg60=0.00";
  EXPECT_EQ(parseMemoryPressure("some avg10=0.12 avg60=0.05 avg300=0.01 total=1234\n"
                                "full avg10=0.00 avg60=0.02 avg300=0.00 total=99\n"),
            "someavg10=0.12=avg60=0.05|fullavg10=0.00=avg60=0.02");
  // Enough fields but neither wanted key: the values stay empty, and no part is made for the
  // absent "full" line.
  EXPECT_EQ(parseMemoryPressure("some total=5 avg300=1\n"), "someavg10==avg60=");
  EXPECT_EQ(parseMemoryPressure("some avg10=1\n"), kDefault);  // two fields only

  TestEnv noPSI;  // kernel without pressure information: cat fails
  EXPECT_EQ(collectMemoryPressure(noPSI.env), Lines{kDefault});
}

TEST(MemoryUsage, FreeSummaryOrFallback) {
  // 397 / 24105 is 1.647 percent, printed as 1.65.
  EXPECT_EQ(parseMemoryUsage("               total        used        free\n"
                             "Mem:           24105         397       23480\n"
                             "Swap:              0           0           0\n"),
            "24105|397|1.65");
  // A zero total skips the division and prints a bare 0.
  EXPECT_EQ(parseMemoryUsage("Mem:   0   0   0\n"), "0|0|0");
  TestEnv missing;
  EXPECT_FALSE(collectMemoryUsage(missing.env).has_value());
}

}  // namespace
}  // namespace vela
