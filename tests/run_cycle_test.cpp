/*
 * Drives the agent's run cycle in pieces: the order in which endpoints are tried, the language a
 * region implies, the health loop, and the statistics printed at the end. The health tests replace
 * the network, the clock and the saved channel with lambdas that record into the fixture's
 * vectors, so a run takes no real waiting time. Results come back in two ways, through the
 * RunContext that the functions update and through captured standard output. The output is
 * compared as literal text, so changing a label, an emoji or a column width breaks these tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/console.h"
#include "common/run_context.h"
#include "agent/run_cycle.h"
#include "agent/summary.h"
#include "base/text.h"
#include "enroll/regions.h"

namespace vela {
namespace {

// The position in APIURLs matters: channel n is expected to select index n - 1, and the health
// tests rely on api1 being the first entry.
RegionConfig threeEndpoints() {
  RegionConfig r;
  r.Code = "au";
  r.PanelURL = "https://panel.example";
  r.APIURLs = {"https://api1.example/vla/v3x/ingest", "https://api2.example/vla/v3x/ingest",
               "https://api3.example/vla/v3x/ingest"};
  return r;
}

TEST(EndpointOrder, PreferredChannelFirstThenTheRestShuffled) {
  RegionConfig region = threeEndpoints();
  std::mt19937 rng(7);
  // Channels count from 1, so channel 2 expects index 1. The values 0, 4 and -1 lie outside the
  // three entries and fall back to the first URL instead of failing.
  const std::pair<int, size_t> cases[] = {{1, 0}, {2, 1}, {3, 2}, {0, 0}, {4, 0}, {-1, 0}};
  for (auto [channel, preferred] : cases) {
    auto order = orderEndpoints(region, channel, rng);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[0], region.APIURLs[preferred]) << "channel " << channel;
    // Three distinct values in a list of three show that the shuffle neither repeats nor loses an
    // endpoint.
    EXPECT_EQ(std::set<std::string>(order.begin(), order.end()).size(), 3u);
  }
  // Both orders of the other two endpoints occur.
  std::set<std::string> seconds;
  // The generator is shared across the calls, so each draw continues its sequence. With api1 fixed
  // in front, the second place can hold just api2 or api3, hence two distinct values.
  for (int i = 0; i < 64; ++i) seconds.insert(orderEndpoints(region, 1, rng)[1]);
  EXPECT_EQ(seconds.size(), 2u);
}

TEST(RegionLanguage, FollowsTheRegion) {
  // "bra" begins like "br" but still gets the default, so the code must match as a whole. The
  // empty code gets "en" as well.
  const std::pair<const char*, const char*> cases[] = {
      {"br", "pt-BR"}, {"au", "en-AU"}, {"ca", "en-CA"}, {"eu", "en-CA"},
      {"us", "en"},    {"", "en"},      {"bra", "en"},
  };
  for (auto [code, lang] : cases) EXPECT_EQ(languageForRegion(code), lang) << code;
}

class HealthLoopTest : public ::testing::Test {
 protected:
  RunContext ctx;
  RegionConfig region = threeEndpoints();
  std::vector<std::chrono::seconds> sleeps;
  std::vector<int> channels;
  std::vector<std::string> probed;

  // The endpoints are set to api2, api1, api3, which differs from the catalogue order, so a test
  // can tell a position in the try order from a catalogue channel.
  std::string run(const std::function<bool(const std::string&)>& answers) {
    ctx.endpoints = {region.APIURLs[1], region.APIURLs[0], region.APIURLs[2]};
    HealthProbe probe = [&](RunContext& c, const std::string& url) -> Status {
      probed.push_back(url);
      // A failed probe returns before touching the context, so trace, version and region are
      // filled in by an answering endpoint alone.
      if (!answers(url)) return fail("connection refused");
      c.traceID = "t-1";
      c.apiVersion = "3.2";
      c.apiRegion = "au";
      return {};
    };
    ::testing::internal::CaptureStdout();
    answered_ = runHealthLoop(
        ctx, region, probe, [&](std::chrono::seconds s) { sleeps.push_back(s); },
        [&](int c) { channels.push_back(c); }, false);
    return ::testing::internal::GetCapturedStdout();
  }
  bool answered_ = false;
};

TEST_F(HealthLoopTest, ThreePassesWithBackoffThenLocal) {
  std::string console = run([](const std::string&) { return false; });
  EXPECT_FALSE(answered_);
  EXPECT_EQ(probed.size(), 9u);
  // Three passes over three endpoints make nine probes but two sleeps: no wait follows the last
  // pass, because local mode starts at once.
  EXPECT_EQ(sleeps, (std::vector<std::chrono::seconds>{std::chrono::seconds(3), std::chrono::seconds(4)}));
  EXPECT_NE(console.find("CENTRAL: passada 1/3 sem API — backoff 3s antes da próxima...\n"), std::string::npos);
  EXPECT_NE(console.find("CENTRAL: passada 2/3 sem API — backoff 4s antes da próxima...\n"), std::string::npos);
  EXPECT_NE(console.find("CENTRAL: 3 passadas sem resposta — modo local ativado\n"), std::string::npos);
  // The console shows the health URL, not the ingest URL in the catalogue, padded to 55 columns:
  // 35 characters here, so 20 spaces.
  const std::string health = "https://api2.example/vla/v3x/health";
  EXPECT_NE(console.find("API: " + health + std::string(55 - health.size(), ' ') +
                         " ❌ FAIL (0.0s) [passada 3/3]\n"),
            std::string::npos);
  EXPECT_TRUE(channels.empty());
  EXPECT_EQ(ctx.apiURL, region.APIURLs[2]);  // the last one tried
}

TEST_F(HealthLoopTest, FirstAnswerEndsTheLoopAndRemembersItsCatalogueChannel) {
  ctx.serverID = "srvA123";
  // The probe never sets a command, so the one placed here must survive the loop to appear as
  // "CMD: rotate".
  ctx.pendingCommand = "rotate";
  std::string console = run([](const std::string& url) { return url.find("api1") != std::string::npos; });
  EXPECT_TRUE(answered_);
  EXPECT_EQ(probed.size(), 2u);  // api2 failed, api1 answered
  EXPECT_TRUE(sleeps.empty());
  // api1 was tried second but is first in the catalogue, so the remembered channel is 1, not 2.
  EXPECT_EQ(channels, std::vector<int>{1});
  EXPECT_EQ(ctx.apiURL, region.APIURLs[0]);
  EXPECT_NE(console.find(" ✅ OK  ("), std::string::npos);
  EXPECT_NE(console.find(" | Trace: t-1 | Latency: "), std::string::npos);
  EXPECT_NE(console.find("ms | API v3.2 | Region: au | CMD: rotate\n"), std::string::npos);
  EXPECT_NE(console.find("🌐 Dashboard: https://panel.example/vla/server/srvA123\n"), std::string::npos);
}

TEST(Statistics, ErrorListHintsSlowestAndCostReport) {
  RunContext ctx;
  ctx.successCount = 2;
  ctx.failureCount = 2;
  ctx.failedMetrics = {"jit_stats", "mystery"};
  disableColors();
  // The times are deliberately unsorted. By cost the order is cpu_usage, uptime, jit_stats,
  // mystery, which gives the ranks 1 and 4 checked below.
  ctx.metricTimes = {{"jit_stats", 0.05, false},
                     {"cpu_usage", 0.25, true},
                     {"mystery", 0.01, false},
                     {"uptime", 0.125, true}};
  ::testing::internal::CaptureStdout();
  printStatistics(ctx, "all", 5, 2048);
  std::string console = ::testing::internal::GetCapturedStdout();

  EXPECT_NE(console.find("Statistics: " + std::string(88, '=') + "\n"), std::string::npos);
  // The percentage uses the total passed in, 2 of 5, and not the sum of both counters, which would
  // give 50%.
  EXPECT_NE(console.find("✅ Success: 2 (40.0%)\n"), std::string::npos);
  EXPECT_NE(console.find("🐌 Slowest metric: cpu_usage (0.250s)\n"), std::string::npos);
  EXPECT_NE(console.find("📦 Payload size: 2.00 KB\n"), std::string::npos);
  EXPECT_NE(console.find("[WARN] 🔴 METRICS WITH ERRORS:: \n"), std::string::npos);
  // Names are padded to 30 columns in these lists (9 + 21, 7 + 23) and to 36 in the cost table (9
  // + 27, 7 + 29).
  EXPECT_NE(console.find("- jit_stats" + std::string(21, ' ') + " (JIT disabled?)\n"), std::string::npos);
  EXPECT_NE(console.find("- mystery" + std::string(23, ' ') + " (verificar logs do PostgreSQL)\n"),
            std::string::npos);
  size_t slowest = console.find("[WARN] 🔴 3 SLOWEST METRICS:: \n");
  ASSERT_NE(slowest, std::string::npos);
  // Searching from the heading onward keeps an earlier mention of cpu_usage from satisfying the
  // check.
  EXPECT_NE(console.find("- cpu_usage" + std::string(21, ' ') + " (0.250s)\n- uptime", slowest),
            std::string::npos);
  EXPECT_NE(console.find("  #    metrica" + std::string(29, ' ') + "      tempo  status\n"),
            std::string::npos);
  EXPECT_NE(console.find("  1    cpu_usage" + std::string(27, ' ') + "     0.250s  ✅\n"),
            std::string::npos);
  EXPECT_NE(console.find("  4    mystery" + std::string(29, ' ') + "     0.010s  ❌\n"),
            std::string::npos);
  // printStatistics sorts the caller's own vector: jit_stats was in front before the call.
  EXPECT_EQ(ctx.metricTimes.front().Name, "cpu_usage");
}

TEST(Statistics, NoCostReportOutsideBandAll) {
  RunContext ctx;
  ctx.metricTimes = {{"a", 0.01, true}};
  ctx.successCount = 1;
  ::testing::internal::CaptureStdout();
  printStatistics(ctx, "03m", 1, 10);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("Statistics: " + std::string(88, '=') + "\n"), std::string::npos) << console;
  EXPECT_NE(console.find("✅ Success: 1 (100.0%)\n"), std::string::npos) << console;
  // Absence proves little on empty output, so the two checks above first establish that the
  // statistics were printed.
  EXPECT_EQ(console.find("PARECER"), std::string::npos);
  EXPECT_EQ(console.find("Slowest"), std::string::npos);
  EXPECT_EQ(console.find("3 SLOWEST"), std::string::npos);
}

}  // namespace
}  // namespace vela
