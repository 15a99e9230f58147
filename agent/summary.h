// The run summary printed after the central API accepted a payload: who and what was
// collected, the metric counts, the identifiers that tie the run to the service (trace,
// acknowledgement, payload hash) and the dashboard address; with -v also as a JSON record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/run_context.h"

namespace vela {

// The summary record as indented JSON, keys in their fixed order. `utcNow` is the record's
// time as "YYYY-MM-DDTHH:MM:SSZ".
std::string buildSummaryRecord(const RunContext& ctx, std::string_view band, size_t plainBytes,
                               size_t sealedBytes, std::string_view utcNow);

// Prints the summary block; `panelURL` is the region's web panel; `claimInfo` prints the claim
// block of an unclaimed server registered in this run.
void printFinalSummary(const RunContext& ctx, std::string_view panelURL, std::string_view band,
                       size_t plainBytes, size_t sealedBytes,
                       const std::function<void()>& claimInfo = {});

// The end-of-collection report: statistics block, error list with a hint for each failed
// metric, three slowest metrics and, for the band "all", the cost report. Sorts
// `ctx.metricTimes` longest first.
void printStatistics(RunContext& ctx, std::string_view freq, int64_t listLength,
                     size_t payloadBytes);

}  // namespace vela
