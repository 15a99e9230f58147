// The enrollment procedure against a region of loopback endpoints: the authentication probes and
// what the operator sees, the registration request, the files written, and every failure
// leaving the files on disk as they were.
#include "enroll/registration.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/text.h"
#include "enroll/fake_region.h"

namespace vela {
namespace {

using enroll_test::FakeRegion;
using enroll_test::fileMode;
using enroll_test::fixture;
using enroll_test::inodeOf;
using enroll_test::registerBody;
using enroll_test::TestEnrollment;
using enroll_test::writeFile;
using testing::ScratchDir;

struct Enrolled {
  Result<std::string> key;
  std::string console;
};

Enrolled enrollIn(TestEnrollment& e, RunContext& ctx) {
  ::testing::internal::CaptureStdout();
  auto key = enrollHost(ctx, *e.platform);
  return {std::move(key), ::testing::internal::GetCapturedStdout()};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

RunContext contextIn(const std::string& region) {
  RunContext ctx;
  ctx.regionCode = region;
  ctx.displayLanguage = languageForRegion(region);
  return ctx;
}

TEST(Enrollment, RegistersAndWritesBothFiles) {
  FakeRegion region;
  region.authHealth(200, "ok|e|auth\n");
  region.registerAnswer(200, registerBody("srvE0123456789", "ik_main_0123456789abcdef",
                                          "ik_back_fedcba9876543210", "K7Q-2MX"));
  ScratchDir dir;
  TestEnrollment e(region, dir);
  RunContext ctx = contextIn("eu");

  Enrolled run = enrollIn(e, ctx);
  ASSERT_TRUE(run.key) << run.key.error().message() << "\n" << run.console;
  EXPECT_EQ(*run.key, "ik_main_0123456789abcdef");

  // What the operator sees, in order.
  const std::string lines[] = {
      "\nService Check: ",
      " Ingestkey: " + padRight("Not found", 74) + " 🔵 REGISTER\n",
      "Health: " + padRight(region.base(1), 36) + " api1 → 127.0.0.1      ",
      "auth:ok   ✅ OK\n",
      "Mode: New host registration\n",
      "\nRegistration: ",
      "Register: Collecting host info db-01 (10.0.0.5)...\n",
      "Register: Collecting hardware and system profile...\n",
      "Hardware: PostgreSQL: not detected (OS only mode)\n",
      "Register: POST " + region.base(1) + "/vla/v3x/auth/register\n",
      "Register: Response received                    ✅ OK  (",
      "Register: Server: srvE0123456789 | Code: K7Q-2MX\n",
      "Register: Ingestkeys saved to " + dir.file("pg_vela.toml") + "\n",
  };
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = run.console.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.console;
    at = found + line.size();
  }
  EXPECT_EQ(count(run.console, "auth:ok   ✅ OK\n"), 3u) << run.console;
  EXPECT_EQ(run.console.find("[WARN]"), std::string::npos) << run.console;
  EXPECT_EQ(e.jitters, (std::vector<std::pair<int, int>>(3, {0, 2})));
  EXPECT_TRUE(e.sleeps.empty());

  // One registration request, with no credential and the host's description.
  auto requests = region.registrations();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "");
  auto body = nlohmann::json::parse(requests[0].body);
  std::vector<std::string> members;
  for (auto it = body.begin(); it != body.end(); ++it) members.push_back(it.key());
  EXPECT_EQ(members, (std::vector<std::string>{"fingerprint", "hostname", "ip_address", "machine_id",
                                               "os", "pg_version", "server_id_ext",
                                               "system_profile"}));
  // The members appear on the wire in the order of their names.
  EXPECT_LT(requests[0].body.find("\"fingerprint\""), requests[0].body.find("\"system_profile\""));
  EXPECT_EQ(body["hostname"], "db-01");
  EXPECT_EQ(body["ip_address"], "10.0.0.5");
  EXPECT_EQ(body["machine_id"], enroll_test::kMachineID);
  EXPECT_EQ(body["server_id_ext"], "");
  EXPECT_EQ(body["fingerprint"].get<std::string>().size(), 16u);
  EXPECT_TRUE(body["system_profile"].is_object());

  // The settings file of the registration, byte for byte, and the identity file.
  EXPECT_EQ(dir.read("pg_vela.toml"), fixture("registered.toml"));
  EXPECT_TRUE(std::regex_match(dir.read("pg_vela.id"),
                               std::regex("server_id_ext = \"srvE0123456789\"\n"
                                          "created_at    = [0-9]{10}\nregion        = \"eu\"\n")))
      << dir.read("pg_vela.id");
  EXPECT_EQ(fileMode(dir.file("pg_vela.toml")), 0600u);
  EXPECT_EQ(fileMode(dir.file("pg_vela.id")), 0600u);

