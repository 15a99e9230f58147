// The loopback build of the agent against the reference central service: a first run enrolls
// the host, later runs reuse the enrollment, -reregister renews the keys under the same server
// identifier, and -email associates the server with an account.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "base/text.h"
#include "enroll/enroll_test_util.h"
#include "enroll/settings_file.h"
#include "support/central_service.h"
#include "support/scratch.h"

namespace vela {
namespace {

using testing::BinaryRun;
using testing::CentralService;
using testing::CentralOptions;
using testing::ScratchDir;

CentralOptions threeEndpoints() {
  CentralOptions options;
  options.httpsAddresses = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
  return options;
}

using testing::runLoopbackAgentIn;
BinaryRun runLoopbackAgent(const ScratchDir& dir, const std::vector<std::string>& args) {
  return runLoopbackAgentIn(dir, args);
}

// The agent registers under the machine's real name, so the expected rows and the prepared
// settings have to use it as well.
std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// A host already enrolled with the service, as the registration leaves its files.
testing::Registered enrolledHost(CentralService& service, const ScratchDir& dir) {
  testing::Registered reg = service.registerServer(hostName());
  // The fields are filled by position: main key before back key. Swapping the two would still
  // compile.
  SettingsRecord record{hostName(), reg.serverId, "", "br", reg.mainKey, reg.backKey};
  EXPECT_TRUE(writeSettingsFile(dir.file("pg_vela.toml"), record, "https://support.test"));
  EXPECT_TRUE(writeIDFile(dir.file("pg_vela.id"), reg.serverId, "br", std::time(nullptr)));
  return reg;
}

// Returns the quoted value of the first line that starts with key. The match is by prefix, so a
// longer key beginning the same way would be taken if it came first. A missing key and an unquoted
// value, such as a number, both give an empty string, so callers test for that where it matters.
std::string settingsValue(const ScratchDir& dir, const std::string& key) {
  for (const auto& line : split(dir.read("pg_vela.toml"), '\n')) {
    if (startsWith(trimSpace(line), key)) return betweenQuotes(line).value_or("");
  }
  return "";
}

TEST(EnrollOnline, FirstRunEnrollsAndTheNextReusesIt) {
  CentralService service(threeEndpoints());
  ScratchDir dir;

  BinaryRun first = runLoopbackAgent(dir, {"-region", "br", "-freq", "01m"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The text is padded to 74 columns because the console table is compared byte for byte, marker
  // included.
  EXPECT_NE(first.out.find(" Ingestkey: " + padRight("Not found", 74) + " 🔵 REGISTRAR\n"),
            std::string::npos)
      << first.out;
  size_t authOK = 0;
  for (size_t at = first.out.find("auth:ok   ✅ OK\n"); at != std::string::npos;
       at = first.out.find("auth:ok   ✅ OK\n", at + 1)) {
    ++authOK;
  }
  // One confirmation is expected for each of the three endpoints.
  EXPECT_EQ(authOK, 3u) << first.out;
  EXPECT_NE(first.out.find("Registro: POST " + service.baseURL("127.0.0.2") +
                           "/vla/v3x/auth/register\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("Registro: Ingestkeys salvos em " + dir.file("pg_vela.toml") + "\n"),
            std::string::npos)
      << first.out;

  // The files hold what the service issued.
  const std::string serverID = settingsValue(dir, "server_id_ext");
  // Columns come back as strings in the order selected, so rows[0][2] is the host name and
  // rows[0][3] the init system, taken as text from the JSON profile.
  auto rows = service.query("SELECT server_id, region, hostname, system_profile->>'init_system' "
                            "FROM servers");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], serverID);
  // An identifier issued for region br starts with srvB.
  EXPECT_TRUE(startsWith(serverID, "srvB")) << serverID;
  EXPECT_EQ(rows[0][2], hostName());
  EXPECT_FALSE(rows[0][3].empty());
  EXPECT_EQ(settingsValue(dir, "region"), "br");
  EXPECT_FALSE(settingsValue(dir, "ingestkey_main").empty());
  // The identifier is kept in two files, which have to agree.
  EXPECT_EQ(readIDFile(dir.file("pg_vela.id")).serverID, serverID);
  EXPECT_EQ(enroll_test::fileMode(dir.file("pg_vela.toml")), 0600u);

  // The run that registered the server ends with its claim block, which names the panel page
  // of the identifier the service issued.
  const size_t claim = first.out.find("⏳ ORPHAN SERVER - ASSOCIATE WITH YOUR TENANT\n");
  ASSERT_NE(claim, std::string::npos) << first.out;
  // The search starts at the claim heading, so the same address printed earlier in the run cannot
  // satisfy it.
  EXPECT_NE(first.out.find("🌐 Dashboard: " + service.baseURL("127.0.0.2") + "/vla/server/" +
                               serverID + "\n",
                           claim),
            std::string::npos)
      << first.out.substr(claim);
  EXPECT_NE(first.out.find("█", claim), std::string::npos) << "no QR code\n" << first.out.substr(claim);

  // The next run finds the enrollment and registers nothing.
  const std::string mainKey = settingsValue(dir, "ingestkey_main");
  // No region is passed this time, so the run has to manage with what the first one saved.
  BinaryRun second = runLoopbackAgent(dir, {"-freq", "01m"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out.find("Registration:"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Not found"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("ORPHAN SERVER"), std::string::npos) << second.out;
  // A new registration would have brought new keys, as the re-registration test shows, so an
  // unchanged key means the old enrollment was used.
  EXPECT_EQ(settingsValue(dir, "ingestkey_main"), mainKey);
  EXPECT_EQ(service.query("SELECT count(*) FROM servers"),
            (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(EnrollOnline, ReregisterKeepsTheServerIdentifier) {
  CentralService service(threeEndpoints());
  ScratchDir dir;

  // Without any file it is a first registration, in the run's region.
  BinaryRun fresh = runLoopbackAgent(dir, {"-reregister"});
  ASSERT_EQ(fresh.status, 0) << fresh.out << fresh.err;
  EXPECT_NE(fresh.out.find("[REREG] Arquivo .id não encontrado — executando como primeiro registro\n"
                           "[REREG] TOML não encontrado — registro limpo\n"),
            std::string::npos)
      << fresh.out;
  // Both values are read now because the second run rewrites the file.
  const std::string serverID = settingsValue(dir, "server_id_ext");
  const std::string oldKey = settingsValue(dir, "ingestkey_main");
  // Without this check two empty identifiers would compare equal further down and the test would
  // pass with nothing enrolled.
  ASSERT_FALSE(serverID.empty()) << fresh.out;

  // The same host again: the service keeps the identifier and issues new keys.
  BinaryRun run = runLoopbackAgent(dir, {"-reregister"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[REREG] Server ID : " + serverID + "\n[REREG] Região    : br\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Registro: Re-registro detectado (id=" + serverID + ")\n"),
            std::string::npos)
      << run.out;
  // Success is announced on the console, but the run then ends without collecting.
  EXPECT_NE(run.out.find("[REREG] ✅ Re-registro concluído."), std::string::npos) << run.out;
  // No collection follows a one-shot re-registration.
  EXPECT_EQ(run.out.find("Statistics:"), std::string::npos);

  EXPECT_EQ(settingsValue(dir, "server_id_ext"), serverID);
  EXPECT_EQ(readIDFile(dir.file("pg_vela.id")).serverID, serverID);
  const std::string newKey = settingsValue(dir, "ingestkey_main");
  EXPECT_FALSE(newKey.empty());
  // The identifier stays while the key changes; comparing both separates a renewal from a run that
  // left the file alone.
  EXPECT_NE(newKey, oldKey);
  // The rewritten settings file already ends with the two rows that the settings check would
  // otherwise append.
  EXPECT_TRUE(endsWith(dir.read("pg_vela.toml"), "last_update_check = 0\njitter     = 0\n"));
  EXPECT_EQ(service.query("SELECT count(*) FROM servers"),
            (std::vector<std::vector<std::string>>{{"1"}}));
  // The old keys no longer count.
  EXPECT_EQ(service.query("SELECT count(*) FROM ingest_keys WHERE revoked_at IS NULL"),
            (std::vector<std::vector<std::string>>{{"2"}}));
}

TEST(EnrollOnline, EmailAssociation) {
  const struct {
    const char* name;
    bool account;
    std::string shown;
    const char* associations;
  } cases[] = {
      {"account exists", true, "[OK] Server associated successfully!\n", "1"},
      {"no such account", false, "[WARN] Failed to associate email: Email not registered\n", "0"},
  };
  for (const auto& c : cases) {
    // Each case gets its own service and directory, so the association count starts from nothing.
    CentralService service;
    ScratchDir dir;
    enrolledHost(service, dir);
    // The account is the only difference between the cases; without it the service does not know
    // the address.
    if (c.account) service.addAccount("dba@example.test");
    BinaryRun run = runLoopbackAgent(dir, {"-email", "dba@example.test", "-freq", "01m"});
    // A refused association is just a warning: the run still ends with status 0 in both cases.
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out;
    // The outcome has to follow directly on the line naming the address, so the two are searched
    // for as one string.
    EXPECT_NE(run.out.find("Associating with email: dba@example.test\n" + c.shown),
              std::string::npos)
        << c.name << "\n" << run.out;
    EXPECT_EQ(service.query("SELECT count(*) FROM associations"),
              (std::vector<std::vector<std::string>>{{c.associations}}))
        << c.name;
  }
}

}  // namespace
}  // namespace vela
