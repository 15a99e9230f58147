// The PostgreSQL catalogue against the local PostgreSQL 15 cluster: every collector's line
// shape, the rows the fixture makes appear, the statements a stock server rejects, and the
// behaviour without a server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "base/text.h"
#include "collect/engine.h"
#include "collect/pg/catalogue.h"
#include "collect/registry.h"
#include "tests/pg/catalogue_fixture.h"
#include "tests/pg/catalogue_shapes.h"

namespace vela {
namespace {

using pgtest::CatalogueFixture;
using pgtest::LiveCollectEnv;

// Looks the collector up in a table built on the first call and shared by the later ones, then
// runs it in the caller's environment, so the counters of that environment move. An unknown name
// comes back as an error, which keeps a misspelt metric apart from a collector that succeeds with
// no lines.
Result<Lines> collectByName(std::string_view name, LiveCollectEnv& live) {
  static const CollectorTable table = makeCollectorTable();
  const Collector* collector = table.find(name);
  if (collector == nullptr) return fail("no collector for " + std::string(name));
  return (*collector)(live.env);
}

// The pattern has to cover a whole line, and one matching line is enough; an empty list gives
// false. So "ShareLock\\|[1-9]\\d*" finds "ShareLock|2" but neither "RowShareLock|2" nor
// "ShareLock|0".
bool anyLineMatches(const Lines& lines, const std::string& pattern) {
  std::regex re(pattern);
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return std::regex_match(l, re); });
}

// Text for failure messages. It covers both outcomes because the same message follows assertions
// on success and on content, and an error result has no lines to dereference.
std::string show(const Result<Lines>& result) {
  if (!result) return "error: " + result.error().message();
  return listText(*result);
}

using pgtest::ShapeCase;

const std::span<const ShapeCase> kShapes = pgtest::catalogueShapes();

// The cluster objects are built once for the suite and shared through a static pointer, while
// live_ is new for each test because googletest creates a fresh object per test. Exact checks such
// as queryCount == 5 depend on those counters starting at zero.
class PgCatalogueLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture_ = new CatalogueFixture(); }
  // Deleting the fixture here, not at program exit, removes the cluster objects and gives up the
  // cluster lock before later suites of this process run.
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so a fixture that did not come up
  // is reported as its own problem text and not as a series of missing rows.
  void SetUp() override { ASSERT_EQ(fixture_->problem(), ""); }

  static CatalogueFixture* fixture_;
  LiveCollectEnv live_;
};

CatalogueFixture* PgCatalogueLive::fixture_ = nullptr;

TEST_F(PgCatalogueLive, EveryCollectorGivesItsLineShape) {
  // The trace adds the metric name to each failure inside the loop, which otherwise would show
  // just a pattern and a line.
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.metric);
    auto result = collectByName(c.metric, live_);
    // Fatal, since the lines below dereference the result. The first collector that fails
    // therefore ends the test, and the metrics after it are not tried; wrong counts and shapes let
    // the loop go on.
    ASSERT_TRUE(result.has_value()) << show(result);
    EXPECT_GE(result->size(), c.minLines) << show(result);
    EXPECT_LE(result->size(), c.maxLines) << show(result);
    std::regex re(c.line);
    for (const auto& line : *result) EXPECT_TRUE(std::regex_match(line, re)) << line;
  }
  // One psql per collector; the fixed answers start none.
  EXPECT_EQ(live_.ctx.queryCount, static_cast<int64_t>(kShapes.size()) - 7);
}

