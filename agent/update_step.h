// The run cycle's side of self-update and the audit report: building the updater from the
// run's platform and settings file, and gathering what the audit report shows.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "update/updater.h"

namespace vela {

struct RunContext;
struct RunPlatform;
class Psql;

// The updater of one run: mirrors from the region catalogue, key and trust from the build
// settings, the daily-check values from the settings file at `settingsPath`.
std::unique_ptr<Updater> makeUpdater(const RunPlatform& platform, RunContext& ctx,
                                     const std::string& settingsPath);

// Prints the audit report for band `freq`. PostgreSQL is looked for first so that the report
// can name the role the agent connects as.
void runAudit(const RunPlatform& platform, RunContext& ctx, Psql& psql,
              const std::string& settingsPath, std::string_view freq);

}  // namespace vela
