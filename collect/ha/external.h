// Collectors that look past PostgreSQL and the kernel: the PgBouncer process, the backup
// host's pgBackRest state and the agent's own telemetry.
//
// `pgrep -f pgbouncer` tells whether PgBouncer runs. The backup collector only acts on the
// backup host named in the build settings: it runs `pgbackrest --stanza=<name> info` for each
// configured stanza and four shell pipelines (`du`, `ps`, `ls`, `df`) over the repository.
// The telemetry reads the run context's counters and hashes the running executable.
//
// Nothing here returns an error: a failing program becomes a fixed line ("pgbouncer_not_running",
// "...|ERROR"), an unreadable executable an empty hash.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"

namespace vela {

// "running", "ok", "error" or "unknown" from one stanza's `pgbackrest info` report.
std::string parseStanzaStatus(std::string_view report);
// The stanza names of the build setting (separated by commas, semicolons or blanks).
std::vector<std::string> backupStanzaNames(std::string_view setting);
// First 16 hex digits of the SHA-256 of a file; empty when it cannot be read.
std::string fileHashPrefix(const std::string& path);

Lines getKelvaneMetrics(CollectEnv& env);

Result<Lines> collectPGBouncerStats(CollectEnv& env);
Result<Lines> collectKelvaneBackup(CollectEnv& env);
Result<Lines> collectCollectorTelemetry(CollectEnv& env);

}  // namespace vela
