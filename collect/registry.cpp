/*
 * Ties metric names to their collectors and answers lookups by name. makeCollectorTable writes out
 * the rows and hands them to the CollectorTable constructor, which takes the list over in the
 * order given; find then scans it from the front and returns a pointer into the table's own
 * storage. None of the class's own methods changes a row after construction, so such a pointer
 * stays usable as long as the table object lives and is not assigned to. Whether a metric survives
 * a run without PostgreSQL is not decided by its row here but by the name set behind
 * isPostgreSQLMetric.
 */
#include "collect/registry.h"

#include "collect/engine.h"
#include "collect/pg/catalogue.h"

namespace vela {

// Every metric name the schedule may list, with its collector. Rows still holding an empty
// collector are reported as unknown metrics by the engine.
CollectorTable makeCollectorTable() {
  // Names are in lower case because readMetricsFromConfig lower-cases what it reads and find
  // compares exactly: ACTIVE_QUERIES in the file arrives as active_queries and matches that row.
  // The string given to pg::collector cannot be derived from the metric name: checkpoint_stats
  // uses collectCheckpoints and active_queries uses collectActiveQueriesReal. Near-twins such as
  // temp_files_rate and temp_file_rate, or pg_repl_slots and repl_slots, name different
  // collectors, so they are not spelling variants to merge. memory_detail has a pg collector here,
  // yet the schedule code counts it as an operating-system metric and keeps it without a server.
  return CollectorTable({
      {"pg_database_size", pg::collector("collectPGDatabaseSize")},
      {"active_queries", pg::collector("collectActiveQueriesReal")},
      {"active_queries_mini", pg::collector("collectActiveQueriesMini")},
      {"active_queries_now", pg::collector("collectActiveQueriesNow")},
      {"active_sessions", pg::collector("collectActiveSessions")},
      {"active_session_history", pg::collector("collectActiveSessionHistory")},
      {"autovacuum_running", pg::collector("collectAutovacuumRunning")},
      {"bgwriter_pressure", pg::collector("collectBgwriterPressure")},
      {"bgwriter_stats", pg::collector("collectBgwriterStats")},
      {"bloat_estimation", pg::collector("collectBloatEstimation")},
      {"blocked_queries", pg::collector("collectBlockedQueries")},
      {"buffer_hit_ratio", pg::collector("collectBufferHitRatio")},
      {"cache_hit", pg::collector("collectCacheHit")},
      {"cache_hit_detailed", pg::collector("collectCacheHitDetailed")},
      {"checkpoint_performance", pg::collector("collectCheckpointPerformance")},
      {"checkpoint_stats", pg::collector("collectCheckpoints")},
      {"commit_lag", pg::collector("collectCommitLag")},
      {"complete_schema_snapshot", pg::collector("collectCompleteSchemaSnapshot")},
      {"config_vs_workload", pg::collector("collectConfigVsWorkload")},
      {"connection_age_distribution", pg::collector("collectConnectionAgeDistribution")},
      {"connection_count", pg::collector("collectConnectionCount")},
      {"connection_pool_efficiency", pg::collector("collectConnectionPoolEfficiency")},
      {"connection_pool_stats", pg::collector("collectConnectionPoolStats")},
      {"conn_by_state", pg::collector("collectConnByState")},
      {"constraint_summary", pg::collector("collectConstraintSummary")},
      {"cpu_cores", {}},  // collectCPUCores (os)
      {"cpu_frequency", {}},  // collectCPUFrequency (os)
      {"cpu_usage", {}},  // collectCPUUsage (os)
      {"database_age", pg::collector("collectDatabaseAge")},
      {"database_ownership", pg::collector("collectDatabaseOwnership")},
      {"db_size_growth", pg::collector("collectDbSizeGrowth")},
      {"deadlocks", pg::collector("collectDeadlocks")},
      {"dirty_pages_config", {}},  // collectDirtyPagesConfig (os)
      {"disk_inode", {}},  // collectDiskInode (os)
      {"disk_io_per_device", {}},  // collectDiskIOPerDevice (os)
      {"disk_space", {}},  // collectDiskSpace (os)
      {"disk_space_detail", {}},  // collectDiskSpaceDetail (os)
      {"extension_versions", pg::collector("collectExtensionVersions")},
      {"failed_logins", pg::collector("collectFailedLogins")},
      {"failed_queries", pg::collector("collectFailedQueries")},
      {"fd_usage", {}},  // collectFDUsage (os)
      {"full_table_scans", pg::collector("collectFullTableScans")},
      {"index_bloat_details", pg::collector("collectIndexBloatDetails")},
      {"index_usage", pg::collector("collectIndexUsage")},
      {"invalid_login_attempts", pg::collector("collectInvalidLoginAttempts")},
      {"iostat", {}},  // collectIOStat (os)
      {"jit_stats", pg::collector("collectJITStats")},
      {"load_average", {}},  // collectLoadAverage (os)
      {"lock_queue_analysis", pg::collector("collectLockQueueAnalysis")},
      {"lock_wait_events", pg::collector("collectLockWaitEvents")},
      {"lock_waits", pg::collector("collectLockWaits")},
      {"log_errors", pg::collector("collectLogErrors")},
      {"logical_replication_lag", pg::collector("collectLogicalReplicationLag")},
      {"long_running_queries", pg::collector("collectLongRunningQueries")},
      {"long_transactions", pg::collector("collectLongTransactions")},
      {"maintenance_windows", pg::collector("collectMaintenanceWindows")},
      {"memory_detail", pg::collector("collectMemoryDetail")},
      {"memory_pressure", {}},  // collectMemoryPressure (os)
      {"memory_usage", {}},  // collectMemoryUsage (os)
      {"multixact_usage", pg::collector("collectMultixactUsage")},
      {"network_bandwidth", {}},  // collectNetworkBandwidth (os)
      {"network_connections", {}},  // collectNetworkConnections (os)
      {"network_latency", {}},  // collectNetworkLatency (os)
      {"network_quality", {}},  // collectNetworkQuality (os)
      {"network_stats", {}},  // collectNetworkStats (os)
      {"network_drops", {}},  // collectNetworkDrops (os)
      {"ssl_certs_expiry", {}},  // collectSSLCertsExpiry (os)
      {"uptime", {}},  // collectUptime (os)
      {"kernel_version", {}},  // collectKernelVersion (os)
      {"cpu_temperature", {}},  // collectCPUTemperature (os)
      {"zombie_processes", {}},  // collectZombieProcesses (os)
      {"swap_activity", {}},  // collectSwapActivity (os)
      {"memory_buffers", {}},  // collectMemoryBuffers (os)
      {"swap_usage", {}},  // collectSwapUsage (os)
      {"network_errors", {}},  // collectNetworkErrors (os)
      {"network_retransmits", {}},  // collectNetworkRetransmits (os)
      {"process_states", {}},  // collectProcessStates (os)
      {"filesystem_status", {}},  // collectFilesystemStatus (os)
      {"disk_await", {}},  // collectDiskAwait (os)
      {"cpu_steal_time", {}},  // collectCPUStealTime (os)
      {"context_switches", {}},  // collectContextSwitches (os)
      {"interrupts_rate", {}},  // collectInterruptsRate (os)
      {"top_processes_mem", {}},  // collectTopProcessesMem (os)
      {"top_processes_cpu", {}},  // collectTopProcessesCPU (os)
      {"disk_queue_size", {}},  // collectDiskQueueSize (os)
      {"listening_ports", {}},  // collectListeningPorts (os)
      {"failed_services", {}},  // collectFailedServices (os)
      {"numa_stats", {}},  // collectNUMAStats (os)
      {"page_cache_stats", {}},  // collectPageCacheStats (os)
      {"parallel_workers", pg::collector("collectParallelWorkers")},
      {"patroni_status", {}},  // collectPatroniStatus (ha)
      {"ha_patroni_api_cluster", {}},  // collectHAPatroniAPICluster (ha)
      {"ha_patroni_api_patroni", {}},  // collectHAPatroniAPIPatroni (ha)
      {"pgbouncer_stats", {}},  // collectPGBouncerStats (ha)
      {"pg_config_critical", pg::collector("collectPGConfigCritical")},
      {"pg_connections", pg::collector("collectPGConnections")},
      {"pg_connections_mini", pg::collector("collectPGConnectionsMini")},
      {"pg_locks", pg::collector("collectPGLocks")},
      {"pg_replica", pg::collector("collectPGReplica")},
      {"pg_repl_slots", pg::collector("collectPGReplSlots")},
      {"pg_slow_queries", pg::collector("collectSlowQueries")},
      {"pg_uptime", pg::collector("collectPGUptime")},
      {"pg_wal_size", pg::collector("collectPGWalSize")},
      {"plan_cache_efficiency", pg::collector("collectPlanCacheEfficiency")},
      {"port_status", {}},  // collectPortStatus (os)
      {"prepared_statements", pg::collector("collectPreparedStatements")},
      {"prepared_transactions", pg::collector("collectPreparedTransactions")},
      {"os_info", {}},  // collectOSInfo (os)
      {"privileged_user_activity", pg::collector("collectPrivilegedUserActivity")},
      {"process_count", {}},  // collectProcessCount (os)
      {"query_percentiles", pg::collector("collectQueryPercentiles")},
      {"query_performance", pg::collector("collectQueryPerformance")},
      {"query_plan_cache_stats", pg::collector("collectQueryPlanCacheStats")},
      {"query_stats_detail", pg::collector("collectQueryStatsDetail")},
      {"replication_lag", pg::collector("collectReplicationLag")},
      {"replication_slot_lag", pg::collector("collectReplicationSlotLag")},
      {"repl_slots", pg::collector("collectReplSlots")},
      {"role_permissions", pg::collector("collectRolePermissions")},
      {"scheduler_stats", {}},  // collectSchedulerStats (os)
      {"security_audit", pg::collector("collectSecurityAudit")},
      {"sessions_by_app", pg::collector("collectSessionsByApp")},
      {"session_lock_waits", pg::collector("collectSessionLockWaits")},
      {"shared_buffer_usage", pg::collector("collectSharedBufferUsage")},
      {"slow_queries", pg::collector("collectSlowQueries")},
      {"ssl_connections", pg::collector("collectSSLConnections")},
      {"streaming_mini", pg::collector("collectStreamingMini")},
      {"sync_replication_status", pg::collector("collectSyncReplicationStatus")},
      {"system_boot_time", {}},  // collectSystemBootTime (os)
      {"system_load", {}},  // collectSystemLoad (os)
      {"table_bloat", pg::collector("collectTableBloat")},
      {"tablespace_usage", pg::collector("collectTablespaceUsage")},
      {"table_access_stats", pg::collector("collectTableAccessStats")},
      {"table_bloat_estimate", pg::collector("collectTableBloatEstimate")},
      {"table_size_users", pg::collector("collectTableSizeUsers")},
      {"tcp_states", {}},  // collectTCPStates (os)
      {"temp_files", pg::collector("collectTempFiles")},
      {"temp_files_rate", pg::collector("collectTempFilesRate")},
      {"temp_file_rate", pg::collector("collectTempFileRate")},
      {"thp_status", {}},  // collectTHPStatus (os)
      {"timeline_check", pg::collector("collectTimelineCheck")},
      {"top_processes", {}},  // collectTopProcesses (os)
      {"top_queries_time", pg::collector("collectTopQueriesTime")},
      {"top_tables", pg::collector("collectTopTables")},
      {"txid_wraparound", pg::collector("collectTxidWraparound")},
      {"unused_indexes", pg::collector("collectUnusedIndexes")},
      {"vacuum_activity", pg::collector("collectVacuumActivity")},
      {"vacuum_progress", pg::collector("collectVacuumProgress")},
      {"vacuum_stats", pg::collector("collectVacuumStats")},
      {"waiting_sessions", pg::collector("collectWaitingSessions")},
      {"wait_events", pg::collector("collectWaitEvents")},
      {"wal_count", pg::collector("collectWalCount")},
      {"wal_receiver_status", pg::collector("collectWalReceiverStatus")},
      {"tmpfs_usage", {}},  // collectTmpfsUsage (os)
      {"tmpfs_specific", {}},  // collectTmpfsSpecific (os)
      {"collector_telemetry", {}},  // collectCollectorTelemetry (ha)
      {"kelvane_backup", {}},  // collectKelvaneBackup (ha)
      {"_random_pad_30k", collectRandomPad30k},
  });
}

// The list is taken by value and moved into place, so handing over a temporary, as
// makeCollectorTable does, copies no rows at this step. Nothing is checked or sorted: duplicate
// names stay in the list, and the order seen through entries() is the order given. Each Entry
// holds its name as a string_view, which does not own the characters, so whoever builds a table
// must use text that outlives it. The string literals in makeCollectorTable meet this because they
// last for the whole program.
CollectorTable::CollectorTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

// The comparison is exact, byte for byte, so the caller must pass the name already lower-cased and
// trimmed, as readMetricsFromConfig delivers it. A null result has two causes that the caller
// cannot tell apart: no row has this name, or the row exists with an empty collector. Code that
// needs the difference has to walk entries() itself. The result points into the table and remains
// owned by it, so it must not be deleted or kept beyond the table's lifetime.
const Collector* CollectorTable::find(std::string_view name) const {
  // The loop variable has to be a reference. The address of its collector is returned below, and
  // with a copy that address would point to a local object that is gone once the function returns.
  // The scan is linear, so a lookup costs at most one name comparison per row, and a name that is
  // missing costs the full length of the table.
  for (const auto& e : entries_) {
    // The first row with the name settles the lookup, even when its collector is empty. For
    // cpu_cores, whose row holds {}, the test on e.collect fails and the result is nullptr at
    // once, without looking at later rows; for deadlocks it is the address of the stored
    // collector. If a name were listed twice, the second row would therefore never be used, so to
    // give a metric its collector, fill in the existing row instead of adding another.
    if (e.name == name) return e.collect ? &e.collect : nullptr;
  }
  // Reached only after each row has been compared without a match, for example for a misspelt name
  // from the schedule file or for CPU_CORES in capitals.
  return nullptr;
}

}  // namespace vela
