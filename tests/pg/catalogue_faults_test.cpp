// The catalogue against a database that holds what real servers hold and earlier statements
// got wrong: a table named with capitals and a blank, twenty tables without indexes, tables
// vacuumed only by hand and only by autovacuum, a role whose name begins with "pg", query
// texts holding "|" and line breaks, an upper-case VACUUM, and a psqlrc that turns timing on
// and prints NULL as text.
//
// The collectors run as a non-root agent (the postgres account, psql by name) in a child
// process whose PSQLRC names that psqlrc and whose PGDATABASE is the fixture database; the
// child also builds and drops the fixture. The server is whichever the PG environment names:
// the local cluster, or a server of another major version started by scripts/pg_versions.sh,
// which also sets VELA_PG_PRIVATE=1 (nobody else uses the server: its shared counters may be
// reset).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "base/text.h"
#include "collect/registry.h"
#include "tests/pg/catalogue_shapes.h"
#include "tests/pg/pg_test_support.h"

namespace vela {
namespace {

using pgtest::LiveCollectEnv;
using pgtest::postgresSql;
using pgtest::postgresValue;
using pgtest::waitForValue;

Result<Lines> collectByName(std::string_view name, LiveCollectEnv& live) {
  static const CollectorTable table = makeCollectorTable();
  const Collector* collector = table.find(name);
  if (collector == nullptr) return fail("no collector for " + std::string(name));
  return (*collector)(live.env);
}

std::string show(const Result<Lines>& result) {
  if (!result) return "error: " + result.error().message();
  return listText(*result);
}

bool anyLineMatches(const Lines& lines, const std::string& pattern) {
  std::regex re(pattern);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return std::regex_match(l, re); });
}

