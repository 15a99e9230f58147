// Whole runs of the loopback build against the reference central service when the service is
// away or orders something that goes wrong: payloads kept through an outage and sent after it,
// a failed ordered re-registration, and a suspension that must not move the channel.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/text.h"
#include "common/system.h"
#include "enroll/settings_file.h"
#include "support/central_service.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::BinaryRun;
using testing::CentralService;
using testing::ScratchDir;

const std::vector<std::string> kAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

using testing::runLoopbackAgentIn;
BinaryRun runLoopbackAgent(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runLoopbackAgentIn(dir, args);
}

std::string hostName() { return getHostname(); }

testing::Registered enrolledHost(CentralService& service, const ScratchDir& dir) {
  testing::Registered reg = service.registerServer(hostName());
  SettingsRecord record{hostName(), reg.serverId, "", "br", reg.mainKey, reg.backKey};
  EXPECT_TRUE(writeSettingsFile(dir.file("pg_vela.toml"), record, "https://support.test"));
  EXPECT_TRUE(sanitizeTOML(dir.file("pg_vela.toml")));
  EXPECT_TRUE(writeIDFile(dir.file("pg_vela.id"), reg.serverId, "br", std::time(nullptr)));
  return reg;
}

size_t payloadsOf(CentralService& service, const std::string& serverId) {
  auto rows = service.query("SELECT count(*) FROM payloads WHERE server_id = '" + serverId + "'");
  return rows.empty() ? 0 : std::stoul(rows[0][0]);
}

TEST(OutageBinary, ThreeRunsAwayThenRecoveryStoresAllFourOnceInOrder) {
  CentralService service({.httpsAddresses = kAddresses});
  ScratchDir dir;
  const testing::Registered server = enrolledHost(service, dir);
  for (const auto& address : kAddresses) service.setFault(address, {.kind = testing::Fault::Close});

  std::vector<std::pair<int64_t, int64_t>> awayRuns;  // start and end of each run, Unix seconds
  for (int run = 1; run <= 3; ++run) {
    const int64_t started = std::time(nullptr);
    BinaryRun away = runLoopbackAgent(dir, {"-freq", "01m"});
    awayRuns.emplace_back(started, std::time(nullptr));
    ASSERT_EQ(away.status, 0) << away.out;
    // The local fallback is as it was: the payload is printed.
    EXPECT_NE(away.out.find("3 passadas sem resposta — modo local ativado"), std::string::npos);
    EXPECT_NE(away.out.find("\n#AALL"), std::string::npos);
    EXPECT_NE(away.out.find(sprintf("SPOOL: payload kept for a later delivery (%d kept)", run)),
              std::string::npos)
        << away.out;
  }
  EXPECT_EQ(payloadsOf(service, server.serverId), 0u);

  for (const auto& address : kAddresses) service.setFault(address, {});
  auto start = std::chrono::steady_clock::now();
  BinaryRun back = runLoopbackAgent(dir, {"-freq", "01m"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(back.status, 0) << back.out;
  EXPECT_NE(back.out.find("📦 Spool: 3 resent | 0 still kept\n"), std::string::npos) << back.out;
  RecordProperty("recovery_run_seconds", std::to_string(seconds));

  // Each payload once; the kept ones after the run's own, oldest first (the collector
  // identifier begins with the collection time).
  auto rows = service.query("SELECT collector_id FROM payloads WHERE server_id = '" +
                            server.serverId + "' ORDER BY received_at, ack_id");
  ASSERT_EQ(rows.size(), 4u);
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.push_back(row[0]);
  EXPECT_TRUE(std::is_sorted(ids.begin() + 1, ids.end())) << listText(ids);
  EXPECT_LT(ids[3], ids[0]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& e : std::filesystem::directory_iterator(dir.file("pg_vela.spool"))) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".sealed")) << e.path();
  }

  // The chart has no hole: the kept payloads are charted when they were collected, inside their
  // own runs, not at the recovery; the recovery run's own payload carries no collection time.
  auto charted = service.query(
      "SELECT collector_id, floor(extract(epoch FROM coalesce(collected_at, received_at)))::bigint, "
      "coalesce(floor(extract(epoch FROM collected_at))::bigint::text, 'none') FROM payloads "
      "WHERE server_id = '" + server.serverId + "' ORDER BY coalesce(collected_at, received_at), ack_id");
  ASSERT_EQ(charted.size(), 4u);
  std::vector<std::string> chartOrder;
  for (const auto& row : charted) chartOrder.push_back(row[0]);
  EXPECT_TRUE(std::is_sorted(chartOrder.begin(), chartOrder.end())) << listText(chartOrder);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(charted[i][2], "none") << charted[i][0];
    const int64_t at = std::stoll(charted[i][1]);
    EXPECT_EQ(charted[i][1], charted[i][2]);
    EXPECT_GE(at, awayRuns[i].first) << charted[i][0];
    EXPECT_LE(at, awayRuns[i].second) << charted[i][0];
  }
  EXPECT_EQ(charted[3][2], "none");
  EXPECT_GE(std::stoll(charted[3][1]), awayRuns[2].second);
}

// The settings lock cannot be taken, so the re-registration the health answer orders cannot
// store its keys: the run ends with status 1 and sends nothing with blank keys.
TEST(OutageBinary, FailedReregistrationOrderedByHealthEndsTheRunWithStatusOne) {
  CentralService service({.httpsAddresses = kAddresses});
  ScratchDir dir;
  const testing::Registered server = enrolledHost(service, dir);
  std::filesystem::remove(dir.file("pg_vela.toml.lock"));
  std::filesystem::create_directory(dir.file("pg_vela.toml.lock"));
  service.queueHealthCommand(server.serverId, "reregister");

  BinaryRun run = runLoopbackAgent(dir, {"-freq", "01m"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("[REREG] ❌"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Statistics:"), std::string::npos) << run.out;
  EXPECT_EQ(payloadsOf(service, server.serverId), 0u);
}

// A suspension ends the run before the answering endpoint is stored as the channel.
TEST(OutageBinary, SuspensionStoresNoChannel) {
  CentralService service({.httpsAddresses = kAddresses});
  ScratchDir dir;
  const testing::Registered server = enrolledHost(service, dir);
  service.setFault("127.0.0.2", {.kind = testing::Fault::Close});  // another endpoint answers
  service.queueHealthCommand(server.serverId, "suspend");
  ASSERT_EQ(readChannelFromTOML(dir.file("pg_vela.toml")), 1);

  BinaryRun run = runLoopbackAgent(dir, {"-freq", "01m"});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("SUSPEN"), std::string::npos) << run.out;
  EXPECT_EQ(readChannelFromTOML(dir.file("pg_vela.toml")), 1);
}

}  // namespace
}  // namespace vela
