/*
 * Checks the Patroni collectors on two paths. On the command path a scripted runner answers
 * patronictl, its version query and ps, and the listing becomes one pipe-separated line per
 * member, ending in the version and the process age. On the API path loopback peers answer
 * /cluster and /patroni, and their address has to be in env.patroniBaseURL before a collector is
 * called. API trouble comes back as fixed lines instead of error values, and the ending tells the
 * stage: "_error" when no answer arrived, "_read_error" when the body could not be taken in,
 * "_json_error" when it was refused as a document.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "collect/ha/patroni.h"
#include "ha/loopback.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixture;
using testing::TestEnv;

// The runner answers by command text, so this string has to change together with the path or
// arguments the collector uses. It is shared with the test that serves a listing but no version.
constexpr const char* kList = "patronictl -c /opt/tqon/patroni/patroni.yml list";

// A host with patronictl 3.2.2 whose patroni process has run for 8640 seconds.
void servePatroni(TestEnv& t, const std::string& listing) {
  // The systemd row comes first and has a different age, so a collector that took the first row of
  // ps would report 90000 and not 8640.
  t.runner.serve(kList, listing)
      .serve("patronictl version", "patronictl version 3.2.2\n")
      .serve("ps -eo pid,etimes,comm",
             "    PID ELAPSED COMMAND\n      1   90000 systemd\n    642    8640 patroni\n");
}

TEST(PatroniStatus, ListingsOfEveryShape) {
  struct Case {
    const char* fixture;
    // Fields in order: cluster, system identifier, member, role, state, timeline, lag, host,
    // pending restart as 0 or 1, patronictl version, process age in seconds. A missing timeline
    // stays empty, while a missing lag becomes 0 and the word "unknown" is kept as it is.
    Lines want;
  } cases[] = {
      {"ha/patronictl/bars.txt",
       {"main|7301234567890123456|pg1|leader|running|3|0|10.0.0.1:5432|0|3.2.2|8640",
        "main|7301234567890123456|pg2|replica|streaming|3|0|10.0.0.2:5432|0|3.2.2|8640",
        "main|7301234567890123456|pg3|replica|stopped||unknown|10.0.0.3:5432|0|3.2.2|8640"}},
      // Columns separated by runs of blanks; "Sync Standby" keeps its single blank.
      {"ha/patronictl/plain.txt",
       {"analytics|6999888777666555444|pg-a|leader|running|7|0|192.168.1.10|0|3.2.2|8640",
        "analytics|6999888777666555444|pg-b|sync standby|streaming|7|0|192.168.1.11|0|3.2.2|8640"}},
      // A mapped "Pending restart" column with "*", and a "-" lag.
      {"ha/patronictl/pending_restart.txt",
       {"main|42|pg1|leader|running|4|0|db1|1|3.2.2|8640",
        "main|42|pg2|replica|running|4|0|db2|0|3.2.2|8640"}},
      // No restart column: a "*" anywhere in the row counts.
      {"ha/patronictl/star_unmapped.txt",
       {"main|42|pg1|leader|running|4|0|db1|1|3.2.2|8640",
        "main|42|pg2|replica|running|4|0|db2|0|3.2.2|8640"}},
      // The two-column row is skipped; a three-column row has no state or timeline.
      {"ha/patronictl/short_rows.txt", {"main|42|pg2|replica|||0|db2|0|3.2.2|8640"}},
      {"ha/patronictl/no_members.txt", {"patroni_no_nodes_found"}},
  };
  for (const auto& c : cases) {
    // A fresh environment per case keeps the listing of one fixture from answering for the next.
    TestEnv t;
    servePatroni(t, fixture(c.fixture));
    EXPECT_EQ(collectPatroniStatus(t.env), c.want) << c.fixture;
  }
}

TEST(PatroniStatus, MissingPatronictlAndMissingVersionOrProcess) {
  TestEnv none;
  EXPECT_EQ(collectPatroniStatus(none.env), Lines{"patroni_not_installed_or_error"});
  PatroniParser parser;
  // The same failure one layer down: the parser hands back the runner's error with its full text,
  // and the collector above replaces that with its fixed line.
  auto status = parser.GetPatroniStatus(none.runner);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "failed to execute patronictl: exec: \"patronictl\": executable file not found in $PATH");

  TestEnv bare;  // the listing works, version and ps do not
  // Here ps succeeds but lists no patroni process, and the version command is not served at all.
  // Neither spoils the listing: the version falls back to "unknown" and the age to 0.
  bare.runner.serve(kList, fixture("ha/patronictl/pending_restart.txt"))
      .serve("ps -eo pid,etimes,comm", "  PID ELAPSED COMMAND\n  99  100 postgres\n");
  auto lines = collectPatroniStatus(bare.env);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(lines->front(), "main|42|pg1|leader|running|4|0|db1|1|unknown|0");
}

TEST(PatroniParser, HeaderTitlesMapToColumnKeys) {
  PatroniParser parser;
  parser.parseHeader("| Node | Address | Type | Status | Timeline | Lag in MB | Receive Lag | Tags |");
  // Positions count from 0 after the leading "|". Node, Address, Type and Status are accepted as
  // other titles for member, host, role and state. Two titles mention lag, at positions 5 and 6,
  // and the map holds 6 alone, so a row's lag is read from the later column.
  EXPECT_EQ(parser.columns(), (std::map<std::string, size_t>{{"member", 0},
                                                             {"host", 1},
                                                             {"role", 2},
                                                             {"state", 3},
                                                             {"timeline", 4},
                                                             {"lag", 6},
                                                             {"tags", 7}}));
  PatroniParser ignored;
  ignored.parseHeader("| Host | Role |");  // neither member nor node: not a header
  EXPECT_TRUE(ignored.columns().empty());
  // With no identifier after the name the whole title is given up: both strings are empty, the
  // name "main" included.
  EXPECT_EQ(PatroniParser::parseClusterInfo("+ Cluster: main ---+"),
            (std::pair<std::string, std::string>{}));
}

// The members differ on purpose. pg2 has a fractional lag and a nosync tag; pg3 lacks api_url and
// carries its port, lag and pending_restart as strings; the last element is no object and must be
// passed over without losing the other three.
constexpr const char* kClusterBody = R"({
  "members": [
    {"name": "pg1", "role": "leader", "state": "running", "api_url": "http://10.0.0.1:8008/patroni",
     "host": "10.0.0.1", "port": 5432, "timeline": 3, "pending_restart": true},
    {"name": "pg2", "role": "replica", "state": "streaming", "api_url": "http://10.0.0.2:8008/patroni",
     "host": "10.0.0.2", "port": 5432, "timeline": 3, "lag": 1048576.9, "tags": {"nosync": true}},
    {"name": "pg3", "role": "replica", "state": "stopped", "host": "10.0.0.3", "port": "5432",
     "timeline": 3, "lag": "unknown", "pending_restart": "yes"},
    "not a member"
  ],
  "scope": "main"
})";

// The version and scope sit one level down, under "patroni", and become the last two fields of the
// line.
constexpr const char* kPatroniBody = R"({
  "state": "running", "postmaster_start_time": "2026-12-15 09:00:00.123+00:00",
  "role": "master", "server_version": 150004, "cluster_unlocked": false, "timeline": 3,
  "database_system_identifier": "7301234567890123456", "pending_restart": true,
  "patroni": {"version": "3.2.2", "scope": "main"}
})";

TEST(PatroniAPI, ClusterAndInstanceAnswers) {
  testing::LoopbackHTTPServer server({{"/cluster", {200, kClusterBody}},
                                      {"/patroni", {200, kPatroniBody}}});
  TestEnv t;
  t.env.patroniBaseURL = server.baseURL();
  // Fields in order: name, role, state, api_url, host, port, timeline, pending restart, lag,
  // nosync. Values of the wrong JSON type are not converted: for pg3 the port "5432" gives 0, the
  // lag "unknown" gives 0 and "yes" gives false. The lag of pg2, 1048576.9, is cut to 1048576, not
  // rounded up.
  EXPECT_EQ(collectHAPatroniAPICluster(t.env),
            (Lines{"pg1|leader|running|http://10.0.0.1:8008/patroni|10.0.0.1|5432|3|true|0|false",
                   "pg2|replica|streaming|http://10.0.0.2:8008/patroni|10.0.0.2|5432|3|false|1048576|true",
                   "pg3|replica|stopped||10.0.0.3|0|3|false|0|false"}));
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env),
            Lines{"running|2026-12-15 09:00:00.123+00:00|master|150004|false|3|"
                  "7301234567890123456|true|3.2.2|main"});
}

TEST(PatroniAPI, OddBodiesGiveTheirFixedLines) {
  // "[1, 2]" is valid JSON but no object, so it counts as a JSON error. An empty or non-array
  // "members" means no members, whereas an array holding no objects gives an empty list of lines.
  // For /patroni an object without the known keys still gives a full line of defaults.
  struct Case {
    const char* body;
    Lines cluster;
    Lines patroni;
  } cases[] = {
      {"<html>502 Bad Gateway</html>", {"ha_patroni_api_cluster_json_error"},
       {"ha_patroni_api_patroni_json_error"}},
      {"[1, 2]", {"ha_patroni_api_cluster_json_error"}, {"ha_patroni_api_patroni_json_error"}},
      {R"({"members": []})", {"ha_patroni_api_cluster_no_members"}, {"|||0|false|0||false||"}},
      {R"({"members": {"pg1": {}}})", {"ha_patroni_api_cluster_no_members"},
       {"|||0|false|0||false||"}},
      {R"({"members": [1, "two", null]})", {}, {"|||0|false|0||false||"}},
  };
  for (const auto& c : cases) {
    // The status is not examined: a 503 with a body is read like a 200.
    testing::LoopbackHTTPServer server({{"/cluster", {503, c.body}}, {"/patroni", {503, c.body}}});
    TestEnv t;
    t.env.patroniBaseURL = server.baseURL();
    EXPECT_EQ(collectHAPatroniAPICluster(t.env), c.cluster) << c.body;
    EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), c.patroni) << c.body;
  }
}

// Anything that listens on the local port may answer. A document nested 100,000 levels deep
// (about 600 KB) must be refused, not walked until the stack runs out; one larger than the
// body limit is not read at all.
TEST(PatroniAPI, DeeplyNestedAndOversizedAnswersAreRefused) {
  // The text is well formed, so depth is the one reason to refuse it: 100,000 openings of 5 bytes,
  // the "1" and 100,000 closing braces make 600,001 bytes. It is placed under "tags" and
  // "patroni", keys the collectors look into.
  std::string nested;
  for (int i = 0; i < 100000; ++i) nested += R"({"a":)";
  nested += "1" + std::string(100000, '}');
  testing::LoopbackHTTPServer deep(
      {{"/cluster", {200, R"({"members":[{"name":"pg1","tags":)" + nested + "}]}"}},
       {"/patroni", {200, R"({"state":"running","patroni":)" + nested + "}"}}});
  TestEnv t;
  t.env.patroniBaseURL = deep.baseURL();
  EXPECT_EQ(collectHAPatroniAPICluster(t.env), Lines{"ha_patroni_api_cluster_json_error"});
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"ha_patroni_api_patroni_json_error"});

  // The filler alone is as long as the limit and the JSON around it adds 12 bytes, so the body is
  // just over. It would parse if it were read, which is why the expected line is the read error
  // and not the JSON one.
  std::string huge = R"({"state":")" + std::string(kPatroniAPIBodyLimit, 'x') + R"("})";
  testing::LoopbackHTTPServer big({{"/cluster", {200, huge}}, {"/patroni", {200, huge}}});
  t.env.patroniBaseURL = big.baseURL();
  EXPECT_EQ(collectHAPatroniAPICluster(t.env), Lines{"ha_patroni_api_cluster_read_error"});
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"ha_patroni_api_patroni_read_error"});
}

// Member names and states are free text of the cluster's configuration: a line break or a "|"
// in one must not add a line or a field.
TEST(PatroniAPI, TextValuesStayInTheirFields) {
  // In these raw strings \n and \r are JSON escapes of two characters; they turn into real line
  // breaks when the body is parsed, so replacement has to happen after parsing.
  testing::LoopbackHTTPServer server(
      {{"/cluster",
        {200, R"({"members":[{"name":"pg1\nCPU_USAGE|99","role":"leader","state":"run|ning"}]})"}},
       {"/patroni", {200, R"({"state":"running\r\n#F03M","patroni":{"scope":"a|b"}})"}}});
  TestEnv t;
  t.env.patroniBaseURL = server.baseURL();
  EXPECT_EQ(collectHAPatroniAPICluster(t.env),
            Lines{"pg1 CPU_USAGE 99|leader|run ning|||0|0|false|0|false"});
  // Replacement goes character by character: "\r\n" leaves two blanks, not one.
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"running  #F03M|||0|false|0||false||a b"});

  // The command path builds its lines through String(), which needs the same protection. A
  // trailing "\r" becomes a trailing blank and is not trimmed, and fields never set still keep
  // their separators.
  PatroniNode node;
  node.Cluster = "main|x";
  node.Node = "pg1\nDISK_SPACE|x";
  node.State = "running\r";
  EXPECT_EQ(node.String(), "main x||pg1 DISK_SPACE x||running ||0||0||");
}

TEST(PatroniAPI, NothingListeningAndTruncatedBody) {
  TestEnv t;
  t.env.patroniBaseURL = testing::closedPortURL();
  EXPECT_EQ(collectHAPatroniAPICluster(t.env), Lines{"ha_patroni_api_cluster_error"});
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"ha_patroni_api_patroni_error"});

  {
    // This peer accepts a single connection, so the second collector below needs a server of its
    // own. It promises 500 bytes and sends 13, which must show as a read error, not as broken
    // JSON.
    testing::TruncatingServer server;
    t.env.patroniBaseURL = server.baseURL();
    EXPECT_EQ(collectHAPatroniAPICluster(t.env), Lines{"ha_patroni_api_cluster_read_error"});
  }
  {
    testing::TruncatingServer server;
    t.env.patroniBaseURL = server.baseURL();
    EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"ha_patroni_api_patroni_read_error"});
  }
}

TEST(PatroniAPI, SilentPeerIsBoundedByTheTimeLimit) {
  testing::SilentServer server;
  TestEnv t;
  t.env.patroniBaseURL = server.baseURL();
  auto start = std::chrono::steady_clock::now();
  // The kernel completes the connection, so the wait is for an answer; running out of time gives
  // the same line as a refused connection.
  EXPECT_EQ(collectHAPatroniAPICluster(t.env), Lines{"ha_patroni_api_cluster_error"});
  EXPECT_EQ(collectHAPatroniAPIPatroni(t.env), Lines{"ha_patroni_api_patroni_error"});
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The two calls run one after the other and each should use up its own limit, hence the factor
  // 2. The lower bound shows that they really waited, with 100 ms of tolerance; the upper one
  // leaves 2 seconds for a slow machine.
  EXPECT_GE(elapsed, 2 * kPatroniAPITimeout - std::chrono::milliseconds(100));
  EXPECT_LT(elapsed, 2 * kPatroniAPITimeout + std::chrono::seconds(2));
}

}  // namespace
}  // namespace vela
