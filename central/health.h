// The health check of an ingest endpoint and the search for a reachable API base.
//
// The health request asks the endpoint the run cycle has chosen (`apiURL`, with its ingest path
// swapped for the health path) whether the central API is there; its answer is a short
// "|"-separated text: status, region letter, trace, server time, compact version and optional
// tagged fields ("c:" command, "s:" server identifier). A healthy answer fills the run
// context's health fields; any failure returns an error and changes nothing.
//
// Values from the answer reach the console and the pause file later, so a trace, command,
// server identifier, version or region holding control characters, quotes or backslashes, or
// an oversized one, is dropped as if the answer had not carried it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "central/client.h"
#include "common/run_context.h"

namespace vela {

struct HealthAnswer {
  std::string status;
  std::string region;  // one-letter codes expanded
  std::string trace;
  int64_t serverTimeMs = 0;
  std::string version;  // expanded
  std::string command;
  std::string serverID;
};

// "316131" gives "3.16.131"; texts shorter than six characters stay as they are.
std::string expandVersion(std::string_view compact);
Result<HealthAnswer> parseHealthCompact(std::string_view body);

// The health URL of an ingest URL.
std::string healthURLFor(std::string_view apiURL);

// One health request against `ctx.apiURL` (nothing at all when the run is local-only).
Status fetchHealthTelemetry(RunContext& ctx, CentralClient& client);

// The first endpoint base of `apiURLs` that answers a probe at all, remembered by the client
// for the rest of the process; when none answers, the first base (not remembered).
std::string reachableAPIBase(CentralClient& client, const std::vector<std::string>& apiURLs);

}  // namespace vela
