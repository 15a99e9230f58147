// One run of the built agent, band 03m, in full mode against the local cluster, as root and
// from a fresh directory: the PostgreSQL part of the payload it prints in local mode.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/text.h"
#include "collect/engine.h"
#include "collect/registry.h"
#include "collect/schedule.h"
#include "support/scratch.h"
#include "tests/pg/pg_test_support.h"

namespace vela {
namespace {

const std::string kRule = std::string(100, '=');

TEST(PgAgentRun, Band03mInFullModeFromAFreshDirectory) {
  // No catalogue fixture at the same time: its extensions would change which metrics fail.
  pgtest::ClusterLock lock("vela_pgcat");
  testing::ScratchDir dir;
  testing::BinaryRun run = testing::runAgentIn(dir, {"-local-only", "-freq", "03m"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(std::regex_search(run.out, std::regex("PostgreSQL: Version 15\\.\\d+ connected")))
      << run.out;

  size_t rule = run.out.rfind("\n" + kRule + "\n");
  ASSERT_NE(rule, std::string::npos) << run.out;
  const std::string payload = run.out.substr(rule + kRule.size() + 2);
  auto lines = nonEmptyLines(payload);
  ASSERT_GE(lines.size(), 3u) << payload;
  EXPECT_TRUE(startsWith(lines.front(), "#AALL")) << lines.front();
  ASSERT_TRUE(startsWith(lines.back(), "#F03M")) << lines.back();

  // Every PostgreSQL statement of the band ran once: 79 collectors of the PostgreSQL groups
  // (86 names, seven of them fixed answers, which start no psql) and the memory settings.
  auto footer = split(lines.back(), '|');
  ASSERT_EQ(footer.size(), 9u) << lines.back();
  EXPECT_EQ(footer[5], "080") << lines.back();

  // The error lines of PostgreSQL metrics. (Tags an operating-system metric shares are left
  // out: operating-system collectors may answer the word ERROR as their value.)
  std::set<std::string> pgTags, osTags;
  const CollectorTable table = makeCollectorTable();
  for (const auto& entry : table.entries()) {
    (isPostgreSQLMetric(entry.name) && entry.name != "memory_detail" ? pgTags : osTags)
        .insert(metricTag(entry.name));
  }
  std::set<std::string> errors;
  std::regex errorLine("([A-Z_0-9]+)\\|ERROR\\|\\d+\\.\\d{3}");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_match(line, m, errorLine) && pgTags.count(m[1]) == 1 &&
        osTags.count(m[1]) == 0) {
      errors.insert(m[1]);
    }
  }
  // Two fixed answers read ERROR and count as collected; the others are failures.
  for (const char* fixed : {"ACTIVE_SESSION_HISTORY", "COMPLETE_SCHEMA_SNAPSHOT"}) {
    EXPECT_EQ(errors.erase(fixed), 1u) << fixed;
  }
  EXPECT_GE(std::stoul(footer[3]), errors.size()) << payload;
  // Only SHARED_BUFFER_USAGE may fail: it needs pg_buffercache installed in the postgres
  // database. Nothing else does.
  const std::set<std::string> pgMayFail = {"SHARED_BUFFER_USAGE"};
  for (const auto& tag : errors) EXPECT_EQ(pgMayFail.count(tag), 1u) << tag << " failed";
  EXPECT_EQ(payload.find("\nMEMORY_DETAIL|ERROR|"), std::string::npos);

  // Lines whose value is fixed on a primary, under their payload tags.
  for (const char* expected :
       {"\nREPLICA\\|PRIMARY\\|\\d+\\.\\d{3}\n",
        "\nWAL_RECEIVER_STATUS\\|NOT_A_REPLICA\\|primary_server\\|\\d+\\.\\d{3}\n",
        "\nUPTIME\\|(\\d+ days? )?\\d\\d:\\d\\d:\\d\\d\\|\\d+\\.\\d{3}\n",
        "\nCONNECTIONS\\|\\d+/\\d+\\|\\d+\\.\\d{3}\n",
        "\nCOMMIT_LAG\\|0\\|\\d+\\.\\d{3}\n",
        "\nPREPARED_STATEMENTS\\|0_statements\\|0_bytes\\|0_avg_size\\|\\d+\\.\\d{3}\n",
        "\nTOP_QUERIES_TIME\\|pg_stat_statements_required\\|0\\.000\n",
        "\nMEMORY_DETAIL\\|\\d+\\|\\d+[kMG]B\\|\\d+[kMG]B\\|\\d+[kMG]B\n\\d+\\.\\d{3}\n"}) {
    EXPECT_TRUE(std::regex_search(payload, std::regex(expected))) << expected << "\n" << payload;
  }
}

}  // namespace
}  // namespace vela
