/*
 * Checks how the metric schedule is created, found and parsed, and which metrics a band yields
 * with and without a PostgreSQL server. Each fixture test starts with a scratch directory and a
 * context whose configPath names a file that does not exist yet. The test then writes that file
 * itself or lets checkConfigFile or createDefaultConfig do it, and reads bands back through the
 * same context. Switching ctx.pgAvailable between two reads shows the effect of the server on
 * otherwise equal input.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/run_context.h"
#include "base/text.h"
#include "collect/schedule.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::ScratchDir;

class ScheduleTest : public ::testing::Test {
 protected:
  RunContext ctx;
  ScratchDir dir;

  void SetUp() override {
    ctx.configPath = dir.file("pg_vela.onconfig");
    ctx.pgAvailable = true;
  }
  // A failed read is recorded as a test failure and becomes an empty list, so the test can go on.
  // Tests that expect an error call readMetricsFromConfig directly.
  std::vector<std::string> read(const std::string& freq) {
    auto names = readMetricsFromConfig(ctx, freq);
    EXPECT_TRUE(names.has_value());
    return names.value_or(std::vector<std::string>{});
  }
};

TEST_F(ScheduleTest, DefaultFileIsWrittenOnceWithItsBands) {
  ASSERT_TRUE(checkConfigFile(ctx));
  struct stat st;
  ASSERT_EQ(::stat(ctx.configPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(dir.read("pg_vela.onconfig"), defaultScheduleText());
  // split keeps the empty piece after the final newline, so 192 ended lines give 193 parts.
  EXPECT_EQ(split(defaultScheduleText(), '\n').size(), 193u);  // 192 lines, each ended

  EXPECT_EQ(read("03m").size(), 131u);
  EXPECT_EQ(read("01m"), std::vector<std::string>{"_random_pad_30k"});
  EXPECT_EQ(read("15m").size(), 4u);
  EXPECT_EQ(read("60m").size(), 6u);
  // A band without metrics is an empty list, not an error: read() would have flagged an error.
  EXPECT_TRUE(read("05m").empty());

  // The same file is filtered at reading time: 131 names shrink to 45 once the 86 that need a
  // server are dropped.
  ctx.pgAvailable = false;
  auto osOnly = read("03m");
  EXPECT_EQ(osOnly.size(), 45u);
  EXPECT_TRUE(std::none_of(osOnly.begin(), osOnly.end(), isPostgreSQLMetric));

  // An existing file is never overwritten.
  dir.write("pg_vela.onconfig", "[BEGIN-EXECUTION-AREA]\n[03m]\nuptime\n");
  // Finding a file already there counts as success. The one-line file makes an overwrite visible,
  // since the default would give 131 names.
  ASSERT_TRUE(createDefaultConfig(ctx));
  EXPECT_EQ(read("03m"), std::vector<std::string>{"uptime"});
}

TEST_F(ScheduleTest, ReadingRules) {
  dir.write("pg_vela.onconfig",
            "[03m]\nbefore_area\n"
            "[BEGIN-EXECUTION-AREA]\n"
            "# comment\n"
            "[03M]\nupper_band\n"
            "[03m]\n"
            "  Cpu_Usage  \n"
            "cpu_usage, extra, fields\n"
            " , empty first field\n"
            "\n"
            "no_such_metric\n"
            "[15m]\nother\n"
            "[03m]\nsecond_section\n"
            "[END-EXECUTION-AREA]\n"
            "[t01]\nafter_end\n");
  // Names are trimmed, cut at the first comma and lower-cased, and duplicates stay. Sections
  // outside the execution area do not count, nor does a second [03m], so before_area and
  // second_section are absent.
  EXPECT_EQ(read("03m"), (std::vector<std::string>{"cpu_usage", "cpu_usage", "no_such_metric"}));
  // Band names keep their case, unlike metric names: [03M] and [03m] are two bands.
  EXPECT_EQ(read("03M"), std::vector<std::string>{"upper_band"});
  EXPECT_TRUE(read("t01").empty());
  ctx.pgAvailable = false;
  // Unknown names count as PostgreSQL metrics and are dropped without a server.
  EXPECT_EQ(read("03m"), (std::vector<std::string>{"cpu_usage", "cpu_usage"}));
}

TEST_F(ScheduleTest, BandAllUsesTheBuiltInListsWithoutTheFile) {
  auto full = read("all");
  EXPECT_EQ(full.size(), 121u);
  EXPECT_EQ(full.front(), "pg_database_size");
  EXPECT_EQ(read(""), full);
  ctx.pgAvailable = false;
  auto os = read("all");
  EXPECT_EQ(os.size(), 58u);
  // Seven names in the built-in list for a missing server are still classed as PostgreSQL metrics,
  // so this list is not passed through the filter that a band from the file gets.
  EXPECT_EQ(std::count_if(os.begin(), os.end(), isPostgreSQLMetric), 7);
}

TEST_F(ScheduleTest, UnreadableFileIsAnError) {
  // SetUp only chooses the path; with no checkConfigFile call before it, the read meets a missing
  // file.
  auto names = readMetricsFromConfig(ctx, "03m");
  ASSERT_FALSE(names.has_value());
  EXPECT_TRUE(startsWith(names.error().message(), "failed to read config file: "));
}

TEST_F(ScheduleTest, CreationFailureIsReported) {
  // A missing file is created, but a missing parent directory is not.
  ctx.configPath = dir.file("missing-dir/pg_vela.onconfig");
  auto created = checkConfigFile(ctx);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(startsWith(created.error().message(), "failed to create config file: "));
}

TEST_F(ScheduleTest, ADanglingLinkGetsTheDefaultFileWhereItPoints) {
  // The operator keeps the schedule elsewhere and links it in; the real file is not there yet.
  std::filesystem::create_directory(dir.file("etc"));
  // A relative target is resolved from the link's own directory, so it leads to etc/ inside the
  // scratch directory.
  std::filesystem::create_symlink("etc/pg_vela.onconfig", ctx.configPath);
  ::testing::internal::CaptureStdout();
  Status created = createDefaultConfig(ctx);
  Status checked = checkConfigFile(ctx);
  std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_EQ(dir.read("etc/pg_vela.onconfig"), defaultScheduleText());
  // The link must survive. Renaming a finished file over configPath would replace the link and
  // leave etc/ empty.
  EXPECT_TRUE(std::filesystem::is_symlink(ctx.configPath));
  size_t first = console.find("Creating default configuration file");
  ASSERT_NE(first, std::string::npos) << console;
  // One creation message for two calls: checkConfigFile finds the new file through the link and
  // writes nothing.
  EXPECT_EQ(console.find("Creating default configuration file", first + 1), std::string::npos)
      << console;
  EXPECT_NE(console.find("Configuration file created"), std::string::npos) << console;
  EXPECT_EQ(read("15m").size(), 4u);

  // A link whose directory is missing cannot be followed: that is a failure, not a success.
  ctx.configPath = dir.file("elsewhere.onconfig");
  std::filesystem::create_symlink("missing-dir/pg_vela.onconfig", ctx.configPath);
  ::testing::internal::CaptureStdout();
  created = createDefaultConfig(ctx);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(created);
  EXPECT_TRUE(startsWith(created.error().message(), "failed to create config file: "));
}

TEST_F(ScheduleTest, UnicodeSpaceAroundLinesAndNames) {
  // In UTF-8 each of these takes more than one byte, so trimming byte by byte with ASCII rules
  // would leave them attached to the names.
  const std::string nbsp = "\u00a0", ideographic = "\u3000", nextLine = "\u0085";
  dir.write("pg_vela.onconfig", nbsp + "[BEGIN-EXECUTION-AREA]" + nbsp + "\n" +
                                    ideographic + "[03m]\n" +
                                    nbsp + nbsp + "CPU_USAGE\n" +
                                    "\t" + nbsp + "MEMORY_USAGE" + nextLine + ", extra\n" +
                                    nbsp + "#" + " commented out\n" +
                                    "[END-EXECUTION-AREA]\n");
  // U+0085 stands between the name and the comma, so the first field needs trimming again after
  // the line is cut. The "#" is recognised although a no-break space precedes it.
  EXPECT_EQ(read("03m"), (std::vector<std::string>{"cpu_usage", "memory_usage"}));
}

TEST_F(ScheduleTest, AFifoInPlaceOfTheFileIsAnErrorNotAHang) {
  ASSERT_EQ(::mkfifo(ctx.configPath.c_str(), 0644), 0);
  ASSERT_TRUE(checkConfigFile(ctx));  // it exists; reading it is what fails
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. The time
  // limit turns such a hang into a failed check.
  EXPECT_TRUE(testing::finishesInTime(
      [&] {
        auto names = readMetricsFromConfig(ctx, "03m");
        return !names && startsWith(names.error().message(), "failed to read config file: ");
      },
      10));
}

TEST(MetricKinds, OperatingSystemSet) {
  for (auto name : {"cpu_usage", "memory_detail", "kelvane_backup", "_random_pad_30k", "uptime"}) {
    EXPECT_FALSE(isPostgreSQLMetric(name)) << name;
  }
  // Anything not in the operating system set counts as a PostgreSQL metric. The lookup is
  // case-sensitive, so names must be lower-cased first, as the schedule reader does.
  for (auto name : {"pg_uptime", "os_info", "unknown_thing", "CPU_USAGE"}) {
    EXPECT_TRUE(isPostgreSQLMetric(name)) << name;
  }
}

}  // namespace
}  // namespace vela
