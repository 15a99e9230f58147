// The schedule file "pg_vela.onconfig": which metrics each frequency band collects.
//
// The file lists bands as sections inside an execution area; a run reads only the first
// section of its band. The special band "all" (or an empty band) takes a built-in list for the
// run's mode instead of the file. A run without a reachable PostgreSQL server drops the
// PostgreSQL metrics of its band. When the file is missing, the default file is written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vela {

struct RunContext;

// The text of the default schedule file, as written when none exists.
std::string_view defaultScheduleText();

// Writes the default file at `ctx.configPath` (mode 0644) when its status cannot be read; a
// dangling symbolic link there is followed. A file that a concurrent run created first stands.
Status createDefaultConfig(const RunContext& ctx);
// Creates the default file when `ctx.configPath` does not exist; any other state is success.
Status checkConfigFile(const RunContext& ctx);
// The metric names of band `freq`, lower-cased, in the order listed.
Result<std::vector<std::string>> readMetricsFromConfig(const RunContext& ctx,
                                                       std::string_view freq);
// Everything that is not one of the operating-system metrics, unknown names included.
bool isPostgreSQLMetric(std::string_view name);
// The built-in list of the band "all" for full mode (pgAvailable) or operating-system-only mode.
const std::vector<std::string>& getAllMetricNames(bool pgAvailable);

}  // namespace vela