  EXPECT_EQ(ctx.ingestKey, "ik_main_0123456789abcdef");
  EXPECT_EQ(ctx.ingestKeyBack, "ik_back_fedcba9876543210");
  EXPECT_EQ(ctx.serverID, "srvE0123456789");
  EXPECT_TRUE(ctx.claimPending);
  // Built from the panel, whatever claim address the answer carried.
  EXPECT_EQ(ctx.claimURL, "https://panel.eu.test/vla/server/srvE0123456789");
}

TEST(Enrollment, ProbeOutcomes) {
  const struct {
    const char* name;
    // Answers of api1..api3: status and body; status 0: nothing listens.
    std::array<std::pair<int, const char*>, 3> health;
    bool registers;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
    std::vector<int> sleeps;
  } cases[] = {
      {"one endpoint reports another region",
       {{{200, "ok|a"}, {200, "ok|b|x"}, {200, "ok|"}}},
       true,
       {"[WARN] Region mismatch: @2 reports region 'b', config expects 'a'\n"},
       {"Firewall"},
       {}},
      {"404 three times on one endpoint",
       {{{200, "ok|a"}, {404, "nope"}, {503, "down"}}},
       true,
       {"retry 1/2 (waiting 1s...)\n", "retry 2/2 (waiting 2s...)\n",
        "❌ HTTP 404\n",
        "[WARN]  Firewall: Some endpoints unreachable — allow outbound HTTPS (443) to:\n"
        "        @2 → 127.0.0.1  [api2]\nMode: New host registration\n",
        "auth:DOWN ✅ OK\n"},
       {"@3 → 127.0.0.1  [api3]", "AUTH UNAVAILABLE"},
       {1, 2}},
      {"authentication down everywhere",
       {{{503, ""}, {503, ""}, {503, ""}}},
       false,
       {"auth:DOWN ✅ OK\n", "═\n❌ AUTH UNAVAILABLE\n═",
        "No API in the region reports auth:ok"},
       {"Firewall", "Registration:"},
       {}},
      {"nothing answers",
       {{{0, ""}, {0, ""}, {0, ""}}},
       false,
       {"❌ FAIL\n", "[WARN]  Firewall: Some endpoints unreachable",
        "        @1 → 127.0.0.1  [api1]\n        @2 → 127.0.0.1  [api2]\n"
        "        @3 → 127.0.0.1  [api3]\n",
        "❌ AUTH UNAVAILABLE\n"},
       {"Registration:"},
       {1, 2, 1, 2, 1, 2}},
  };
  for (const auto& c : cases) {
    std::array<bool, 3> up{};
    for (size_t i = 0; i < 3; ++i) up[i] = c.health[i].first != 0;
    FakeRegion region(up);
    std::vector<std::string> bases;
    for (int i = 1; i <= 3; ++i) {
      auto [status, body] = c.health[static_cast<size_t>(i - 1)];
      region.api(i).on("/vla/v3x/auth/health", status, body);
      bases.push_back(region.base(i));
    }
    region.registerAnswer(200, registerBody("srvA1", "km", "kb", "C1"));
    ScratchDir dir;
    TestEnrollment e(region, dir);
    RunContext ctx = contextIn("au");
    auto expand = [&](std::string text) {
      for (int i = 1; i <= 3; ++i) text = replaceAll(text, "@" + std::to_string(i), bases[i - 1]);
      return text;
    };
    Enrolled run = enrollIn(e, ctx);
    EXPECT_EQ(run.key.has_value(), c.registers) << c.name << "\n" << run.console;
    if (!c.registers) {
      EXPECT_EQ(run.key.error().message(), "no auth-render reachable through any API") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.toml"))) << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.id"))) << c.name;
      EXPECT_TRUE(region.registrations().empty()) << c.name;
    }
    for (const auto& text : c.shown) {
      EXPECT_NE(run.console.find(expand(text)), std::string::npos)
          << c.name << ": " << expand(text) << "\n" << run.console;
    }
    for (const auto& text : c.notShown) {
      EXPECT_EQ(run.console.find(expand(text)), std::string::npos) << c.name << ": " << text;
    }
    EXPECT_EQ(e.sleeps, c.sleeps) << c.name;
  }
}

