// Whole online runs of the loopback build against the reference central service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/text.h"
#include "common/system.h"
#include "enroll/settings_file.h"
#include "support/central_service.h"
#include "support/scratch.h"

namespace vela {
namespace {

// The rest of the line after the last occurrence of a label.
std::string after(const std::string& text, const std::string& label) {
  // The last occurrence wins, so a label printed several times gives its final value; a missing
  // label gives an empty string.
  auto pos = text.rfind(label);
  if (pos == std::string::npos) return {};
  pos += label.size();
  // If no newline follows, find returns npos and the oversized count makes substr stop at the end
  // of the text.
  return text.substr(pos, text.find('\n', pos) - pos);
}

// Both runs share one scratch directory, because the second depends on the channel and the TLS
// tickets that the first leaves there.
TEST(OnlineBinary, DeliversStoresTheRowsAndResumesTlsOnTheNextRun) {
  testing::CentralService service({.httpsAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"}});
  const testing::Registered server = service.registerServer("online-host");
  testing::ScratchDir dir;
  ASSERT_TRUE(writeSettingsFile(dir.file("pg_vela.toml"),
                                {.hostname = "online-host",
                                 .serverID = server.serverId,
                                 .machineID = "m1",
                                 .region = "br",
                                 .ingestKeyMain = server.mainKey,
                                 .ingestKeyBack = server.backKey},
                                "https://127.0.0.2/support")
                  .has_value());
  // The first endpoint of the catalogue refuses: the health check and the delivery fail over.
  service.setFault("127.0.0.2", {.kind = testing::Fault::Close});

  const testing::BinaryRun first = testing::runLoopbackAgentIn(dir, {"-freq", "03m"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find("🔄 API-Response: 200 OK"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("TLS: ticket cache loaded: 0 entries from 0 hosts"), std::string::npos);
  const std::string ack = after(first.out, "🔑   ACK: ");
  ASSERT_FALSE(ack.empty()) << first.out;
  // The database does the comparisons and returns them as text, hence the two "t" values: the
  // sealed payload is smaller than the original, and metric lines exist for this ack. The stored
  // host name is the machine's own, not the online-host used at registration.
  auto rows = service.query("SELECT server_id, band, host_name, original_size > sealed_size, "
                            "(SELECT count(*) > 0 FROM metric_lines m WHERE m.ack_id = p.ack_id) "
                            "FROM payloads p WHERE ack_id = '" + ack + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{server.serverId, "03m", getHostname(), "t", "t"}));
  // The accepting endpoint became the preferred channel.
  std::ifstream settings(dir.file("pg_vela.toml"));
  std::stringstream text;
  text << settings.rdbuf();
  // The space after the 1 keeps a longer number that starts with 1 from matching.
  EXPECT_EQ(text.str().find("channel           = 1 "), std::string::npos) << text.str();

  // With the first endpoint answering again, a second run that still uses the preferred one shows
  // that the stored channel decided, not another failover.
  service.setFault("127.0.0.2", {});
  const std::string preferred = after(first.out, "🌐 API: ");  // the endpoint that accepted
  const std::string address = preferred.substr(8, 9);  // https://127.0.0.N
  // Read before the second run, so that a higher count afterwards can only come from a handshake
  // resumed since then.
  int resumedBefore = service.handshakes(address, true);
  const testing::BinaryRun second = testing::runLoopbackAgentIn(dir, {"-freq", "03m"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("🌐 API: " + preferred), std::string::npos) << second.out;
  EXPECT_GT(service.handshakes(address, true), resumedBefore) << second.out;
  EXPECT_EQ(service.query("SELECT count(*) FROM payloads WHERE server_id = '" + server.serverId + "'"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

}  // namespace
}  // namespace vela
