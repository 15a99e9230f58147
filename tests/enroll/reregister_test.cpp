// Re-registration against a region of loopback endpoints: the identifier is sent again, the
// identity file's region is taken, and a failure keeps the old keys on disk.
#include "enroll/reregister.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "common/ingest_key.h"
#include "enroll/fake_region.h"
#include "enroll/settings_file.h"

namespace vela {
namespace {

using enroll_test::FakeRegion;
using enroll_test::fixture;
using enroll_test::registerBody;
using enroll_test::TestEnrollment;
using enroll_test::writeFile;
using testing::ScratchDir;

struct Rereg {
  Status status;
  std::string console;
};

Rereg reregisterIn(TestEnrollment& e, RunContext& ctx) {
  ::testing::internal::CaptureStdout();
  Status status = doReregister(ctx, e.platform->settingsPath, makeEnroller(e.platform));
  return {std::move(status), ::testing::internal::GetCapturedStdout()};
}

const std::string kBanner = [] {
  std::string line = "[REREG] ";
  for (int i = 0; i < 72; ++i) line += "═";
  return line + "\n";
}();

TEST(Reregister, KeepsTheIdentifierAndRenewsTheKeys) {
  FakeRegion region;
  region.authHealth(200, "ok|e");
  region.registerAnswer(200, registerBody("srvE0123456789", "ik_main_new", "ik_back_new", "C2"));
  ScratchDir dir;
  writeFile(dir.file("pg_vela.toml"), fixture("registered.toml"));
  writeFile(dir.file("pg_vela.id"),
            "server_id_ext = \"srvE0123456789\"\ncreated_at    = 1700000000\nregion        = \"eu\"\n");
  TestEnrollment e(region, dir);
  RunContext ctx;  // the run's region is still the initial br
  ctx.ingestKey = "ik_main_0123456789abcdef";
  ctx.activeKeySlot = 2;

  Rereg run = reregisterIn(e, ctx);
  ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << run.console;

  EXPECT_TRUE(startsWith(run.console, kBanner + "[REREG] Starting re-registration...\n"
                                                "[REREG] Server ID : srvE0123456789\n"
                                                "[REREG] Region    : eu\n"
                                                "[REREG] Using region from .id: eu\n"))
      << run.console;
  EXPECT_TRUE(endsWith(run.console,
                       "[REREG] Ingestkeys cleared from TOML\n"
                       "[REREG] ✅ Re-registration complete. Server is now orphan — claim in "
                       "dashboard.\n" + kBanner))
      << run.console;

  auto requests = region.registrations();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(requests[0].body)["server_id_ext"], "srvE0123456789");
  // The stored main key proves the host holds the identifier it asks to keep.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer ik_main_0123456789abcdef");

