/*
 * Checks the processor collectors, feeding commands through the scripted runner and files through
 * a fixture directory given to TestEnv as its root. The parsers are also called directly with odd
 * text. Failure takes two forms that callers see differently: usage and core count return an
 * error, while frequency, temperature and steal time answer with a fixed line.
 */
#include <gtest/gtest.h>

#include "collect/os/cpu.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixture;
using testing::fixturePath;
using testing::TestEnv;

TEST(CPUUsage, ReadsUserShareFromBothSummaryLineForms) {
  EXPECT_EQ(parseCPUUsage(fixture("os/top/procps4.txt")), "3.1");  // "%Cpu(s):  3.1 us,"
  EXPECT_EQ(parseCPUUsage(fixture("os/top/procps3.txt")), "3.1");  // "Cpu(s):  3.1%us,"
  // Output without a summary line counts as "0"; an error is kept for a top that fails to run.
  EXPECT_EQ(parseCPUUsage("top - 10:00:00 up 1 day\nTasks: 1 total\n"), "0");
  // A full processor leaves no blank between the label and the number.
  EXPECT_EQ(parseCPUUsage("%Cpu(s):100.0 us,  0.0 sy,  0.0 ni,  0.0 id\n"), "100.0");
  EXPECT_EQ(parseCPUUsage("Cpu(s):100.0%us,  0.0%sy\n"), "100.0");

  TestEnv t;
  t.runner.serve("top -bn1", fixture("os/top/procps3.txt"));
  EXPECT_EQ(collectCPUUsage(t.env), Lines{"3.1"});
  TestEnv broken;
  EXPECT_FALSE(collectCPUUsage(broken.env).has_value()) << "a failing top is an error";
}

TEST(CPUCores, TrimsNprocAndFailsWithoutIt) {
  TestEnv t;
  t.runner.serve("nproc", "8\n");
  EXPECT_EQ(collectCPUCores(t.env), Lines{"8"});
  TestEnv missing;
  EXPECT_FALSE(collectCPUCores(missing.env).has_value());
}

TEST(CPUFrequency, FrequencyAndGovernorWithTheirFallbacks) {
  const char* kGovernor = "cat /sys/devices/system/cpu/cpu0/cpufreq/scaling_governor";
  TestEnv full;
  full.runner.serve("cat /proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 2394.454\ncache size\t: 1 KB\n")
      .serve(kGovernor, "performance\n");
  EXPECT_EQ(collectCPUFrequency(full.env), Lines{"freq=2394.454MHz|governor=performance"});

  // A virtual machine without "cpu MHz" and without cpufreq.
  TestEnv bare;
  bare.runner.serve("cat /proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv8\n");
  EXPECT_EQ(collectCPUFrequency(bare.env), Lines{"freq=unknownMHz|governor=unknown"});

  TestEnv none;
  // With cpuinfo readable but lacking the clock, the unit stays ("unknownMHz"); when the command
  // itself fails, the unit is gone too.
  EXPECT_EQ(collectCPUFrequency(none.env), Lines{"freq=unknown|governor=unknown"});
}

TEST(CPUTemperature, FirstReadableSensorWins) {
  struct Case {
    const char* root;
    const char* want;
  } cases[] = {
      {"os/sensor_thermal", "45.0C"},
      {"os/sensor_coretemp", "38.5C"},  // only the hwmon* pattern matches
      {"os/empty", "no_sensor"},  // no sensor file at all
  };
  for (const auto& c : cases) {
    TestEnv t(fixturePath(c.root));
    EXPECT_EQ(collectCPUTemperature(t.env), Lines{c.want}) << c.root;
  }
  // A sensor whose content is no number reads as zero degrees, not as "no_sensor".
  EXPECT_EQ(parseMillidegrees("not a number\n"), "0.0C");
}

TEST(CPUStealTime, ShareOfStealInTheAggregateLine) {
  // steal 400 of 1000+0+500+8000+100+0+0+400 = 10000
  TestEnv t(fixturePath("os/proc_stat"));
  // 400 / 10000 * 100 = 4.00, a percentage with two decimals.
  EXPECT_EQ(collectCPUStealTime(t.env), Lines{"4.00"});
  // The per-core line must not stand in for the aggregate: cpu0 would give 8 of 36, or 22.22. The
  // "cpu" line itself is too short to hold a steal column, so the share is 0.00.
  EXPECT_EQ(parseCPUSteal("cpu0 1 2 3 4 5 6 7 8\ncpu  1 2 3\n"), "0.00");
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectCPUStealTime(missing.env), Lines{"ERROR"});
}

}  // namespace
}  // namespace vela
