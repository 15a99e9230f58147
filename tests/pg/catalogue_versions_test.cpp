// Every PostgreSQL metric of the band "all" against the server the PG environment names: the
// local cluster, or under scripts/pg_versions.sh a stock server of each major version from 13
// to 18 (VELA_PG_MAJOR names the one expected). Run as a non-root agent, once in a database
// without extensions and once in one with pg_stat_statements and pg_buffercache, reading the
// server version once the way a run does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>

#include "base/text.h"
#include "collect/registry.h"
#include "collect/schedule.h"
#include "tests/pg/catalogue_shapes.h"
#include "tests/pg/pg_test_support.h"

namespace vela {
namespace {

using pgtest::LiveCollectEnv;

struct Database {
  const char* suffix;
  std::vector<const char*> extensions;
  // The metrics that fail there, each with the reason the failure is right.
  std::map<std::string, std::string> expectedFailures;
};

const Database kDatabases[] = {
    {"bare",
     {},
     {{"shared_buffer_usage", "reads pg_buffercache, which is not installed"},
      {"query_performance", "reads pg_stat_statements, which is not installed"}}},
    {"extended", {"pg_stat_statements", "pg_buffercache"}, {}},
};

std::string databaseName(const Database& db) {
  const char* tag = std::getenv("VELA_PG_TAG");
  return std::string("vela_pgver_") + (tag ? tag : "0") + "_" + db.suffix;
}

TEST(PgVersions, BandAllGivesEveryLineOrANamedFailure) {
  if (pgtest::isChildRun()) GTEST_SKIP();
  pgtest::dropLeftoversOfDeadRuns("vela_pgver_");
  auto child = pgtest::runSelfAs("postgres", "PgVersionsChild.BandAll",
                                 {{"VELA_PG_TAG", std::to_string(::getpid())}});
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

TEST(PgVersionsChild, BandAll) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PgVersions";
  const CollectorTable table = makeCollectorTable();
  auto shapes = pgtest::catalogueShapes();

  for (const Database& db : kDatabases) {
    SCOPED_TRACE(db.suffix);
    const std::string name = databaseName(db);
    std::vector<std::string> setup = {"DROP DATABASE IF EXISTS " + name + " WITH (FORCE)",
                                      "CREATE DATABASE " + name};
    ASSERT_TRUE(pgtest::postgresSql(setup));
    std::vector<std::string> extensions;
    for (const char* e : db.extensions) extensions.push_back(std::string("CREATE EXTENSION ") + e);
    if (!extensions.empty()) {
      ASSERT_TRUE(pgtest::postgresSql(extensions, name));
    }
    ::setenv("PGDATABASE", name.c_str(), 1);

    LiveCollectEnv live(::getuid());
    // The version as the run reads it, before any metric.
    const std::string version = live.psql.getPostgresVersion();
    auto number = pgtest::postgresValue("SHOW server_version_num");
    ASSERT_TRUE(number);
    EXPECT_EQ(live.ctx.pgVersionNum, std::stoi(*number)) << version;
    if (const char* major = std::getenv("VELA_PG_MAJOR")) {
      EXPECT_EQ(live.ctx.pgVersionNum / 10000, std::atoi(major)) << version;
    }
    const int versionReads = live.runner.started;

    for (const std::string& metric : getAllMetricNames(true)) {
      if (!isPostgreSQLMetric(metric)) continue;
      SCOPED_TRACE(metric);
      const Collector* collector = table.find(metric);
      ASSERT_NE(collector, nullptr);
      auto shape = std::find_if(shapes.begin(), shapes.end(),
                                [&](const auto& s) { return s.metric == metric; });
      ASSERT_NE(shape, shapes.end()) << "no line shape for " << metric;
      auto result = (*collector)(live.env);
      if (auto failure = db.expectedFailures.find(metric); failure != db.expectedFailures.end()) {
        EXPECT_FALSE(result) << failure->second << ": " << listText(*result);
        continue;
      }
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_LE(result->size(), shape->maxLines) << listText(*result);
      // Single-line metrics give their line on every server.
      if (shape->minLines == 1 && shape->maxLines == 1) {
        EXPECT_EQ(result->size(), 1u) << listText(*result);
      }
      std::regex re(shape->line);
      for (const auto& line : *result) EXPECT_TRUE(std::regex_match(line, re)) << line;
    }
    // The version was read once; every other program started was one statement.
    EXPECT_EQ(live.runner.started - versionReads, live.ctx.queryCount);
    EXPECT_EQ(versionReads, 1);

    ::unsetenv("PGDATABASE");
    EXPECT_TRUE(pgtest::postgresSql({"DROP DATABASE " + name + " WITH (FORCE)"}));
  }
}

}  // namespace
}  // namespace vela
