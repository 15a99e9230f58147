/*
 * Pins the end-of-run report: how a band name becomes a cycle length, the exact JSON of the
 * summary record, and the lines printed on the console. The record and console tests start from
 * the same finished run and then clear or set single fields, so each difference in output traces
 * back to one change. Captured standard output is how the console test sees what was printed.
 */
#include "agent/summary.h"

#include <gtest/gtest.h>

#include "common/band.h"

namespace vela {
namespace {

// A positive number followed by m or h, in either case, gives seconds: "24H" is 24 * 3600 = 86400.
// Names of any other form here, signed numbers included, fall back to 180, the same as "03m".
TEST(CycleLength, FromTheBandName) {
  struct Case {
    const char* band;
    int64_t seconds;
  } cases[] = {{"03m", 180}, {"05m", 300}, {"15m", 900}, {"01h", 3600}, {"24H", 86400},
               {"0m", 180},  {"-5m", 180}, {"+5m", 180}, {"m", 180},   {"5s", 180},
               {"all", 180}, {"man", 180}, {"t01", 180}, {"", 180}};
  for (const auto& c : cases) EXPECT_EQ(freqToSeconds(c.band), c.seconds) << c.band;
}

// 129 successes and 2 failures make the total of 131 that the expectations below rely on.
RunContext acceptedRun() {
  RunContext ctx;
  ctx.hostName = "db1";
  ctx.regionCode = "eu";
  ctx.pgVersion = "15.8";
  ctx.apiVersion = "3.16.131";
  ctx.successCount = 129;
  ctx.failureCount = 2;
  ctx.failedMetrics = {"unused_indexes", "cpu_usage"};
  ctx.traceID = "tr1";
  ctx.ackID = "ack1";
  ctx.payloadHash = std::string(64, 'f');
  ctx.serverID = "srvE0001";
  return ctx;
}

TEST(SummaryRecord, KeysInOrderWithOptionalMembers) {
  RunContext ctx = acceptedRun();
  // The whole text is compared, so key order, indentation and number format are all part of the
  // contract. 129 / 131 gives the unrounded pct, and 2048 and 1536 bytes become 2 and 1.5 KB.
  EXPECT_EQ(buildSummaryRecord(ctx, "05m", 2048, 1536, "2026-03-05T14:07:09Z"),
            R"({
  "ts": "2026-03-05T14:07:09Z",
  "host": "db1",
  "region": "eu",
  "pg": "15.8",
  "collector": "3.16.131",
  "api": "3.16.131",
  "cycle_sec": 300,
  "server_id": "srvE0001",
  "metrics": {
    "total": 131,
    "ok": 129,
    "failed": 2,
    "pct": 98.47328244274809
  },
  "errors": [
    {
      "metric": "unused_indexes",
      "class": "environment",
      "reason": "all indexes in use"
    },
    {
      "metric": "cpu_usage",
      "class": "unknown",
      "reason": "verificar logs do PostgreSQL"
    }
  ],
  "payload_kb": 2,
  "sent_kb": 1.5,
  "trace": "tr1",
  "ack": "ack1",
  "hash": ")" + std::string(64, 'f') + R"("
})");
  // Empty optional members must vanish from the record, keys included, rather than appear as empty
  // values.
  ctx.serverID.clear();
  ctx.failedMetrics.clear();
  // With both counts at zero the percentage would be 0 / 0; the record must show a plain 0.
  ctx.successCount = ctx.failureCount = 0;
  std::string bare = buildSummaryRecord(ctx, "all", 0, 0, "t");
  EXPECT_EQ(bare.find("server_id"), std::string::npos);
  EXPECT_EQ(bare.find("errors"), std::string::npos);
  EXPECT_NE(bare.find("\"pct\": 0\n"), std::string::npos) << bare;
  EXPECT_NE(bare.find("\"cycle_sec\": 180"), std::string::npos);
}

TEST(SummaryBlock, LinesAndVerboseRecord) {
  RunContext ctx = acceptedRun();
  ctx.ackID.clear();
  bool claimShown = false;
  ::testing::internal::CaptureStdout();
  // Neither verbose nor claimPending is set yet, so the JSON record and the claim callback must
  // both stay out. The empty ACK still gets its line, and 98.47 is rounded to 98.5.
  printFinalSummary(ctx, "https://panel.t", "03m", 100, 50, [&] { claimShown = true; });
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("\nSummary: ="), std::string::npos);
  EXPECT_NE(console.find("💻 Host: db1 | "), std::string::npos);
  EXPECT_NE(console.find(" | Freq: [03m] | API v3.16.131 | PG VELA v3.16.131\n"), std::string::npos);
  EXPECT_NE(console.find("🐘 PostgreSQL: 15.8\n"), std::string::npos);
  EXPECT_NE(console.find("129 OK | Failures: 2 | Collected: 98.5%\n"), std::string::npos);
  EXPECT_NE(console.find("🔑   ACK: \n"), std::string::npos);
  EXPECT_NE(console.find("🌐 Dashboard: https://panel.t/vla/server/srvE0001\n"), std::string::npos);
  EXPECT_EQ(console.find("SummaryRecord"), std::string::npos);
  EXPECT_FALSE(claimShown);

  ctx.verbose = true;
  ctx.claimPending = true;
  ctx.claimURL = "https://panel.t/claim/x";
  ::testing::internal::CaptureStdout();
  printFinalSummary(ctx, "https://panel.t", "03m", 100, 50, [&] { claimShown = true; });
  console = ::testing::internal::GetCapturedStdout();
  // The search for the end marker starts at this offset, which proves that it follows the opening
  // one.
  auto open = console.find("--- TESTE PASSO 1 SummaryRecord (JSON) ---\n{\n");
  ASSERT_NE(open, std::string::npos);
  EXPECT_NE(console.find("}\n--- FIM TESTE PASSO 1 ---\n", open), std::string::npos);
  EXPECT_TRUE(claimShown);
}

}  // namespace
}  // namespace vela
