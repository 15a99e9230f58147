/*
 * Checks how a compact health answer is parsed and applied to a RunContext, and how a base address
 * is picked from candidate URLs, without using the network. The clients are built on lambdas that
 * record each request and answer from local variables, so a test sets the next answer by assigning
 * to them. Context and client keep their state from one call to the next, so the order of steps
 * within a test matters.
 */
#include "central/health.h"

#include <gtest/gtest.h>

namespace vela {
namespace {

// Time arrives in seconds and leaves in milliseconds: 7 gives 7000, -2 gives -2000, and text gives
// 0 rather than an error. A six-digit version splits one, two, three (316131 to 3.16.131), while
// 31613 and 3 stay as they came.
TEST(HealthCompact, ParsesTheFieldsAndTheirEdgeCases) {
  struct Case {
    const char* name;
    const char* body;
    HealthAnswer want;
  } cases[] = {
      {"plain", "x|h|b|abc123|7|316131\n", {"h", "br", "abc123", 7000, "3.16.131", "", ""}},
      {"long region, command and server",
       "x|h|eu|t|7|316131|c:profile|s:srvE01",
       {"h", "eu", "t", 7000, "3.16.131", "profile", "srvE01"}},
      {"non-numeric time", "x|h|a|t|soon|316131", {"h", "au", "t", 0, "3.16.131", "", ""}},
      {"signed time", "x|h|c|t|-2|31613", {"h", "ca", "t", -2000, "31613", "", ""}},
      {"empty tag keeps nothing, last tag wins",
       "x|h|e|t|1|316131|c:|c:rotate|c:update|other",
       {"h", "eu", "t", 1000, "3.16.131", "update", ""}},
      {"unhealthy still parses", "x|d|b|t|0|3", {"d", "br", "t", 0, "3", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = parseHealthCompact(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->status, c.want.status) << c.name;
    EXPECT_EQ(got->region, c.want.region) << c.name;
    EXPECT_EQ(got->trace, c.want.trace) << c.name;
    EXPECT_EQ(got->serverTimeMs, c.want.serverTimeMs) << c.name;
    EXPECT_EQ(got->version, c.want.version) << c.name;
    EXPECT_EQ(got->command, c.want.command) << c.name;
    EXPECT_EQ(got->serverID, c.want.serverID) << c.name;
  }
  // Outer whitespace is trimmed before counting, so the message quotes the trimmed body; x, h, b,
  // t and 0 make five fields.
  auto shortBody = parseHealthCompact("  x|h|b|t|0 \n");
  ASSERT_FALSE(shortBody.has_value());
  EXPECT_EQ(shortBody.error().message(),
            "compact health: expected >=6 fields, got 5 (body=\"x|h|b|t|0\")");
}

TEST(HealthCheck, FillsTheContextOnlyFromAHealthyAnswerAndDropsUnsafeValues) {
  std::vector<HttpRequest> seen;
  std::string body;
  long status = 200;
  CentralClient client([&](const HttpRequest& r) -> Result<HttpResponse> {
    seen.push_back(r);
    return HttpResponse{status, body, std::nullopt};
  });
  RunContext ctx;
  ctx.apiURL = "https://api1.test/vla/v3x/ingest";
  ctx.ingestKey = "main";
  ctx.ingestKeyBack = "back";
  // Slot 2 puts the back key in the Authorization header; both keys still travel in their own
  // headers.
  ctx.activeKeySlot = 2;

  struct Case {
    long status;
    const char* body;
    const char* error;
  } failures[] = {
      {503, "x|h|b|t|1|316131", "health check returned HTTP 503"},
      {200, "x|d|b|t|1|316131", "API not healthy: d"},
      {200, "x|h|b", "error parsing compact health: compact health: expected >=6 fields, got 3 (body=\"x|h|b\")"},
  };
  for (const auto& f : failures) {
    status = f.status;
    body = f.body;
    auto result = fetchHealthTelemetry(ctx, client);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), f.error);
    EXPECT_TRUE(ctx.traceID.empty());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().url, "https://api1.test/vla/v3x/health");
  auto header = [&](const std::string& name) {
    for (const auto& [n, v] : seen.back().headers) {
      if (n == name) return v;
    }
    return std::string("<absent>");
  };
  EXPECT_EQ(header("Authorization"), "Bearer back");
  EXPECT_EQ(header("X-Ingestkey-Main"), "main");
  EXPECT_EQ(header("X-Ingestkey-Back"), "back");
  EXPECT_EQ(header("X-vela-Version"), "3.16.131");
  EXPECT_EQ(seen.back().timeout, std::chrono::seconds(3));

  // The values holding an escape sequence, a newline and a quote are dropped one by one, and the
  // call still succeeds. The dropped server ID leaves the earlier srvB0001 in place, while the
  // time 9 is stored as 9000.
  status = 200;
  body = "x|h|b|tr\x1b[2Jace|9|316131|c:ro\ntate|s:srv\"B1";
  ctx.serverID = "srvB0001";
  ASSERT_TRUE(fetchHealthTelemetry(ctx, client).has_value());
  EXPECT_EQ(ctx.traceID, "");
  EXPECT_EQ(ctx.pendingCommand, "");
  EXPECT_EQ(ctx.serverID, "srvB0001");
  EXPECT_EQ(ctx.serverTimeMs, 9000);
  EXPECT_EQ(ctx.apiVersion, "3.16.131");

  seen.clear();
  ctx.localOnly = true;
  EXPECT_TRUE(fetchHealthTelemetry(ctx, client).has_value());
  EXPECT_TRUE(seen.empty());
}

TEST(ReachableBase, FirstAnsweringCandidateIsRememberedAndNoneAnsweringIsNot) {
  std::vector<std::string> probed;
  bool anyAnswer = false;
  CentralClient client([&](const HttpRequest& r) -> Result<HttpResponse> {
    probed.push_back(r.url);
    if (anyAnswer && r.url.find("api2") != std::string::npos) {
      return HttpResponse{503, "", std::nullopt};  // any status counts
    }
    return fail("connection refused");
  });
  std::vector<std::string> urls = {"https://api1.t/vla/v3x/ingest", "https://api2.t/vla/v3x/ingest",
                                   "https://api3.t/other"};
  // With all three probes refused, the first candidate's base is returned as a fallback but not
  // kept, so the next call probes again and finds api2.
  EXPECT_EQ(reachableAPIBase(client, urls), "https://api1.t");
  EXPECT_EQ(probed.size(), 3u);
  anyAnswer = true;
  EXPECT_EQ(reachableAPIBase(client, urls), "https://api2.t");
  probed.clear();
  EXPECT_EQ(reachableAPIBase(client, urls), "https://api2.t");
  EXPECT_TRUE(probed.empty());
  // A new client has no remembered base, so an empty list yields an empty string.
  EXPECT_EQ(reachableAPIBase(*std::make_unique<CentralClient>(Transport{}), {}), "");
}

}  // namespace
}  // namespace vela
