// A whole run cycle against a scratch directory: the stored channel picks the first endpoint
// probed, and the endpoint that answers is stored as the new channel.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "common/run_context.h"
#include "agent/run_cycle.h"
#include "base/text.h"
#include "enroll/enroll_test_util.h"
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
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return replaceFirst(fixture("registered.toml"), "\"db-01\"", "\"" + std::string(host) + "\"");
}

TEST(EnrollRunCycle, StoredChannelLeadsAndTheAnsweringEndpointIsStored) {
  testing::ScratchDir dir;
  const std::string stored = replaceFirst(registeredHere(), "channel           = 1 ",
                                          "channel           = 2 ");
  writeFile(dir.file("pg_vela.toml"), stored);

  testing::ScriptedRunner runner;
  BuildSettings settings;
  std::istringstream input;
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
        probed.push_back(url);
        if (url == "https://api3.eu.test/vla/v3x/health") return {};
        return fail("connection refused");
      },
      .sleep = [](std::chrono::seconds) {},
  };
  RunContext ctx;
  ctx.localOnly = false;
  ctx.sendToAPI = true;
  ctx.configPath = dir.file("pg_vela.onconfig");

  ::testing::internal::CaptureStdout();
  int status = runCycle(platform, ctx, {"-freq", "05m"});
  std::string console = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << console;
  ASSERT_FALSE(probed.empty());
  EXPECT_EQ(probed.front(), "https://api2.eu.test/vla/v3x/health");
  EXPECT_EQ(probed.back(), "https://api3.eu.test/vla/v3x/health");
  EXPECT_EQ(ctx.regionCode, "eu");
  EXPECT_EQ(ctx.ingestKey, "ik_main_0123456789abcdef");

  const std::string want = replaceFirst(registeredHere(), "channel           = 1 ",
                                        "channel           = 3 ") +
                           "last_update_check = 0\njitter     = 0\n";
  EXPECT_EQ(dir.read("pg_vela.toml"), want);
  EXPECT_EQ(fileMode(dir.file("pg_vela.toml")), 0600u);
}

}  // namespace
}  // namespace vela
