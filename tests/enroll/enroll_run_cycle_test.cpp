// A whole run cycle against a scratch directory: the stored channel picks the first endpoint
// probed, and the endpoint that answers is stored as the new channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "common/run_context.h"
#include "agent/run_cycle.h"
#include "base/text.h"
#include "enroll/enroll_test_util.h"
#include "enroll/fake_region.h"
#include "enroll/settings_file.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using enroll_test::fileMode;
using enroll_test::fixture;
using enroll_test::testCatalogue;
using enroll_test::writeFile;

// The registered fixture under this machine's host name, so the host-name sync leaves it alone.
std::string registeredHere() {
  // gethostname may leave a truncated name without a terminator, so the buffer starts zero-filled
  // and one byte is held back to keep the last one zero.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The quotes are part of the search text, so only the whole quoted value is replaced and not a
  // longer name that merely starts with db-01.
  return replaceFirst(fixture("registered.toml"), "\"db-01\"", "\"" + std::string(host) + "\"");
}

// Stored channel 2 must make api2 the first endpoint probed. The probe refuses everything but
// api3, so the run has to move on and write 3 back to the settings file.
TEST(EnrollRunCycle, StoredChannelLeadsAndTheAnsweringEndpointIsStored) {
  testing::ScratchDir dir;
  // The search text carries the fixture's column padding, because the file is later compared byte
  // for byte and the alignment must survive the rewrite.
  const std::string stored = replaceFirst(registeredHere(), "channel           = 1 ",
                                          "channel           = 2 ");
  writeFile(dir.file("pg_vela.toml"), stored);

  testing::ScriptedRunner runner;
  BuildSettings settings;
  std::istringstream input;
  // Declared before the platform because the probe lambda holds a reference to it and fills it
  // while the cycle runs.
  std::vector<std::string> probed;
  RunPlatform platform{
      .runner = runner,
      .fs = FileSystem(dir.path()),
      .settings = settings,
      .catalogue = testCatalogue(),
      .exeDir = dir.path(),
      .uid = 0,
      .input = &input,
      .healthProbe = [&](RunContext&, const std::string& url) -> Status {
        // The address is recorded before the answer is chosen, so refused endpoints are in the
        // list too; without that the first entry would be api3.
        probed.push_back(url);
        // An empty Status means success, so exactly one address in the whole catalogue counts as
        // healthy.
        if (url == "https://api3.eu.test/vla/v3x/health") return {};
        return fail("connection refused");
      },
      .sleep = [](std::chrono::seconds) {},
  };
  RunContext ctx;
  ctx.localOnly = false;
  ctx.sendToAPI = true;
  // Nothing is created at this path; the settings file sits beside it in the same directory.
  ctx.configPath = dir.file("pg_vela.onconfig");

  ::testing::internal::CaptureStdout();
  int status = runCycle(platform, ctx, {"-freq", "05m"});
  std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << console;
  // A fatal check, because front() and back() below are undefined on an empty vector.
  ASSERT_FALSE(probed.empty());
  EXPECT_EQ(probed.front(), "https://api2.eu.test/vla/v3x/health");
  // Only the two ends of the list are pinned: probing starts at the stored channel and stops at
  // the endpoint that answers. What is tried in between is left open.
  EXPECT_EQ(probed.back(), "https://api3.eu.test/vla/v3x/health");
  EXPECT_EQ(ctx.regionCode, "eu");
  EXPECT_EQ(ctx.ingestKey, "ik_main_0123456789abcdef");

  // Built from the untouched fixture rather than from the stored text, so the comparison shows
  // that only the channel value changed, 2 to 3, and that the two missing keys were appended at
  // the end.
  const std::string want = replaceFirst(registeredHere(), "channel           = 1 ",
                                        "channel           = 3 ") +
                           "last_update_check = 0\njitter     = 0\n";
  EXPECT_EQ(dir.read("pg_vela.toml"), want);
  // The file was also created with 0600, so this checks that the rewrite does not widen the
  // permissions.
  EXPECT_EQ(fileMode(dir.file("pg_vela.toml")), 0600u);
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A host without a settings file: the region is chosen first (menu or identity file), then the
// enrollment runs in that region and, with the authentication service down, ends the run.
TEST(EnrollRunCycle, FirstRunChoosesARegionThenEnrolls) {
  const std::string menuTitle = "  First run — select your region:\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* identity;  // nullptr: no identity file
    std::string input;
    std::vector<std::string> shown;
    // A rejected answer asks again without printing the title a second time, so "3 then empty"
    // still expects 1. An identity file settles the region and expects 0; its unread input "2"
    // would have chosen br had the menu appeared.
    size_t menus;
    const char* region;
  } cases[] = {
      {"empty input", {"-freq", "01m"}, nullptr, "", {"  Region [1]: "}, 1, "au"},
      {"3 then empty", {"-freq", "01m"}, nullptr, "3\n\n",
       {"  [WARN] Canada (CA) not yet available — coming soon.\n"}, 1, "au"},
      {"invalid then 2", {"-freq", "01m"}, nullptr, "x\n2\n",
       {"  [WARN] Invalid selection: 'x'. Use 1-4.\n", " 🔵 REGISTRAR\n"}, 1, "br"},
      {"legacy identity file srvC: no menu", {"-freq", "01m"}, "srvC0042   # first install\n", "2\n",
       {"Region detected from server ID: ca\n", padRight("Not found (srvC0042)", 74)}, 0, "ca"},
      {"preset that is no code: menu once", {"-region", "xx", "-freq", "01m"}, nullptr, "4\n",
       {"[WARN] Region 'xx' not recognized. Valid: br, au, ca, eu\n"}, 1, "eu"},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    // Without an identity file the run starts from an empty directory.
    if (c.identity) writeFile(dir.file("pg_vela.id"), c.identity);
    enroll_test::FakeRegion region;
    // Reachable endpoints that report a failing authentication service, so the region choice
    // completes and the enrollment after it cannot.
    region.authHealth(503, "");
    testing::ScriptedRunner runner;
    BuildSettings settings;
    std::istringstream input(c.input);
    int jitters = 0;
    RunPlatform platform{
        .runner = runner,
        .fs = FileSystem(dir.path()),
        .settings = settings,
        .catalogue = region.catalogue(),
        .exeDir = dir.path(),
        .uid = 0,
        .input = &input,
        .healthProbe = {},
        .sleep = [](std::chrono::seconds) {},
        .jitter = [&](int, int) { ++jitters; },
    };
    RunContext ctx;
    ctx.configPath = dir.file("pg_vela.onconfig");

    ::testing::internal::CaptureStdout();
    int status = runCycle(platform, ctx, c.args);
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 1) << c.name;
    for (const auto& text : c.shown) {
      EXPECT_NE(console.find(text), std::string::npos) << c.name << ": " << text << "\n" << console;
    }
    EXPECT_EQ(count(console, menuTitle), c.menus) << c.name;
    EXPECT_EQ(ctx.regionCode, c.region) << c.name;
    EXPECT_EQ(count(console, "auth:DOWN ✅ OK\n"), 3u) << c.name << "\n" << console;
    // The AUTH UNAVAILABLE block says it all; no error line repeats it.
    EXPECT_NE(console.find("AUTH"), std::string::npos) << c.name << "\n" << console;
    EXPECT_EQ(console.find("Enrollment: "), std::string::npos) << c.name << "\n" << console;
    EXPECT_EQ(jitters, 3) << c.name;
    // A failed enrollment must leave no file behind: a settings file without keys is rejected as
    // corrupted at the next start instead of leading to a new enrollment.
    EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.toml"))) << c.name;
    // The run ends at the failed enrollment and never gets as far as the statistics.
    EXPECT_EQ(console.find("Statistics:"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace vela