// Every line of `name` has the metric's shape (a split row or a forged field breaks it).
void expectShape(std::string_view name, const Result<Lines>& result) {
  ASSERT_TRUE(result) << name << ": " << show(result);
  auto shapes = pgtest::catalogueShapes();
  auto shape = std::find_if(shapes.begin(), shapes.end(),
                            [&](const auto& s) { return s.metric == name; });
  ASSERT_NE(shape, shapes.end()) << name;
  std::regex re(shape->line);
  for (const auto& line : *result) EXPECT_TRUE(std::regex_match(line, re)) << name << ": " << line;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Names of this run's objects: the parent's process id, so that a later run can tell
// leftovers of a dead run from objects of a running one.
struct Names {
  explicit Names(const std::string& tag)
      : database("vela_pgfault_" + tag),
        emptyDatabase("vela_pgfault_" + tag + "_empty"),
        role("pgvela_" + tag),
        app("vela_pgfault_" + tag) {}
  std::string database, emptyDatabase, role, app;
};

// Starts the fault child as the postgres account with the fixture's environment and checks
// that its one test passed. Holds the cluster lock: the child resets pg_stat_statements.
void runFaultChild(const std::string& test) {
  pgtest::ClusterLock lock("vela_pgcat");
  pgtest::dropLeftoversOfDeadRuns("vela_pgfault_", "pgvela_");
  const std::string tag = std::to_string(::getpid());
  char dirTemplate[] = "/tmp/vela_pgfault.XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  const std::string psqlrc = dir + "/psqlrc";
  // What an operator may keep in the account's ~/.psqlrc; psql -X must ignore it.
  std::ofstream(psqlrc) << "\\timing on\n\\pset null '(null)'\n";
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  std::filesystem::permissions(psqlrc, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::others_read);
  auto child = pgtest::runSelfAs("postgres", "PgCatalogueFaultsChild." + test,
                                 {{"PGDATABASE", Names(tag).database},
                                  {"PSQLRC", psqlrc},
                                  {"VELA_PG_TAG", tag}});
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

// The fixture, built by the child as the postgres account; dropped again by its destructor.
class FaultDatabase {
 public:
  FaultDatabase() : names_(env("VELA_PG_TAG")) {
    step("databases", postgresSql({"DROP DATABASE IF EXISTS " + names_.database + " WITH (FORCE)",
                                   "DROP DATABASE IF EXISTS " + names_.emptyDatabase +
                                       " WITH (FORCE)",
                                   "DROP ROLE IF EXISTS " + names_.role,
                                   "CREATE DATABASE " + names_.database,
                                   "CREATE DATABASE " + names_.emptyDatabase,
                                   "CREATE ROLE " + names_.role}));
    step("tables",
         sql({"CREATE TABLE \"Big Table\" (id int, v text) WITH (autovacuum_enabled = false)",
              "INSERT INTO \"Big Table\" SELECT g, md5(g::text) FROM generate_series(1, 3000) g",
              "DELETE FROM \"Big Table\" WHERE id % 2 = 0",
              "CREATE TABLE indexed (id int PRIMARY KEY)",
              "INSERT INTO indexed SELECT generate_series(1, 100)",
              "DO $$BEGIN FOR i IN 1..20 LOOP "
              "EXECUTE format('CREATE TABLE noidx_%s (v int)', i); END LOOP; END$$",
              "CREATE TABLE manual_only (v int) WITH (autovacuum_enabled = false)",
              "INSERT INTO manual_only VALUES (1)", "VACUUM manual_only"}));
    // More scans than any other table: it sorts first in the access listing.
    step("scans", sql(std::vector<std::string>(30, "SELECT count(*) FROM indexed")));
    // Each session's counters reach the shared statistics as it ends.
    if (!waitForValue(stat("n_dead_tup", "Big Table"), "1500", 10, names_.database) ||
        !waitForValue(stat("vacuum_count", "manual_only"), "1", 10, names_.database)) {
      step("statistics", fail("table statistics never arrived"));
    }
  }
  ~FaultDatabase() {
    sessions_.clear();
    (void)postgresSql({"DROP DATABASE IF EXISTS " + names_.database + " WITH (FORCE)",
                       "DROP DATABASE IF EXISTS " + names_.emptyDatabase + " WITH (FORCE)",
                       "DROP ROLE IF EXISTS " + names_.role});
  }

  const Names& names() const { return names_; }
  const std::string& problem() const { return problem_; }

  Result<std::string> sql(const std::vector<std::string>& statements) {
    return postgresSql(statements, names_.database);
  }
  static std::string stat(const std::string& column, const std::string& table) {
    return "SELECT " + column + " FROM pg_stat_user_tables WHERE relname = '" + table + "'";
  }
  void step(const std::string& what, const Result<std::string>& result) {
    if (!result && problem_.empty()) problem_ = what + ": " + result.error().message();
  }

  // A psql session in the fixture database that runs `statement` until the fixture goes;
  // its pid once pg_stat_activity shows it with the wait event `waitEvent`.
  std::string startSession(const std::string& statement, const std::string& waitEvent) {
    const std::string app = names_.app + "_" + std::to_string(sessions_.size());
    sessions_.push_back(std::make_unique<pgtest::BackgroundSession>(std::vector<std::string>{
        "env", "PGAPPNAME=" + app, "psql", "-X", "-d", names_.database, "-c", statement}));
    const std::string where = " FROM pg_stat_activity WHERE application_name = '" + app + "'";
    if (!waitForValue("SELECT count(*)" + where + " AND wait_event = '" + waitEvent + "'", "1",
                      10)) {
      step("session " + app, fail("never reached " + waitEvent));
      return "";
    }
    auto pid = postgresValue("SELECT pid" + where);
    return pid ? *pid : "";
  }

 private:
  Names names_;
  std::string problem_;
  std::vector<std::unique_ptr<pgtest::BackgroundSession>> sessions_;
};

TEST(PgCatalogueFaults, CatalogueReadsTheFixtureDatabaseRight) {
  if (pgtest::isChildRun()) GTEST_SKIP();
  runFaultChild("Catalogue");
}

TEST(PgCatalogueFaultsChild, Catalogue) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PgCatalogueFaults";
  FaultDatabase db;
  ASSERT_EQ(db.problem(), "");
  const Names& names = db.names();
  LiveCollectEnv live(::getuid());

  // The psqlrc's timing line and NULL text stay out: one line, and NULL states as "".
  EXPECT_EQ(*collectByName("pg_replica", live), Lines{"PRIMARY"});
  auto states = collectByName("conn_by_state", live);
  ASSERT_TRUE(states) << show(states);
  EXPECT_TRUE(anyLineMatches(*states, "\\|\\d+")) << show(states);
  expectShape("conn_by_state", states);

  // Names with capitals and a blank are looked up quoted.
  auto top = collectByName("top_tables", live);
  EXPECT_TRUE(top && anyLineMatches(*top, "public\\.Big Table\\|" SIZE "\\|[1-9]\\d*")) << show(top);
  auto owners = collectByName("table_size_users", live);
  EXPECT_TRUE(owners && anyLineMatches(*owners, "postgres\\|\\d+_tables\\|" SIZE)) << show(owners);
  auto bloat = collectByName("table_bloat", live);
  EXPECT_TRUE(bloat && anyLineMatches(*bloat, "public\\.Big Table\\|1500\\|1500\\|50\\.00\\|" SIZE))
      << show(bloat);

  // Tables without indexes read 0 index scans and do not crowd out the others.
  auto access = collectByName("table_access_stats", live);
  ASSERT_TRUE(access) << show(access);
  EXPECT_EQ(access->size(), 20u) << show(access);
  EXPECT_TRUE(anyLineMatches(*access, "public\\.indexed\\|[1-9]\\d*\\|\\d+\\|100\\|0\\|0"))
      << show(access);
  EXPECT_TRUE(anyLineMatches(*access, "public\\.noidx_\\d+\\|0\\|0\\|0\\|0\\|0")) << show(access);

  // Units may be absent; the setting keeps its line.
  auto config = collectByName("pg_config_critical", live);
  EXPECT_TRUE(config && anyLineMatches(*config, "max_connections\\|\\d+\\|")) << show(config);

  // Roles whose name begins with "pg" are listed; the reserved "pg_" ones are not.
  auto roles = collectByName("role_permissions", live);
  ASSERT_TRUE(roles) << show(roles);
  EXPECT_TRUE(anyLineMatches(*roles, names.role + "(\\|false){6}")) << show(roles);
  EXPECT_FALSE(anyLineMatches(*roles, "pg_.*")) << show(roles);

  // A table vacuumed only by hand has no autovacuum time: an empty field, not a lost line.
  auto vacuums = collectByName("vacuum_stats", live);
  EXPECT_TRUE(vacuums && anyLineMatches(*vacuums, "public\\.manual_only\\|" STAMP "\\|\\|1\\|0"))
      << show(vacuums);

  // A fresh database's multixact horizon is young, nowhere near wraparound.
  auto multixacts = collectByName("multixact_usage", live);
  ASSERT_TRUE(multixacts) << show(multixacts);
  std::smatch m;
  auto line = std::find_if(multixacts->begin(), multixacts->end(), [&](const std::string& l) {
    return startsWith(l, names.database + "|");
  });
  ASSERT_NE(line, multixacts->end()) << show(multixacts);
  ASSERT_TRUE(std::regex_match(*line, m, std::regex("[^|]+\\|(\\d+)\\|[0-9,]+_until_wraparound")))
      << *line;
  EXPECT_LT(std::stoll(m[1]), 1000000) << *line;

  // A database without any scan reads 0, not nothing.
  ::setenv("PGDATABASE", names.emptyDatabase.c_str(), 1);
  EXPECT_EQ(*collectByName("index_usage", live),
            Lines{"0%_index_usage|0_total_tables|0_without_index_scans"});
  ::setenv("PGDATABASE", names.database.c_str(), 1);

  // pg_stat_statements, loaded at start and installed here: statement texts with "|" and a
  // line break stay on one line of their own, and a statement that read no block keeps its
  // line with an empty hit share.
  auto loaded = postgresValue(
      "SELECT count(*) FROM pg_settings WHERE name = 'pg_stat_statements.max'");
  ASSERT_TRUE(loaded && *loaded == "1") << "pg_stat_statements is not preloaded on this server";
  ASSERT_TRUE(db.sql({"CREATE EXTENSION pg_stat_statements", "SELECT pg_stat_statements_reset()",
                      "SELECT pg_sleep(0.01) AS \"vela|\nfault\""}));
  auto performance = collectByName("query_performance", live);
  expectShape("query_performance", performance);
  EXPECT_TRUE(performance && anyLineMatches(*performance, "1\\|.*\\|\\|SELECT pg_sleep\\(\\$1\\) AS "
                                                          "\"vela  fault\""))
      << show(performance);
  auto failed = collectByName("failed_queries", live);
  EXPECT_TRUE(failed && anyLineMatches(*failed, "\\d+")) << show(failed);
  auto jit = collectByName("jit_stats", live);
  EXPECT_TRUE(jit && anyLineMatches(*jit, "\\d+\\|JIT_(enabled|disabled_or_no_activity)"))
      << show(jit);

  // VACUUM in capitals counts; the collector's own statement does not. The expected count is
  // read around the collector. An autovacuum worker can come and go between the three reads
  // without changing the count before and after, so a mismatch is tried again; a collector
  // that counted itself would be one too high every time.
  auto vacuumCountMatches = [&] {
    const std::string others =
        "SELECT count(*) FROM pg_stat_activity WHERE query ~* 'vacuum' AND pid <> pg_backend_pid()";
    std::string seen;
    for (int attempt = 0; attempt < 10; ++attempt) {
      auto before = postgresValue(others);
      auto counted = collectByName("vacuum_activity", live);
      auto after = postgresValue(others);
      if (!before || !counted || !after || *before != *after) continue;
      if (*counted == Lines{*before}) return *before;
      seen += "\n  counted " + show(counted) + " around " + *before;
    }
    ADD_FAILURE() << "vacuum activity never matched the count around it:" << seen;
    return std::string();
  };
  vacuumCountMatches();
  db.startSession("BEGIN; LOCK TABLE manual_only IN SHARE UPDATE EXCLUSIVE MODE; "
                  "SELECT pg_sleep(600)",
                  "PgSleep");
  db.startSession("VACUUM manual_only", "relation");
  ASSERT_EQ(db.problem(), "");
  EXPECT_NE(vacuumCountMatches(), "0");

  // A running query whose text holds "|" and a line break is one line of four fields.
  const std::string sleeper = db.startSession("SELECT pg_sleep(600) AS \"vela|\nnow\"", "PgSleep");
  ASSERT_EQ(db.problem(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto now = collectByName("active_queries_now", live);
  expectShape("active_queries_now", now);
  EXPECT_TRUE(now && anyLineMatches(*now, sleeper + "\\|" + names.app +
                                              "_\\d\\|SELECT pg_sleep\\(600\\) AS \"vela  now\"\\|.*"))
      << show(now);
}

// Autovacuum visits a database once per autovacuum_naptime and long-running queries need 30
// seconds, so this test waits: about a minute on the local cluster.
TEST(PgCatalogueFaults, AutovacuumOnlyTableAndLongRunningQuery) {
  if (pgtest::isChildRun()) GTEST_SKIP();
  runFaultChild("Waiting");
}

TEST(PgCatalogueFaultsChild, Waiting) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PgCatalogueFaults";
  FaultDatabase db;
  ASSERT_EQ(db.problem(), "");
  LiveCollectEnv live(::getuid());
  ASSERT_TRUE(db.sql({"CREATE TABLE auto_only (v int) WITH (autovacuum_vacuum_threshold = 0, "
                      "autovacuum_vacuum_scale_factor = 0)",
                      "INSERT INTO auto_only SELECT generate_series(1, 100)",
                      "DELETE FROM auto_only WHERE v <= 50"}));
  const auto started = std::chrono::steady_clock::now();
  const std::string sleeper = db.startSession("SELECT pg_sleep(600) AS \"vela|\nlong\"", "PgSleep");
  ASSERT_EQ(db.problem(), "");

  auto naptime = postgresValue("SELECT setting FROM pg_settings WHERE name = 'autovacuum_naptime'");
  ASSERT_TRUE(naptime);
  EXPECT_TRUE(waitForValue(FaultDatabase::stat("autovacuum_count > 0", "auto_only"), "t",
                           2 * std::stod(*naptime) + 30, db.names().database))
      << "autovacuum never vacuumed the table";
  std::this_thread::sleep_until(started + std::chrono::seconds(31));

  // Vacuumed only by autovacuum: the manual time is an empty field.
  auto vacuums = collectByName("vacuum_stats", live);
  EXPECT_TRUE(vacuums && anyLineMatches(*vacuums, "public\\.auto_only\\|\\|" STAMP "\\|0\\|[1-9]\\d*"))
      << show(vacuums);

  auto running = collectByName("long_running_queries", live);
  expectShape("long_running_queries", running);
  EXPECT_TRUE(running && anyLineMatches(*running, sleeper + "\\|postgres\\|" + db.names().app +
                                                      "_0\\|\\d+\\|SELECT pg_sleep\\(600\\) AS "
                                                      "\"vela  long\""))
      << show(running);
}

// Right after a restart or a reset the background writer and checkpointer counters are 0:
// the shares they feed read 0 and the lines stay. Only on a server of its own.
TEST(PgCatalogueFaults, CountersJustResetKeepTheirLines) {
  if (pgtest::isChildRun()) GTEST_SKIP();
  if (env("VELA_PG_PRIVATE") != "1") GTEST_SKIP() << "needs a server of its own";
  runFaultChild("Reset");
}

TEST(PgCatalogueFaultsChild, Reset) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PgCatalogueFaults";
  // No fixture database here: the counters are the server's.
  ::setenv("PGDATABASE", "postgres", 1);
  LiveCollectEnv live(::getuid());
  auto version = postgresValue("SHOW server_version_num");
  ASSERT_TRUE(version);
  std::vector<std::string> resets = {"SELECT pg_stat_reset_shared('bgwriter')"};
  if (std::stoi(*version) >= 170000) {
    resets.push_back("SELECT pg_stat_reset_shared('checkpointer')");
    resets.push_back("SELECT pg_stat_reset_shared('io')");
  }
  ASSERT_TRUE(postgresSql(resets));
  for (const char* metric : {"bgwriter_pressure", "checkpoint_performance", "bgwriter_stats",
                             "checkpoint_stats"}) {
    auto result = collectByName(metric, live);
    expectShape(metric, result);
    EXPECT_EQ(result ? result->size() : 0u, 1u) << metric << ": " << show(result);
  }
}

}  // namespace
}  // namespace vela