// The numbers follow from the fixture's table: 3000 rows written and 2000 deleted leave 1000 live
// and 2000 dead, and 2000 / 3000 is 66.67%.
TEST_F(PgCatalogueLive, DeadRowsUnusedIndexAndMultixactsShowUp) {
  auto bloat = collectByName("bloat_estimation", live_);
  ASSERT_TRUE(bloat) << show(bloat);
  std::smatch m;
  ASSERT_TRUE(std::regex_match((*bloat)[0], m,
                               std::regex("table_bloat\\|(\\d+)_tables\\|(\\d+)_dead_tuples")));
  // Lower bounds only, because these are sums over the database and other tables may add dead rows
  // of their own.
  EXPECT_GE(std::stoll(m[1]), 1);
  EXPECT_GE(std::stoll(m[2]), 2000);

  auto estimate = collectByName("table_bloat_estimate", live_);
  ASSERT_TRUE(estimate);
  EXPECT_TRUE(anyLineMatches(*estimate, "vela_pgcat\\.dead_rows\\|1000\\|2000\\|66\\.67%"))
      << show(estimate);
  // Same table, other column order: this metric puts the dead rows before the live ones and prints
  // the percentage without a sign, so "2000|1000|66.67" here corresponds to "1000|2000|66.67%"
  // above.
  auto detail = collectByName("table_bloat", live_);
  ASSERT_TRUE(detail);
  EXPECT_TRUE(anyLineMatches(*detail, "vela_pgcat\\.dead_rows\\|2000\\|1000\\|66\\.67\\|" SIZE))
      << show(detail);
  auto access = collectByName("table_access_stats", live_);
  ASSERT_TRUE(access);
  EXPECT_TRUE(anyLineMatches(*access, "vela_pgcat\\.dead_rows\\|\\d+\\|0\\|3000\\|0\\|2000"))
      << show(access);
  auto scans = collectByName("full_table_scans", live_);
  ASSERT_TRUE(scans);
  EXPECT_TRUE(anyLineMatches(*scans, "vela_pgcat\\.dead_rows\\|[1-9]\\d*\\|[1-9]\\d*"))
      << show(scans);

  // The 0 is the scan count of the index, so no statement run while the fixture stands may use it.
  auto unused = collectByName("unused_indexes", live_);
  ASSERT_TRUE(unused);
  EXPECT_TRUE(anyLineMatches(*unused, "vela_pgcat\\.vela_pgcat_unused_idx\\|dead_rows\\|0\\|" SIZE))
      << show(unused);

  // Multixact ids wrap at 2^31 = 2,147,483,648. The pattern holds while at least 2,147,000,000
  // remain, which leaves room for several hundred thousand used ids before this test would notice.
  auto multixacts = collectByName("multixact_usage", live_);
  ASSERT_TRUE(multixacts);
  EXPECT_TRUE(anyLineMatches(*multixacts,
                             "vela_pgcat_mxact\\|\\d+\\|2,147,[0-9]{3},[0-9]{3}_until_wraparound"))
      << show(multixacts);
}

TEST_F(PgCatalogueLive, ReplicationSlotShowsUpInBothSlotListingsAndTheLag) {
  for (const char* metric : {"pg_repl_slots", "repl_slots"}) {
    auto slots = collectByName(metric, live_);
    ASSERT_TRUE(slots) << show(slots);
    // The third field is true just while something streams from the slot, so this also shows that
    // the fixture's receiver is still connected. The last field must have no minus sign here,
    // although the shape table allows one.
    EXPECT_TRUE(anyLineMatches(*slots, "vela_pgcat_slot\\|physical\\|true\\|\\d+")) << show(slots);
  }
  auto lag = collectByName("replication_slot_lag", live_);
  ASSERT_TRUE(lag);
  EXPECT_TRUE(anyLineMatches(*lag, "vela_pgcat_slot\\|\\d+")) << show(lag);
}

TEST_F(PgCatalogueLive, PreparedTransactionIsListedWithItsAge) {
  auto prepared = collectByName("prepared_transactions", live_);
  ASSERT_TRUE(prepared) << show(prepared);
  EXPECT_TRUE(anyLineMatches(*prepared, "vela_pgcat_xact\\|" STAMP "\\|postgres\\|postgres\\|\\d+"))
      << show(prepared);
}

