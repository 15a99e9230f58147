/*
 * Runs the collection engine on scripted programs and small collector tables, then checks the
 * payload, the console text and the counters left in the run context. The fixture's collect()
 * writes a schedule holding the one band b and sends header, metric lines and footer through a
 * single PayloadWriter, so the first line it returns is the header and the last the footer.
 * Durations differ from run to run and are masked before comparing. The plain tests at the end
 * need no fixture: they cover tag naming, the built-in collector table against the default
 * schedule, and the random padding.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/run_context.h"
#include "base/text.h"
#include "collect/engine.h"
#include "collect/os/disk.h"
#include "collect/psql.h"
#include "collect/registry.h"
#include "collect/schedule.h"
#include "support/collect_env.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::ScriptedRunner;
using testing::ScratchDir;

// The lines are captured by value, so the collector can run repeatedly after the argument is gone.
Collector returning(Lines lines) {
  return [lines](CollectEnv&) -> Result<Lines> { return lines; };
}
Collector failing() {
  return [](CollectEnv&) -> Result<Lines> { return fail("boom"); };
}

// The references point into test, which therefore has to stay declared before them. GoogleTest
// builds a new fixture for each test, so counters and failed names start afresh.
class EngineTest : public ::testing::Test {
 protected:
  testing::TestEnv test;
  RunContext& ctx = test.ctx;
  ScriptedRunner& runner = test.runner;
  CollectEnv& env = test.env;
  ScratchDir dir;

  void SetUp() override {
    ctx.pgAvailable = true;
    ctx.configPath = dir.file("pg_vela.onconfig");
    // The header and footer carry a hash of this name; HeaderAndFooter expects the one for
    // db1.example.com.
    runner.serve("hostname -f", "db1.example.com\n");
  }

  // The payload of one band, with each duration replaced by "T" so lines compare exactly.
  std::vector<std::string> collect(const std::string& schedule, const CollectorTable& table) {
    dir.write("pg_vela.onconfig", "[BEGIN-EXECUTION-AREA]\n[b]\n" + schedule);
    PayloadWriter writer;
    writeHeader(writer, "b", runner);
    ::testing::internal::CaptureStdout();
    // The metrics have to be collected before the footer is written, because the footer prints the
    // counters that this call leaves in ctx.
    collectAllMetrics(writer, readMetricsFromConfig(ctx, "b").value(), env, table);
    console_ = ::testing::internal::GetCapturedStdout();
    writeFooter(writer, "b", ctx, runner);
    writer.flush();
    std::vector<std::string> lines = split(writer.bytes(), '\n');
    EXPECT_EQ(lines.back(), "");  // every line ends with a line feed
    lines.pop_back();
    for (auto& l : lines) {
      // Header and footer stay unmasked, since HeaderAndFooter reads their fields by position.
      if (l[0] == '#') continue;
      // A line without a bar is one single field, as when the duration stands alone, so the field
      // then starts at 0.
      size_t start = l.rfind('|') == std::string::npos ? 0 : l.rfind('|') + 1;
      std::string last = l.substr(start);
      // A duration is digits with exactly three decimals: "0.012" has size 5 and its point at
      // index 1. A value such as "99" is too short and stays. A collector line ending in "1.234"
      // would be masked too, so test data must avoid that form.
      if (last.size() >= 5 && last[last.size() - 4] == '.' &&
          last.find_first_not_of("0123456789.") == std::string::npos) {
        l = l.substr(0, start) + "T";
      }
    }
    return lines;
  }
  std::string console_;
};

TEST_F(EngineTest, FramesTheFourLineForms) {
  CollectorTable table({
      {"one_field", returning({"a|b"})},
      {"many_fields", returning({"a|b|c|d"})},
      {"no_lines", returning({})},
      {"two_lines", returning({"x", "y|z"})},
      {"pg_broken", failing()},
  });
  auto lines = collect("one_field\nmany_fields\nno_lines\ntwo_lines\npg_broken\n", table);
  // Ten lines are the header, eight metric lines and the footer.
  ASSERT_EQ(lines.size(), 10u);
  // With one bar in the collector's line the duration joins it; the line with three bars below
  // gets its duration on a line of its own.
  EXPECT_EQ(lines[1], "ONE_FIELD|a|b|T");
  EXPECT_EQ(lines[2], "MANY_FIELDS|a|b|c|d");
  EXPECT_EQ(lines[3], "T");
  EXPECT_EQ(lines[4], "T");  // success without lines: the duration alone
  EXPECT_EQ(lines[5], "TWO_LINES|x");
  EXPECT_EQ(lines[6], "TWO_LINES|y|z");
  EXPECT_EQ(lines[7], "T");
  // The tag drops pg_, while failedMetrics keeps the name as the schedule spells it.
  EXPECT_EQ(lines[8], "BROKEN|ERROR|T");
  EXPECT_EQ(ctx.attemptedCount, 5);
  EXPECT_EQ(ctx.successCount, 4);
  EXPECT_EQ(ctx.failedMetrics, std::vector<std::string>{"pg_broken"});
  ASSERT_EQ(ctx.metricTimes.size(), 5u);
  EXPECT_FALSE(ctx.metricTimes[4].Success);
}

// Tags are read from the start of a line, so a break inside a value would let its remainder pass
// for another metric or for a footer.
TEST_F(EngineTest, LineBreaksInsideALineCannotForgeLines) {
  CollectorTable table({
      {"single", returning({"pg1\nCPU_USAGE|99"})},
      {"several", returning({"a\r\n#F03M", "b"})},
  });
  auto lines = collect("single\nseveral\n", table);
  ASSERT_EQ(lines.size(), 6u) << join(lines, "\n");
  EXPECT_EQ(lines[1], "SINGLE|pg1 CPU_USAGE|99|T");
  // Carriage return and line feed are replaced one by one, which leaves two spaces here.
  EXPECT_EQ(lines[2], "SEVERAL|a  #F03M");
  EXPECT_EQ(lines[3], "SEVERAL|b");
  EXPECT_EQ(lines[4], "T");
}

// A collector that answers a failing program with a fallback value still fails its metric
// when the program was killed at its time limit; programs that merely fail keep the fallback.
TEST_F(EngineTest, ProgramKilledAtItsTimeLimitFailsTheMetric) {
  const std::string kMount = "mount | grep -E 'ro,|,ro' | wc -l";
  // The watch takes the runner's place in the environment, so programs started through it are seen
  // by the watch, which records those killed at their limit.
  TimeLimitWatch watch(runner);
  CollectEnv watched{ctx, watch, env.fs, test.psql, test.settings};
  watched.watch = &watch;
  CollectorTable table({
      {"filesystem_status", collectFilesystemStatus},
      {"disk_space", collectDiskSpace},
  });

  runner.serveTimeout(kMount).serveTimeout("df -h");
  // The schedule is written by hand because collect() would run the metrics with the fixture's own
  // env instead of watched.
  dir.write("pg_vela.onconfig", "[BEGIN-EXECUTION-AREA]\n[b]\nfilesystem_status\ndisk_space\n");
  PayloadWriter writer;
  ::testing::internal::CaptureStdout();
  collectAllMetrics(writer, readMetricsFromConfig(ctx, "b").value(), watched, table);
  ::testing::internal::GetCapturedStdout();
  writer.flush();
  EXPECT_NE(writer.bytes().find("FILESYSTEM_STATUS|ERROR|"), std::string::npos) << writer.bytes();
  EXPECT_NE(writer.bytes().find("DISK_SPACE|ERROR|"), std::string::npos) << writer.bytes();
  EXPECT_EQ(ctx.failedMetrics, (std::vector<std::string>{"filesystem_status", "disk_space"}));
  ASSERT_EQ(watch.expired().size(), 2u);
  EXPECT_EQ(watch.expired()[0], "time limit of 10s exceeded, killed: bash -c " + kMount);
  // Called without the engine, the collector itself returns the time limit as its error; the
  // command line appears only in the watch's text.
  auto direct = collectDiskSpace(watched);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message(), "time limit of 10s exceeded, killed");

  // mount missing altogether: the collector's own fallback, a success.
  testing::TestEnv missing;
  // Nothing is served to this runner here, so the programs fail without reaching a time limit and
  // quiet has no expiry to report.
  TimeLimitWatch quiet(missing.runner);
  CollectEnv plain{missing.ctx, quiet, missing.env.fs, missing.psql, missing.settings};
  plain.watch = &quiet;
  missing.ctx.configPath = ctx.configPath;
  PayloadWriter second;
  ::testing::internal::CaptureStdout();
  collectAllMetrics(second, readMetricsFromConfig(missing.ctx, "b").value(), plain, table);
  ::testing::internal::GetCapturedStdout();
  second.flush();
  EXPECT_NE(second.bytes().find("FILESYSTEM_STATUS|ERROR|0."), std::string::npos)
      << second.bytes();
  // The fallback value is itself ERROR, so the payload line begins just as it did after the
  // timeout. Only failedMetrics tells the two apart: filesystem_status is missing from it now.
  EXPECT_EQ(missing.ctx.failedMetrics, std::vector<std::string>{"disk_space"});
}

TEST_F(EngineTest, HeaderAndFooter) {
  CollectorTable table({{"ok", returning({"1"})}, {"bad", failing()}});
  auto lines = collect("ok\nbad\nok\n", table);
  const std::string expectedHash = "a3535cdd2628";  // md5("db1.example.com"), first 12 digits
  ASSERT_GE(lines.size(), 2u);
  const std::string& header = lines.front();
  // The parts are tag, twelve characters not compared here, six digits, hash and SN, 37 in all.
  // Hence the offsets below: 17 = 5 + 12, 23 = 17 + 6 and 35 = 23 + 12.
  ASSERT_EQ(header.size(), 5u + 12 + 6 + 12 + 2);
  EXPECT_EQ(header.substr(0, 5), "#AALL");
  EXPECT_EQ(header.substr(17, 6), "316131");
  EXPECT_EQ(header.substr(23, 12), expectedHash);
  EXPECT_EQ(header.substr(35), "SN");

  auto footer = split(lines.back(), '|');
  ASSERT_EQ(footer.size(), 9u);
  EXPECT_EQ(footer[0].substr(0, 3), "#FB");
  // The tag #FB is two characters shorter than #AALL, so the same parts sit two places earlier
  // than in the header.
  EXPECT_EQ(footer[0].substr(15, 6), "316131");
  EXPECT_EQ(footer[0].substr(21), expectedHash + "SN");
  // The schedule ok, bad, ok gives three attempts, two successes and one failure, each padded to
  // three digits.
  EXPECT_EQ(footer[1], "003");
  EXPECT_EQ(footer[2], "002");
  EXPECT_EQ(footer[3], "001");
  EXPECT_EQ(footer[4].size() - footer[4].find('.'), 5u);  // four decimals
  EXPECT_EQ(footer[5], "000");
  EXPECT_EQ(footer[7], "0.000");
  EXPECT_EQ(footer[8], "0%");
}

TEST_F(EngineTest, HostHashFallsBackWhenHostnameFails) {
  // No answer is served for hostname -f, so the hash has to come from another source, yet keep its
  // twelve digits.
  ScriptedRunner broken;
  std::string viaFallback = getFQDNHash(broken);
  EXPECT_EQ(viaFallback.size(), 12u);
  EXPECT_NE(viaFallback, getFQDNHash(runner));
  EXPECT_EQ(getFQDNHash(runner), "a3535cdd2628");
}

TEST_F(EngineTest, UnknownNamesUseUpPositionsAndCountersKeepAllDigits) {
  CollectorTable table({{"ok", returning({"1"})}});
  collect("ok\nnope\nok\n", table);
  EXPECT_NE(console_.find("Unknown metric: nope"), std::string::npos);
  // The unknown name holds position 2, so the second ok is shown as 003 of 003 although only two
  // metrics were attempted.
  EXPECT_NE(console_.find("[003/003] ok..."), std::string::npos);
  EXPECT_EQ(ctx.attemptedCount, 2);

  // Three digits are a minimum width: 1234 must come out whole, not cut to fit.
  ctx.attemptedCount = 1234;
  ctx.successCount = 1000;
  ctx.failureCount = 234;
  PayloadWriter writer;
  writeFooter(writer, "man", ctx, runner);
  writer.flush();
  EXPECT_EQ(writer.bytes().substr(0, 5), "#FMAN");
  EXPECT_NE(writer.bytes().find("SN|1234|1000|234|"), std::string::npos);
}

TEST_F(EngineTest, PostgreSQLMetricsShowNotAvailableWithoutAServer) {
  ctx.pgAvailable = false;
  CollectorTable table({{"cpu_usage", returning({"1"})}, {"active_session_history", returning({"2"})}});
  // The band "all" in OS-only mode lists these without filtering.
  PayloadWriter writer;
  ::testing::internal::CaptureStdout();
  // find() gives a null pointer for a name it doesn't hold, so both names must be in the table
  // above.
  collectMetricWithIndex(writer, "active_session_history", *table.find("active_session_history"),
                         1, 2, env);
  collectMetricWithIndex(writer, "cpu_usage", *table.find("cpu_usage"), 2, 2, env);
  std::string console = ::testing::internal::GetCapturedStdout();
  writer.flush();
  EXPECT_NE(console.find("active_session_history... "), std::string::npos);
  EXPECT_NE(console.find("⚫ N/D"), std::string::npos);
  EXPECT_NE(console.find("✅ OK"), std::string::npos);
  // N/D concerns the console only: the collector still ran, and its value 2 is in the payload.
  EXPECT_TRUE(startsWith(writer.bytes(), "ACTIVE_SESSION_HISTORY|2|"));
}

TEST(MetricTag, RemovesTheFirstPgPrefixAndUpperCases) {
  // Only one pg_ goes, wherever it first occurs: ha_pg_pg_x loses the one after ha_ and keeps the
  // next. Names with and without the prefix can share a tag, as the two slow_queries rows show.
  const std::pair<const char*, const char*> cases[] = {
      {"pg_database_size", "DATABASE_SIZE"}, {"pg_slow_queries", "SLOW_QUERIES"},
      {"slow_queries", "SLOW_QUERIES"},      {"pg_uptime", "UPTIME"},
      {"_random_pad_30k", "_RANDOM_PAD_30K"}, {"ha_pg_pg_x", "HA_PG_X"},
  };
  for (auto [name, tag] : cases) EXPECT_EQ(metricTag(name), tag);
}

TEST(CollectorTableTest, HoldsEveryScheduleNameOnce) {
  CollectorTable table = makeCollectorTable();
  // Adding or removing a collector means changing this count as well.
  EXPECT_EQ(table.entries().size(), 157u);
  std::set<std::string_view> names;
  for (const auto& e : table.entries()) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_TRUE(static_cast<bool>(e.collect)) << e.name << " has no collector";
  }

  // Every name of every band of the default schedule, and of the built-in "all" lists, has a
  // collector: a misspelt name there would be collected as an unknown metric on every host.
  testing::TestEnv test;
  ScratchDir dir;
  test.ctx.pgAvailable = true;
  dir.write("pg_vela.onconfig", std::string(defaultScheduleText()));
  test.ctx.configPath = dir.file("pg_vela.onconfig");
  size_t bands = 0, listed = 0;
  for (const auto& raw : split(std::string(defaultScheduleText()), '\n')) {
    std::string_view line = trimSpace(raw);
    // A band heading is a name in brackets, at least three characters long. The length is tested
    // first, so front() and back() are not called on an empty line.
    if (line.size() < 3 || line.front() != '[' || line.back() != ']' ||
        line.find("EXECUTION-AREA") != std::string_view::npos) {
      continue;
    }
    std::string band(line.substr(1, line.size() - 2));
    auto scheduled = readMetricsFromConfig(test.ctx, band);
    ASSERT_TRUE(scheduled.has_value()) << band;
    ++bands;
    listed += scheduled->size();
    for (const auto& name : *scheduled) {
      EXPECT_NE(table.find(name), nullptr) << "band " << band << " lists " << name;
    }
  }
  // These lower bounds keep the test from passing when the scan finds no headings and the loop
  // checks nothing.
  EXPECT_GE(bands, 5u);
  EXPECT_GT(listed, 131u);  // band 03m alone lists 131
  for (bool pg : {true, false}) {
    for (const auto& name : getAllMetricNames(pg)) {
      EXPECT_NE(table.find(name), nullptr) << "\"all\" lists " << name;
    }
  }
}

TEST(RandomPad, ThirtyThousandAlphanumerics) {
  testing::TestEnv test;
  CollectEnv& env = test.env;
  auto lines = collectRandomPad30k(env);
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].size(), 30000u);
  EXPECT_EQ((*lines)[0].find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos);
  // Two calls must differ, so a constant text of the right length would not pass.
  EXPECT_NE((*lines)[0], (*collectRandomPad30k(env))[0]);
}

}  // namespace
}  // namespace vela