// Whatever goes wrong after the probes, an earlier enrollment's files stay as they were.
TEST(Enrollment, FailedRegistrationLeavesTheFilesAlone) {
  const std::string refused = "registration error: ❌ Registration answer refused: ";
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string error;  // the returned error, from its start
  } cases[] = {
      {"answer is not JSON", 200, "<html>gateway</html>",
       "registration error: ❌ Error decoding response: "},
      {"member of the wrong type", 200, R"({"server_id_ext": 7, "ingestkey_main": "k"})",
       "registration error: ❌ Error decoding response: member server_id_ext is not text"},
      {"server error", 500, "{}", "registration error: ❌ Server returned HTTP 500"},
      {"server identifier with a quote", 200, registerBody("srvB1\"x", "km", "kb", "C1"),
       refused + "server identifier"},
      {"key with a line feed", 200, registerBody("srvB1", "km\nchannel = 9", "kb", "C1"),
       refused + "main ingest key"},
      {"short code with a terminal escape", 200, registerBody("srvB1", "km", "kb", "\x1b]0;x\x07"),
       refused + "short code"},
      {"no main key", 200, registerBody("srvB1", "", "kb", "C1"),
       refused + "the answer holds no main ingest key"},
      {"no server identifier", 200, registerBody("", "km", "kb", "C1"),
       refused + "the answer holds no server identifier"},
  };
  for (const auto& c : cases) {
    FakeRegion region;
    region.authHealth(200, "ok|b");
    region.registerAnswer(c.status, c.body);
    ScratchDir dir;
    const std::string oldSettings = fixture("registered.toml");
    const std::string oldID = "server_id_ext = \"srvB0000\"\ncreated_at    = 1\nregion        = \"br\"\n";
    writeFile(dir.file("pg_vela.toml"), oldSettings);
    writeFile(dir.file("pg_vela.id"), oldID);
    ino_t settingsInode = inodeOf(dir.file("pg_vela.toml"));
    TestEnrollment e(region, dir);
    RunContext ctx = contextIn("br");
    ctx.ingestKey = "old";

    Enrolled run = enrollIn(e, ctx);
    ASSERT_FALSE(run.key) << c.name;
    EXPECT_TRUE(startsWith(run.key.error().message(), c.error))
        << c.name << ": " << run.key.error().message();
    EXPECT_NE(run.console.find("\n⚠️  CONNECTIVITY ERROR\n"), std::string::npos)
        << c.name << "\n" << run.console;
    EXPECT_NE(run.console.find("2. Test access: curl " + region.base(1) + "/vla/v3x/health\n"),
              std::string::npos)
        << c.name;
    EXPECT_EQ(run.console.find("\x1b]0;"), std::string::npos) << c.name;
    EXPECT_EQ(run.console.find("Register: Server:"), std::string::npos) << c.name;
    EXPECT_EQ(dir.read("pg_vela.toml"), oldSettings) << c.name;
    EXPECT_EQ(inodeOf(dir.file("pg_vela.toml")), settingsInode) << c.name;
    EXPECT_EQ(dir.read("pg_vela.id"), oldID) << c.name;
    EXPECT_EQ(ctx.ingestKey, "old") << c.name;
    EXPECT_FALSE(ctx.claimPending) << c.name;
    // The identifier the identity file still held went out with the request.
    auto requests = region.registrations();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(nlohmann::json::parse(requests[0].body)["server_id_ext"], "srvB0000") << c.name;
    EXPECT_NE(run.console.find(" 🔵 RE-REGISTRAR\n"), std::string::npos) << c.name;
    EXPECT_NE(run.console.find("Registro: Re-registro detectado (id=srvB0000)\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(Enrollment, TransportFailuresOfTheRegistration) {
  FakeRegion region;
  region.authHealth(200, "ok|b");
  ScratchDir dir;
  TestEnrollment e(region, dir);
  RunContext ctx = contextIn("br");

  // The API base names a port where nothing listens any more.
  std::string closed = testing::closedPortURL();
  e.platform->apiBase = [closed](const RegionConfig&) { return closed; };
  Enrolled offline = enrollIn(e, ctx);
  ASSERT_FALSE(offline.key);
  EXPECT_EQ(offline.key.error().message(), "registration error: ❌ API offline at " + closed);

  testing::SilentServer silent;
  e.platform->apiBase = [&](const RegionConfig&) { return silent.baseURL(); };
  auto start = std::chrono::steady_clock::now();
  Enrolled timeout = enrollIn(e, ctx);
  ASSERT_FALSE(timeout.key);
  EXPECT_EQ(timeout.key.error().message(), "registration error: ❌ Connection timeout");
  EXPECT_GE(secondsSince(start), 9.5);

  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.toml")));
}

TEST(Enrollment, SettingsFileThatCannotBeWritten) {
  FakeRegion region;
  region.authHealth(200, "ok|b");
  region.registerAnswer(200, registerBody("srvB1", "km", "kb", "C1"));
  ScratchDir dir;
  TestEnrollment e(region, dir);
  e.platform->settingsPath = dir.file("missing-dir/pg_vela.toml");
  RunContext ctx = contextIn("br");
  Enrolled run = enrollIn(e, ctx);
  ASSERT_FALSE(run.key);
  EXPECT_TRUE(startsWith(run.key.error().message(), "error saving config: ")) << run.key.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing-dir/pg_vela.id")));
  EXPECT_TRUE(ctx.ingestKey.empty());
}

}  // namespace
}  // namespace vela