// Expects the waiter in the blocked position and the holder in the blocking one, across several
// metrics that describe the same wait. The process ids are pasted into the patterns as they are,
// which works because they consist of digits. With waiter 101 and holder 100, the pair line starts
// "101|postgres|100|postgres|".
TEST_F(PgCatalogueLive, HeldLockShowsTheBlockedAndTheBlockingSession) {
  const std::string blocked = fixture_->waiterPid();
  const std::string blocking = fixture_->blockerPid();

  auto pairs = collectByName("session_lock_waits", live_);
  ASSERT_TRUE(pairs) << show(pairs);
  EXPECT_TRUE(anyLineMatches(
      *pairs, blocked + "\\|postgres\\|" + blocking + "\\|postgres\\|" STAMP "\\|" STAMP))
      << show(pairs);

  auto waits = collectByName("lock_waits", live_);
  ASSERT_TRUE(waits) << show(waits);
  // The statement text is part of a regular expression, so its dot and plus are escaped. A bare
  // plus would repeat the space before it, and the pattern would then not match "v + 1".
  EXPECT_TRUE(anyLineMatches(*waits, blocked + "\\|postgres\\|" STAMP "\\|" + blocking +
                                         "\\|postgres\\|\\d+\\|UPDATE vela_pgcat\\.locked SET v "
                                         "= v \\+ 1"))
      << show(waits);

  auto blockedQueries = collectByName("blocked_queries", live_);
  ASSERT_TRUE(blockedQueries);
  // A session that wants a row locked by another waits for that session's transaction to end, not
  // on the row. PostgreSQL shows this as a ShareLock request on the holder's transactionid, which
  // is why the checks below look for that lock type and mode.
  EXPECT_TRUE(anyLineMatches(*blockedQueries, blocked + "\\|postgres\\|Lock\\|transactionid"))
      << show(blockedQueries);

  auto locks = collectByName("pg_locks", live_);
  ASSERT_TRUE(locks);
  EXPECT_TRUE(anyLineMatches(*locks, "ShareLock\\|[1-9]\\d*")) << show(locks);

  auto queue = collectByName("lock_queue_analysis", live_);
  ASSERT_TRUE(queue);
  // The waiting count must not be zero, while the granted count may be: the holder owns its
  // transaction id in another mode and so does not count as a granted ShareLock.
  EXPECT_TRUE(anyLineMatches(*queue, "transactionid\\|ShareLock\\|\\d+\\|\\d+_granted\\|[1-9]\\d*_waiting"))
      << show(queue);

  // The count and the list describe the same backends, the waiting one among them.
  auto waiting = collectByName("waiting_sessions", live_);
  ASSERT_TRUE(waiting);
  // One line and two fields are required before they are indexed. For "2|101,205" the parts are
  // "2" and "101,205", the second splits into two ids, and the count has to equal that number.
  ASSERT_EQ(waiting->size(), 1u);
  auto parts = split((*waiting)[0], '|');
  ASSERT_EQ(parts.size(), 2u);
  auto pids = split(parts[1], ',');
  EXPECT_EQ(parts[0], std::to_string(pids.size()));
  EXPECT_NE(std::find(pids.begin(), pids.end(), blocked), pids.end());

  // The lock holder has been active for more than a second once that second has passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto now = collectByName("active_queries_now", live_);
  ASSERT_TRUE(now);
  // The query text in the pattern is 50 characters long and ends at the second SELECT, so a change
  // in how much text the collector keeps shows up here. The duration is matched without a sign or
  // a day part, tighter than INTERVAL in the shape table.
  EXPECT_TRUE(anyLineMatches(*now, blocking +
                                       "\\|vela_pgcat_blocker\\|SELECT \\* FROM vela_pgcat\\.locked "
                                       "FOR UPDATE; SELECT\\|\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?"))
      << show(now);
}