  // Same widths: the new keys are 13 characters shorter.
  std::string want = replaceFirst(fixture("registered.toml"), "\"ik_main_0123456789abcdef\"",
                                  "\"ik_main_new\"             ");
  want = replaceFirst(want, "\"ik_back_fedcba9876543210\"", "\"ik_back_new\"             ");
  EXPECT_EQ(dir.read("pg_vela.toml"), want + "last_update_check = 0\njitter     = 0\n");
  EXPECT_EQ(readIDFile(dir.file("pg_vela.id")).serverID, "srvE0123456789");
  EXPECT_EQ(ctx.regionCode, "eu");
  EXPECT_EQ(ctx.displayLanguage, "en-CA");
  EXPECT_EQ(ctx.ingestKey, "ik_main_new");
  EXPECT_EQ(ctx.activeKeySlot, 1);
  EXPECT_TRUE(ctx.claimPending);
}

TEST(Reregister, WithoutFilesItIsAFirstRegistration) {
  FakeRegion region;
  region.authHealth(200, "ok|a");
  region.registerAnswer(200, registerBody("srvA9", "km", "kb", "C3"));
  ScratchDir dir;
  TestEnrollment e(region, dir);
  RunContext ctx;
  ctx.regionCode = "au";
  ctx.displayLanguage = "en-AU";

  Rereg run = reregisterIn(e, ctx);
  ASSERT_TRUE(run.status) << run.console;
  EXPECT_NE(run.console.find("[REREG] No .id file found — running as first registration\n"
                             "[REREG] No TOML found — clean registration\n"),
            std::string::npos)
      << run.console;
  EXPECT_EQ(run.console.find("cleared from TOML"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(region.registrations().at(0).body)["server_id_ext"], "");
  // A first enrollment holds no key and sends no credential.
  EXPECT_EQ(region.registrations().at(0).headers.count("Authorization"), 0u);
  EXPECT_EQ(ctx.regionCode, "au");
  EXPECT_EQ(readIDFile(dir.file("pg_vela.id")).region, "au");
}

// A key of 64 bytes or more travels in the same short form as in the ingest request; the rest of
// the request is the one a host without a key sends.
TEST(Reregister, LongStoredKeyTravelsInItsTransmissionForm) {
  const std::string longKey(80, 'k');
  std::string bodyWithKey;
  std::string bodyWithout;
  for (bool stored : {true, false}) {
    FakeRegion region;
    region.authHealth(200, "ok|e");
    region.registerAnswer(200, registerBody("srvE0123456789", "ik_main_new", "ik_back_new", "C2"));
    ScratchDir dir;
    std::string settings = replaceFirst(fixture("registered.toml"), "ik_main_0123456789abcdef",
                                        stored ? longKey : "");
    writeFile(dir.file("pg_vela.toml"), settings);
    writeFile(dir.file("pg_vela.id"), "server_id_ext = \"srvE0123456789\"\nregion        = \"eu\"\n");
    TestEnrollment e(region, dir);
    RunContext ctx;
    Rereg run = reregisterIn(e, ctx);
    ASSERT_TRUE(run.status) << run.console;
    auto requests = region.registrations();
    ASSERT_EQ(requests.size(), 1u);
    if (stored) {
      EXPECT_EQ(requests[0].header("Authorization"),
                "Bearer " + compressIngestkeyForTransmission(longKey));
      EXPECT_EQ(compressIngestkeyForTransmission(longKey).size(), 22u);
      bodyWithKey = requests[0].body;
    } else {
      EXPECT_EQ(requests[0].headers.count("Authorization"), 0u);
      bodyWithout = requests[0].body;
    }
  }
  EXPECT_EQ(bodyWithKey, bodyWithout);
}

// The service fails midway: the host keeps the settings file it had, keys included.
TEST(Reregister, FailureKeepsTheOldKeysOnDisk) {
  const struct {
    const char* name;
    int authStatus;
    int registerStatus;
  } cases[] = {
      {"authentication down", 503, 200},
      {"registration refused by the service", 200, 500},
  };
  for (const auto& c : cases) {
    FakeRegion region;
    region.authHealth(c.authStatus, "ok|c");
    region.registerAnswer(c.registerStatus, "{}");
    ScratchDir dir;
    writeFile(dir.file("pg_vela.toml"), fixture("registered.toml"));
    writeFile(dir.file("pg_vela.id"), "srvX77   # typed by hand\n");
    TestEnrollment e(region, dir);
    RunContext ctx;
    ctx.regionCode = "ca";
    ctx.displayLanguage = "en-CA";

    Rereg run = reregisterIn(e, ctx);
    ASSERT_FALSE(run.status) << c.name;
    EXPECT_NE(run.console.find("[REREG] WARNING: server_id 'srvX77' has unexpected prefix\n"
                               "[REREG] Server ID : srvX77\n[REREG] Region    : \n"),
              std::string::npos)
        << c.name << "\n" << run.console;
    EXPECT_NE(run.console.find("[REREG] ❌ Re-registration failed: " +
                               run.status.error().message() + "\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(run.console.find("Re-registration complete"), std::string::npos) << c.name;
    EXPECT_EQ(dir.read("pg_vela.toml"), fixture("registered.toml")) << c.name;
    EXPECT_EQ(dir.read("pg_vela.id"), "srvX77   # typed by hand\n") << c.name;
  }
}

}  // namespace
}  // namespace vela
