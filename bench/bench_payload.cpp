// The agent's own work must be invisible next to the programs it runs: framing a band's payload
// and formatting its console lines.
#include <benchmark/benchmark.h>

#include "common/console.h"
#include "common/run_context.h"
#include "collect/engine.h"

namespace {

// A 03m-sized band: 131 metrics of a few short lines each, one of them a failure.
void BM_FramePayload(benchmark::State& state) {
  const vela::Lines single{"12.5|3|0.98"};
  const vela::Lines rows{"db1|public|orders|1024|98.5", "db1|public|items|2048|97.1",
                         "db1|sales|invoices|512|99.9"};
  const vela::Result<vela::Lines> ok = rows, one = single;
  const vela::Result<vela::Lines> failed = std::unexpected(vela::Error("exit status 1"));
  for (auto _ : state) {
    vela::PayloadWriter writer;
    for (int i = 0; i < 131; ++i) {
      const auto& outcome = i == 7 ? failed : (i % 3 == 0 ? ok : one);
      vela::writeMetricLines(writer, "CONNECTION_POOL_EFFICIENCY", outcome, 0.0123);
    }
    writer.flush();
    benchmark::DoNotOptimize(writer.bytes().data());
  }
}
BENCHMARK(BM_FramePayload);

void BM_MetricTag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vela::metricTag("pg_replication_slot_lag"));
}
BENCHMARK(BM_MetricTag);

void BM_CollectionLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vela::formatCollectionLine(42, 131, "connection_pool_efficiency", true, 0.012));
  }
}
BENCHMARK(BM_CollectionLine);

void BM_ProgressLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vela::formatPrereqLine("PostgreSQL: Version 15.18 connected", true, 0.133));
  }
}
BENCHMARK(BM_ProgressLine);

void BM_InfoLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vela::formatInfoLine("📊 Total metrics", "131"));
}
BENCHMARK(BM_InfoLine);

}  // namespace