TEST_F(PgCatalogueLive, ExtensionsFeedTheirCollectors) {
  auto buffers = collectByName("shared_buffer_usage", live_);
  ASSERT_TRUE(buffers) << show(buffers);
  EXPECT_TRUE(anyLineMatches(*buffers, DEC "%_used\\|[1-9]\\d*_buffers\\|\\d+_total"))
      << show(buffers);

  auto performance = collectByName("query_performance", live_);
  ASSERT_TRUE(performance) << show(performance);
  // The sixth field has to be a number here, though the shape table lets it be empty; one such
  // line is enough.
  EXPECT_TRUE(anyLineMatches(*performance,
                             N "\\|" DEC "\\|" DEC "\\|" DEC "\\|" N "\\|" DEC "\\|.*"))
      << show(performance);

  auto extensions = collectByName("extension_versions", live_);
  ASSERT_TRUE(extensions);
  EXPECT_TRUE(anyLineMatches(*extensions, "pg_buffercache\\|[0-9.]+\\|[0-9.]+"));
  EXPECT_TRUE(anyLineMatches(*extensions, "pg_stat_statements\\|[0-9.]+\\|[0-9.]+"));

  // The fixture ran one JIT-compiled statement; pg_stat_statements counts its functions.
  auto jitAvailable = pgtest::postgresValue("SELECT pg_jit_available()");
  ASSERT_TRUE(jitAvailable);
  auto jit = collectByName("jit_stats", live_);
  ASSERT_TRUE(jit) << show(jit);
  // pg_jit_available() is false when the JIT library is absent or the jit setting is off. No
  // compiled functions can be counted then, so just the success of the collector is required.
  if (*jitAvailable == "t") {
    EXPECT_TRUE(anyLineMatches(*jit, "[1-9]\\d*\\|JIT_enabled")) << show(jit);
  }

  // The two answers differ in spelling, underscore against space, and both are compared in full.
  EXPECT_EQ(*collectByName("query_percentiles", live_), Lines{"pg_stat_statements_enabled"});
  EXPECT_EQ(*collectByName("query_stats_detail", live_), Lines{"pg_stat_statements enabled"});
  // Installed and preloaded: the number of statements slower than a second on average.
  auto failed = collectByName("failed_queries", live_);
  ASSERT_TRUE(failed) << show(failed);
  // Digits alone: the shape table also accepts pg_stat_statements_not_enabled, which would be
  // wrong while the extension is installed.
  EXPECT_TRUE(anyLineMatches(*failed, "\\d+")) << show(failed);
}

// Sends five collectors through the payload writer and checks both the bytes and the counters. One
// of them fails on purpose between working ones, so the test also shows that the metrics after a
// failure are still written.
TEST_F(PgCatalogueLive, PayloadCarriesTagsAndMarksRejectedStatementsFailed) {
  PayloadWriter writer;
  static const CollectorTable table = makeCollectorTable();
  // failed_queries with a statement the server rejects.
  const Collector rejected = [](CollectEnv& env) {
    return pg::collect({"t", pg::allLines, "SELECT no_such_column FROM pg_class"}, env);
  };
  const char* names[] = {"pg_uptime", "pg_repl_slots", "failed_queries", "pg_database_size",
                         "waiting_sessions"};
  int index = 0;
  for (const char* name : names) {
    // The string_view makes this a comparison of characters; two plain pointers would be compared
    // by address. Both branches are lvalues of the same type, so the reference binds without
    // copying a collector.
    const Collector& collector = name == std::string_view("failed_queries") ? rejected
                                                                             : *table.find(name);
    collectMetricWithIndex(writer, name, collector, ++index, std::size(names), live_.env);
  }
  // The bytes are read after the flush, so that lines still held by the writer are part of the
  // payload.
  writer.flush();
  const std::string payload = writer.bytes();

  // UPTIME belongs to the first metric and may open the payload, hence the choice between the
  // start and a line feed. The later tags must follow a line feed.
  EXPECT_TRUE(std::regex_search(payload, std::regex("(^|\n)UPTIME\\|(\\d+ days? )?\\d\\d:\\d\\d:"
                                                    "\\d\\d\\|\\d+\\.\\d{3}\n")))
      << payload;
  // A slot line holds three "|": the line, then the duration alone.
  EXPECT_TRUE(std::regex_search(
      payload, std::regex("\nREPL_SLOTS\\|vela_pgcat_slot\\|physical\\|true\\|\\d+\n")))
      << payload;
  EXPECT_TRUE(std::regex_search(payload, std::regex("\nFAILED_QUERIES\\|ERROR\\|\\d+\\.\\d{3}\n")))
      << payload;
  EXPECT_TRUE(std::regex_search(payload, std::regex("\nDATABASE_SIZE\\|postgres\\|\\d+\\|")))
      << payload;
  // The tags drop the prefix of the metric name: pg_uptime is written as UPTIME and
  // pg_database_size as DATABASE_SIZE.
  EXPECT_EQ(payload.find("PG_"), std::string::npos) << payload;

  // Five attempts split into four successes and one failure. The query count is still five because
  // the rejected statement also started a psql.
  EXPECT_EQ(live_.ctx.attemptedCount, 5);
  EXPECT_EQ(live_.ctx.successCount, 4);
  EXPECT_EQ(live_.ctx.failureCount, 1);
  EXPECT_EQ(live_.ctx.failedMetrics, std::vector<std::string>{"failed_queries"});
  EXPECT_EQ(live_.ctx.queryCount, 5);
}

