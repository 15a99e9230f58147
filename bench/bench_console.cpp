/*
 * Times formatting one collection line; DoNotOptimize keeps the compiler from dropping the unused
 * result.
 */
#include <benchmark/benchmark.h>

#include "agent/console.h"

static void BM_CollectionLine(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(vela::formatCollectionLine(42, 131, "connection_pool_efficiency", true, 0.012));
  }
}
BENCHMARK(BM_CollectionLine);
