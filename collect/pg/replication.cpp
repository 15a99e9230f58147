// Group "WAL/Replication/Checkpoint": checkpoints, WAL volume, replication slots and standbys.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// pg_repl_slots and repl_slots report the same slot listing under two names.
constexpr std::string_view kReplicationSlots = R"(SELECT slot_name || '|' ||
slot_type || '|' ||
COALESCE(active::text, 'false') || '|' ||
CASE
WHEN slot_type = 'physical' THEN
COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::text, '0')
ELSE '0'
END
FROM pg_replication_slots
ORDER BY slot_name)";

// Both statements of a checkpoint row must keep the same fields in the same order, since the
// reader cannot tell which one ran: version 160004 or an unknown 0 runs the first, 170002 the
// second. Times are milliseconds, divided by 1000 for the 's' fields. With 30 timed and 10
// requested checkpoints the forced share is 25.00. On a replica that has replayed no transaction
// yet the replay timestamp is NULL: collectCommitLag then falls back to its default "0", while
// collectReplicationLag returns no line. The first also casts to whole seconds, the second keeps
// the fraction.
constexpr Statement kStatements[] = {
    // Before the first checkpoint the forced share is 0, not NULL, which would drop the line.
    {"collectCheckpointPerformance", allLines,
     R"(SELECT checkpoints_timed || '|' ||
checkpoints_req || '|' ||
COALESCE(round(100.0 * checkpoints_req / NULLIF(checkpoints_timed + checkpoints_req, 0), 2), 0) || '%_forced|' ||
round((checkpoint_write_time / 1000.0)::numeric, 2) || 's_write|' ||
round((checkpoint_sync_time / 1000.0)::numeric, 2) || 's_sync|' ||
buffers_checkpoint || '_buffers'
FROM pg_stat_bgwriter)",
     kCheckpointerRelease,
     R"(SELECT num_timed || '|' ||
num_requested || '|' ||
COALESCE(round(100.0 * num_requested / NULLIF(num_timed + num_requested, 0), 2), 0) || '%_forced|' ||
round((write_time / 1000.0)::numeric, 2) || 's_write|' ||
round((sync_time / 1000.0)::numeric, 2) || 's_sync|' ||
buffers_written || '_buffers'
FROM pg_stat_checkpointer)"},
    {"collectCheckpoints", allLines,
     R"(SELECT checkpoints_timed     ||'|'||
checkpoints_req       ||'|'||
checkpoint_write_time ||'|'||
checkpoint_sync_time
FROM pg_stat_bgwriter)",
     kCheckpointerRelease,
     R"(SELECT num_timed     ||'|'||
num_requested ||'|'||
write_time    ||'|'||
sync_time
FROM pg_stat_checkpointer)"},
    {"collectCommitLag", firstLine("0"),
     R"(SELECT CASE
WHEN pg_is_in_recovery() THEN
extract(epoch from now() - pg_last_xact_replay_timestamp())::int
ELSE 0
END)"},
    {"collectPGReplica", allLines,
     R"(SELECT CASE
WHEN pg_is_in_recovery() THEN 'REPLICA'
ELSE 'PRIMARY'
END)"},
    {"collectPGReplSlots", allLines,
     kReplicationSlots},
    {"collectReplSlots", allLines,
     kReplicationSlots},
    {"collectPGWalSize", firstLine("0 MB"),
     R"(SELECT pg_size_pretty(sum(size))
FROM pg_ls_waldir())"},
    {"collectReplicationLag", allLines,
     R"(SELECT CASE WHEN pg_is_in_recovery() THEN extract(epoch FROM now() - pg_last_xact_replay_timestamp()) ELSE 0 END)"},
    {"collectReplicationSlotLag", allLines,
     R"(SELECT slot_name || '|' ||
COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn)::text, '0')
FROM pg_replication_slots
WHERE active = true
ORDER BY pg_wal_lsn_diff(pg_current_wal_lsn(), restart_lsn) DESC NULLS LAST)"},
    {"collectStreamingMini", allLines,
     R"(SELECT client_addr || '|' ||
state || '|' ||
sent_lsn || '|' ||
write_lsn || '|' ||
flush_lsn || '|' ||
replay_lsn
FROM pg_stat_replication
ORDER BY client_addr)"},
    {"collectSyncReplicationStatus", allLines,
     R"(SELECT sync_state || '|' ||
count(*) || '|' ||
string_agg(client_addr::text, ',')
FROM pg_stat_replication
GROUP BY sync_state)"},
    {"collectTimelineCheck", allLines,
     R"(SELECT timeline_id || '|' ||
redo_lsn || '|' ||
redo_wal_file
FROM pg_control_checkpoint())"},
    {"collectWalCount", firstLine("0"),
     R"(SELECT count(*)
FROM pg_ls_waldir())"},
    {"collectWalReceiverStatus", allLines,
     R"(SELECT CASE
WHEN pg_is_in_recovery() THEN
'REPLICA|' ||
COALESCE((SELECT conninfo FROM pg_stat_wal_receiver LIMIT 1), 'no_connection') || '|' ||
COALESCE((SELECT status FROM pg_stat_wal_receiver LIMIT 1), 'unknown')
ELSE
'NOT_A_REPLICA|primary_server'
END)"},
    {"collectLogicalReplicationLag", allLines,
     R"(SELECT
slot_name || '|' ||
plugin || '|' ||
slot_type || '|' ||
database || '|' ||
active || '|' ||
COALESCE(pg_wal_lsn_diff(pg_current_wal_lsn(), confirmed_flush_lsn), 0) as lag_bytes
FROM pg_replication_slots
WHERE slot_type = 'logical'
ORDER BY lag_bytes DESC)"},
};

}  // namespace

// Each family file keeps its kStatements in an unnamed namespace, so the shared name does not
// clash and this function is the way to reach the rows. In collectReplicationSlotLag, NULLS LAST
// matters because DESC would otherwise put a slot without a restart_lsn, printed as 0, ahead of
// the largest lag. In collectWalReceiverStatus a subquery that finds no receiver gives NULL, so
// COALESCE makes such a replica read REPLICA|no_connection|unknown instead of losing its line.
std::span<const Statement> replicationStatements() { return kStatements; }

}  // namespace vela::pg