// The lines of every PostgreSQL metric when no server is there, where they are not empty:
// fixed answers still answer, first-line collectors fall back to their default.
struct OfflineCase {
  const char* metric;
  std::vector<std::string> lines;
  bool fixed;  // answers without psql even when a server is there
};

// A metric missing from this table is expected to succeed with no lines when there is no server,
// so a collector that gains a default needs an entry here. The default "0|" of autovacuum_running
// keeps the separator and so still fits its two-field shape.
const OfflineCase kOffline[] = {
    {"active_queries", {"0"}, false},
    {"active_queries_mini", {"0"}, false},
    {"active_sessions", {"0"}, false},
    {"log_errors", {"0"}, false},
    {"pg_uptime", {"00:00:00"}, false},
    {"commit_lag", {"0"}, false},
    {"pg_wal_size", {"0 MB"}, false},
    {"wal_count", {"0"}, false},
    {"autovacuum_running", {"0|"}, false},
    {"active_session_history", {"ERROR"}, true},
    {"complete_schema_snapshot", {"ERROR"}, true},
    {"failed_logins", {"0"}, true},
    {"index_bloat_details", {"pgstattuple_not_installed"}, true},
    {"invalid_login_attempts", {"0_failed_attempts"}, true},
    {"plan_cache_efficiency", {"pg_stat_statements_not_enabled"}, true},
    {"top_queries_time", {"pg_stat_statements_required"}, true},
};

// Walks the whole shape table, not just kOffline, so a collector that reports an error or invents
// a line without a server is caught too. The runner's count shows that no process was started, the
// query count that none was recorded.
TEST(PgCatalogueOffline, WithoutPostgreSQLNoPsqlStartsAndDefaultsRemain) {
  LiveCollectEnv live(0, /*pgAvailable=*/false);
  for (const ShapeCase& c : kShapes) {
    SCOPED_TRACE(c.metric);
    auto result = collectByName(c.metric, live);
    ASSERT_TRUE(result) << show(result);
    auto expected = std::find_if(std::begin(kOffline), std::end(kOffline), [&](const auto& o) {
      return o.metric == std::string_view(c.metric);
    });
    EXPECT_EQ(*result, expected == std::end(kOffline) ? Lines{} : expected->lines);
  }
  EXPECT_EQ(live.runner.started, 0);
  EXPECT_EQ(live.ctx.queryCount, 0);
}

