// The statement tables of the PostgreSQL families, one per schedule group. Internal to the
// catalogue (catalogue.cpp gathers them); each lives in the family file of the same name.
#pragma once

#include <span>

#include "collect/pg/catalogue.h"

namespace vela::pg {

// PostgreSQL 17 moved the checkpoint counters of pg_stat_bgwriter to pg_stat_checkpointer
// (num_timed, num_requested, write_time, sync_time, buffers_written) and dropped
// buffers_backend and buffers_backend_fsync.
inline constexpr int kCheckpointerRelease = 170000;

std::span<const Statement> activityStatements();     // "Activity/Sessions"
std::span<const Statement> queryStatements();        // "Queries"
std::span<const Statement> connectionStatements();   // "Connections"
std::span<const Statement> securityStatements();     // "Security"
std::span<const Statement> configStatements();       // "Config/PG System" and server memory settings
std::span<const Statement> cacheStatements();        // "Cache/Buffers"
std::span<const Statement> replicationStatements();  // "WAL/Replication/Checkpoint"
std::span<const Statement> vacuumStatements();       // "Vacuum"
std::span<const Statement> lockStatements();         // "Locks/Waits"
std::span<const Statement> tableStatements();        // "Tables/Indexes" and database sizes

}  // namespace vela::pg