TEST(PgCatalogueOffline, FixedAnswersStartNoPsqlEvenWithAServer) {
  LiveCollectEnv live(0, /*pgAvailable=*/true);
  for (const OfflineCase& c : kOffline) {
    // The other entries are defaults for a missing server; with a server available they would run
    // psql and break the zero counts below.
    if (!c.fixed) continue;
    auto result = collectByName(c.metric, live);
    ASSERT_TRUE(result) << c.metric;
    EXPECT_EQ(*result, c.lines) << c.metric;
  }
  EXPECT_EQ(live.runner.started, 0);
  EXPECT_EQ(live.ctx.queryCount, 0);
}

// The shapes against the real server with statements of our own, and psql failing underneath.
TEST(PgCatalogueShapes, FirstLineKeepsTheFirstLineOrFallsBackToItsDefault) {
  LiveCollectEnv live;
  struct Case {
    const char* name;
    pg::Statement statement;
    Lines expected;
  };
  // Psql prints a NULL as an empty line, and blank lines are dropped, so the third case ends like
  // the second: no line is left and the default "0|" applies. The last case is a single row whose
  // text holds line feeds; "a", a blank and "b" become two lines.
  const Case cases[] = {
      {"several lines", {"t", pg::firstLine("d"), "SELECT 1 UNION ALL SELECT 2"}, {"1"}},
      {"no line", {"t", pg::firstLine("d"), "SELECT 1 WHERE false"}, {"d"}},
      {"NULL row is no line", {"t", pg::firstLine("0|"), "SELECT NULL::text || 'x'"}, {"0|"}},
      {"all lines keep blanks out", {"t", pg::allLines, "SELECT E'a\\n\\nb'"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    auto result = pg::collect(c.statement, live.env);
    ASSERT_TRUE(result) << c.name << ": " << show(result);
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(PgCatalogueShapes, ErrorsPassThroughAndFirstLineCollectorsDoNotHideThem) {
  // A server that rejects the statement.
  {
    LiveCollectEnv live;
    // The default "0" stands for an answer without lines. A rejected statement has to stay an
    // error, or a broken query would read as a healthy zero; the attempt is counted all the same.
    auto rejected = pg::collect({"t", pg::firstLine("0"), "SELECT no_such_column FROM pg_class"},
                                live.env);
    EXPECT_FALSE(rejected);
    EXPECT_EQ(live.ctx.queryCount, 1);
  }
  // No server at all: a non-root agent whose psql finds nothing on the port it is given.
  const char* oldPort = std::getenv("PGPORT");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards
  // oldPort serves just to tell whether the variable was set.
  std::string saved = oldPort ? oldPort : "";
  ::setenv("PGPORT", "1", 1);
  LiveCollectEnv live(/*uid=*/65534);
  // All but cache_hit have a default in kOffline. That default is for an environment known to have
  // no server; here one is assumed and the connection fails, so an error is expected.
  for (const char* metric : {"active_queries", "pg_uptime", "wal_count", "autovacuum_running",
                             "pg_wal_size", "cache_hit"}) {
    auto result = collectByName(metric, live);
    EXPECT_FALSE(result) << metric << ": " << show(result);
  }
  // Later tests in this process need the real port. The checks in the loop are non-fatal, so this
  // point is reached even when one of them fails.
  if (oldPort) {
    ::setenv("PGPORT", saved.c_str(), 1);
  } else {
    ::unsetenv("PGPORT");
  }
}

TEST(PgCatalogueShapes, NoVacuumRunningIsAnOrdinaryOneLineValue) {
  LiveCollectEnv live;
  // An autovacuum worker may pass by; it lasts milliseconds on the test cluster.
  Result<Lines> progress;
  // Up to five tries with 200 ms between them, about a second in all. An error is retried like a
  // running vacuum, and the last result is the one checked below.
  for (int attempt = 0; attempt < 5; ++attempt) {
    progress = collectByName("vacuum_progress", live);
    if (progress && *progress == Lines{"NO_VACUUM_IN_PROGRESS"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(progress) << show(progress);
  EXPECT_EQ(*progress, Lines{"NO_VACUUM_IN_PROGRESS"});
}

TEST(PgCatalogueRegistry, EveryPostgreSQLNameHasACollectorAndStatementsAreWrittenPlainly) {
  const CollectorTable table = makeCollectorTable();
  for (const ShapeCase& c : kShapes) EXPECT_NE(table.find(c.metric), nullptr) << c.metric;
  // Statements are sent as written: lines joined by line feeds, no indentation, no blank line.
  for (const auto& s : pg::statements()) {
    // Fixed shapes answer without psql, so the layout rule for statements does not concern them.
    if (s.shape.kind == pg::Shape::Fixed) continue;
    for (const auto& line : split(s.sql, '\n')) {
      EXPECT_FALSE(line.empty()) << s.operation;
      EXPECT_NE(line.front(), ' ') << s.operation;
    }
  }
}

// A database without any extension, where three calls of one function were tracked, and an
// empty stand-in for pg_stat_activity in schema "shadow". The collectors run in it as a
// non-root agent in a child process; psql takes the database and the search path from the
// PG environment.
class BareDatabase {
 public:
  // The process id in the name keeps parallel runs apart and tells whose database a leftover is.
  // The prefix has 16 characters, so substr from 17 yields the id: for id 4711 the line reads
  // "4711 DROP DATABASE ...", atoi stops at the space, and the text after the space is the
  // statement to run.
  BareDatabase() : name_("vela_pgcat_bare_" + std::to_string(::getpid())) {
    // Databases of earlier runs whose process is gone.
    if (auto names = pgtest::postgresSql(
            {"SELECT substr(datname, 17) || ' ' || format('DROP DATABASE %I WITH (FORCE)', datname) "
             "FROM pg_database WHERE datname ~ '^vela_pgcat_bare_[0-9]+$'"})) {
      for (const auto& line : nonEmptyLines(*names)) {
        pid_t pid = static_cast<pid_t>(std::atoi(line.c_str()));
        // Signal 0 delivers nothing and just asks whether the process exists. ESRCH alone means it
        // is gone; a refusal for lack of permission means it lives under another user, and its
        // database stays. Zero or a negative id would address a process group, hence the first
        // condition.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
          (void)pgtest::postgresSql({line.substr(line.find(' ') + 1)});
        }
      }
    }
    auto created = pgtest::postgresSql({"CREATE DATABASE " + name_});
    if (!created) problem_ = created.error().message();
    // The order matters: track_functions is a session setting and off by default, so it has to be
    // on before the three calls. The function is in plpgsql, which PostgreSQL does not inline, so
    // each call is counted.
    auto calls = pgtest::postgresSql(
        {"CREATE FUNCTION one() RETURNS int LANGUAGE plpgsql AS $$BEGIN RETURN 1; END$$",
         "SET track_functions = 'all'", "SELECT one() FROM generate_series(1, 3)",
         // Found before pg_catalog's view with the search path the child gets: a server
         // where no backend matches.
         "CREATE SCHEMA shadow",
         "CREATE TABLE shadow.pg_stat_activity "
         "(pid int, usename name, usesysid oid, wait_event text)"},
        name_);
    // The first problem is kept, because the steps after a failed one tend to fail as a
    // consequence and would hide the cause.
    if (!calls && problem_.empty()) problem_ = calls.error().message();
    // The calling session's counters reach the shared statistics as it ends.
    if (!pgtest::waitForValue("SELECT sum(calls) FROM pg_stat_user_functions", "3", 10, name_) &&
        problem_.empty()) {
      problem_ = "function calls never showed up in pg_stat_user_functions";
    }
  }
  // FORCE ends sessions still connected, which would otherwise block the drop, and IF EXISTS
  // covers a constructor that failed to create the database. The result is dropped since a
  // destructor has nowhere to report it.
  ~BareDatabase() { (void)pgtest::postgresSql({"DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"}); }

  const std::string& name() const { return name_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string name_;
  std::string problem_;
};

TEST(PgCatalogueBare, OptionalStatementsAnswerWithoutExtensions) {
  // The child is this same test program, so without the skip a child that reached this test would
  // start another one.
  if (pgtest::isChildRun()) GTEST_SKIP();
  BareDatabase database;
  ASSERT_EQ(database.problem(), "");
  // The path names pg_catalog explicitly after shadow. If it were left out, PostgreSQL would
  // search pg_catalog first and the empty table would not hide the view. The database object
  // outlives the call, so it is dropped after the child has ended.
  auto child = pgtest::runSelfAs("postgres", "PgCatalogueChild.WithoutExtensions",
                                 {{"PGDATABASE", database.name()},
                                  {"PGHOST", "/var/run/postgresql"},
                                  {"PGOPTIONS", "-c search_path=shadow,pg_catalog"}});
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  // Exit status 0 is not enough: a run whose filter matches nothing, or whose test is skipped,
  // also ends with it. The line with one passed test proves that the checks ran.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
}

TEST(PgCatalogueChild, WithoutExtensions) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PgCatalogueBare";
  LiveCollectEnv live(::getuid());

  auto jit = collectByName("jit_stats", live);
  ASSERT_TRUE(jit) << show(jit);
  // Without pg_stat_statements there is no record of compiled functions, so the count is zero
  // while the setting is still reported as enabled.
  EXPECT_TRUE(anyLineMatches(*jit, "0\\|JIT_enabled")) << show(jit);

  // Three calls of one function: calls and count are exact, the mean is total / calls.
  auto plans = collectByName("query_plan_cache_stats", live);
  ASSERT_TRUE(plans) << show(plans);
  ASSERT_EQ(plans->size(), 1u);
  auto fields = split((*plans)[0], '|');
  ASSERT_EQ(fields.size(), 4u) << (*plans)[0];
  EXPECT_EQ(fields[0], "3");
  EXPECT_EQ(fields[3], "1");
  // Both times are printed rounded, so the mean is compared within a tolerance. A line
  // "3|0.057|0.019|1" passes, as 0.057 / 3 is 0.019.
  EXPECT_NEAR(std::stod(fields[2]), std::stod(fields[1]) / 3, 0.001) << (*plans)[0];

  EXPECT_EQ(*collectByName("query_percentiles", live), Lines{"pg_stat_statements_not_enabled"});
  EXPECT_EQ(*collectByName("query_stats_detail", live), Lines{"pg_stat_statements not enabled"});
  auto extensions = collectByName("extension_versions", live);
  ASSERT_TRUE(extensions);
  // A new PostgreSQL database comes with plpgsql installed, so one line is the baseline for a
  // database without added extensions.
  ASSERT_EQ(extensions->size(), 1u) << show(extensions);
  EXPECT_TRUE(startsWith((*extensions)[0], "plpgsql|"));

  // With no backend to list, the aggregated name lists are NULL and take the whole row with
  // them: no line at all, and no error.
  for (const char* metric : {"waiting_sessions", "privileged_user_activity"}) {
    auto result = collectByName(metric, live);
    ASSERT_TRUE(result) << metric << ": " << show(result);
    // An empty list inside a successful result, which is different from the failures checked at
    // the end of this test.
    EXPECT_EQ(*result, Lines{}) << metric;
  }

  EXPECT_EQ(*collectByName("failed_queries", live), Lines{"pg_stat_statements_not_enabled"});

  // Statements that need a missing extension fail; nothing substitutes a default.
  for (const char* metric : {"shared_buffer_usage", "query_performance"}) {
    // These two read a relation that just the extension provides, so the server rejects them. The
    // metrics above that answer "not enabled" have a reply for the missing extension instead.
    EXPECT_FALSE(collectByName(metric, live)) << metric;
  }
}

}  // namespace
}  // namespace vela
