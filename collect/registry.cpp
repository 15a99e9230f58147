#include "collect/registry.h"

#include "collect/engine.h"
#include "collect/ha/external.h"
#include "collect/ha/patroni.h"
#include "collect/os/cpu.h"
#include "collect/os/disk.h"
#include "collect/os/memory.h"
#include "collect/os/network.h"
#include "collect/os/processes.h"
#include "collect/os/system.h"

namespace vela {

// Every metric name the schedule may list, with its collector. Rows still holding an empty
// collector are reported as unknown metrics by the engine.
CollectorTable makeCollectorTable() {
  return CollectorTable({
      {"pg_database_size", {}},  // collectPGDatabaseSize (pg)
      {"active_queries", {}},  // collectActiveQueriesReal (pg)
      {"active_queries_mini", {}},  // collectActiveQueriesMini (pg)
      {"active_queries_now", {}},  // collectActiveQueriesNow (pg)
      {"active_sessions", {}},  // collectActiveSessions (pg)
      {"active_session_history", {}},  // collectActiveSessionHistory (pg)
      {"autovacuum_running", {}},  // collectAutovacuumRunning (pg)
      {"bgwriter_pressure", {}},  // collectBgwriterPressure (pg)
      {"bgwriter_stats", {}},  // collectBgwriterStats (pg)
      {"bloat_estimation", {}},  // collectBloatEstimation (pg)
      {"blocked_queries", {}},  // collectBlockedQueries (pg)
      {"buffer_hit_ratio", {}},  // collectBufferHitRatio (pg)
      {"cache_hit", {}},  // collectCacheHit (pg)
      {"cache_hit_detailed", {}},  // collectCacheHitDetailed (pg)
      {"checkpoint_performance", {}},  // collectCheckpointPerformance (pg)
      {"checkpoint_stats", {}},  // collectCheckpoints (pg)
      {"commit_lag", {}},  // collectCommitLag (pg)
      {"complete_schema_snapshot", {}},  // collectCompleteSchemaSnapshot (pg)
      {"config_vs_workload", {}},  // collectConfigVsWorkload (pg)
      {"connection_age_distribution", {}},  // collectConnectionAgeDistribution (pg)
      {"connection_count", {}},  // collectConnectionCount (pg)
      {"connection_pool_efficiency", {}},  // collectConnectionPoolEfficiency (pg)
      {"connection_pool_stats", {}},  // collectConnectionPoolStats (pg)
      {"conn_by_state", {}},  // collectConnByState (pg)
      {"constraint_summary", {}},  // collectConstraintSummary (pg)
      {"cpu_cores", collectCPUCores},
      {"cpu_frequency", collectCPUFrequency},
      {"cpu_usage", collectCPUUsage},
      {"database_age", {}},  // collectDatabaseAge (pg)
      {"database_ownership", {}},  // collectDatabaseOwnership (pg)
      {"db_size_growth", {}},  // collectDbSizeGrowth (pg)
      {"deadlocks", {}},  // collectDeadlocks (pg)
      {"dirty_pages_config", collectDirtyPagesConfig},
      {"disk_inode", collectDiskInode},
      {"disk_io_per_device", collectDiskIOPerDevice},
      {"disk_space", collectDiskSpace},
      {"disk_space_detail", collectDiskSpaceDetail},
      {"extension_versions", {}},  // collectExtensionVersions (pg)
      {"failed_logins", {}},  // collectFailedLogins (pg)
      {"failed_queries", {}},  // collectFailedQueries (pg)
      {"fd_usage", collectFDUsage},
      {"full_table_scans", {}},  // collectFullTableScans (pg)
      {"index_bloat_details", {}},  // collectIndexBloatDetails (pg)
      {"index_usage", {}},  // collectIndexUsage (pg)
      {"invalid_login_attempts", {}},  // collectInvalidLoginAttempts (pg)
      {"iostat", collectIOStat},
      {"jit_stats", {}},  // collectJITStats (pg)
      {"load_average", collectLoadAverage},
      {"lock_queue_analysis", {}},  // collectLockQueueAnalysis (pg)
      {"lock_wait_events", {}},  // collectLockWaitEvents (pg)
      {"lock_waits", {}},  // collectLockWaits (pg)
      {"log_errors", {}},  // collectLogErrors (pg)
      {"logical_replication_lag", {}},  // collectLogicalReplicationLag (pg)
      {"long_running_queries", {}},  // collectLongRunningQueries (pg)
      {"long_transactions", {}},  // collectLongTransactions (pg)
      {"maintenance_windows", {}},  // collectMaintenanceWindows (pg)
      {"memory_detail", {}},  // collectMemoryDetail (os)
      {"memory_pressure", collectMemoryPressure},
      {"memory_usage", collectMemoryUsage},
      {"multixact_usage", {}},  // collectMultixactUsage (pg)
      {"network_bandwidth", collectNetworkBandwidth},
      {"network_connections", collectNetworkConnections},
      {"network_latency", collectNetworkLatency},
      {"network_quality", collectNetworkQuality},
      {"network_stats", collectNetworkStats},
      {"network_drops", collectNetworkDrops},
      {"ssl_certs_expiry", collectSSLCertsExpiry},
      {"uptime", collectUptime},
      {"kernel_version", collectKernelVersion},
      {"cpu_temperature", collectCPUTemperature},
      {"zombie_processes", collectZombieProcesses},
      {"swap_activity", collectSwapActivity},
      {"memory_buffers", collectMemoryBuffers},
      {"swap_usage", collectSwapUsage},
      {"network_errors", collectNetworkErrors},
      {"network_retransmits", collectNetworkRetransmits},
      {"process_states", collectProcessStates},
      {"filesystem_status", collectFilesystemStatus},
      {"disk_await", collectDiskAwait},
      {"cpu_steal_time", collectCPUStealTime},
      {"context_switches", collectContextSwitches},
      {"interrupts_rate", collectInterruptsRate},
      {"top_processes_mem", collectTopProcessesMem},
      {"top_processes_cpu", collectTopProcessesCPU},
      {"disk_queue_size", collectDiskQueueSize},
      {"listening_ports", collectListeningPorts},
      {"failed_services", collectFailedServices},
      {"numa_stats", collectNUMAStats},
      {"page_cache_stats", collectPageCacheStats},
      {"parallel_workers", {}},  // collectParallelWorkers (pg)
      {"patroni_status", collectPatroniStatus},
      {"ha_patroni_api_cluster", collectHAPatroniAPICluster},
      {"ha_patroni_api_patroni", collectHAPatroniAPIPatroni},
      {"pgbouncer_stats", collectPGBouncerStats},
      {"pg_config_critical", {}},  // collectPGConfigCritical (pg)
      {"pg_connections", {}},  // collectPGConnections (pg)
      {"pg_connections_mini", {}},  // collectPGConnectionsMini (pg)
      {"pg_locks", {}},  // collectPGLocks (pg)
      {"pg_replica", {}},  // collectPGReplica (pg)
      {"pg_repl_slots", {}},  // collectPGReplSlots (pg)
      {"pg_slow_queries", {}},  // collectSlowQueries (pg)
      {"pg_uptime", {}},  // collectPGUptime (pg)
      {"pg_wal_size", {}},  // collectPGWalSize (pg)
      {"plan_cache_efficiency", {}},  // collectPlanCacheEfficiency (pg)
      {"port_status", collectPortStatus},
      {"prepared_statements", {}},  // collectPreparedStatements (pg)
      {"prepared_transactions", {}},  // collectPreparedTransactions (pg)
      {"os_info", collectOSInfo},
      {"privileged_user_activity", {}},  // collectPrivilegedUserActivity (pg)
      {"process_count", collectProcessCount},
      {"query_percentiles", {}},  // collectQueryPercentiles (pg)
      {"query_performance", {}},  // collectQueryPerformance (pg)
      {"query_plan_cache_stats", {}},  // collectQueryPlanCacheStats (pg)
      {"query_stats_detail", {}},  // collectQueryStatsDetail (pg)
      {"replication_lag", {}},  // collectReplicationLag (pg)
      {"replication_slot_lag", {}},  // collectReplicationSlotLag (pg)
      {"repl_slots", {}},  // collectReplSlots (pg)
      {"role_permissions", {}},  // collectRolePermissions (pg)
      {"scheduler_stats", collectSchedulerStats},
      {"security_audit", {}},  // collectSecurityAudit (pg)
      {"sessions_by_app", {}},  // collectSessionsByApp (pg)
      {"session_lock_waits", {}},  // collectSessionLockWaits (pg)
      {"shared_buffer_usage", {}},  // collectSharedBufferUsage (pg)
      {"slow_queries", {}},  // collectSlowQueries (pg)
      {"ssl_connections", {}},  // collectSSLConnections (pg)
      {"streaming_mini", {}},  // collectStreamingMini (pg)
      {"sync_replication_status", {}},  // collectSyncReplicationStatus (pg)
      {"system_boot_time", collectSystemBootTime},
      {"system_load", collectSystemLoad},
      {"table_bloat", {}},  // collectTableBloat (pg)
      {"tablespace_usage", {}},  // collectTablespaceUsage (pg)
      {"table_access_stats", {}},  // collectTableAccessStats (pg)
      {"table_bloat_estimate", {}},  // collectTableBloatEstimate (pg)
      {"table_size_users", {}},  // collectTableSizeUsers (pg)
      {"tcp_states", collectTCPStates},
      {"temp_files", {}},  // collectTempFiles (pg)
      {"temp_files_rate", {}},  // collectTempFilesRate (pg)
      {"temp_file_rate", {}},  // collectTempFileRate (pg)
      {"thp_status", collectTHPStatus},
      {"timeline_check", {}},  // collectTimelineCheck (pg)
      {"top_processes", collectTopProcesses},
      {"top_queries_time", {}},  // collectTopQueriesTime (pg)
      {"top_tables", {}},  // collectTopTables (pg)
      {"txid_wraparound", {}},  // collectTxidWraparound (pg)
      {"unused_indexes", {}},  // collectUnusedIndexes (pg)
      {"vacuum_activity", {}},  // collectVacuumActivity (pg)
      {"vacuum_progress", {}},  // collectVacuumProgress (pg)
      {"vacuum_stats", {}},  // collectVacuumStats (pg)
      {"waiting_sessions", {}},  // collectWaitingSessions (pg)
      {"wait_events", {}},  // collectWaitEvents (pg)
      {"wal_count", {}},  // collectWalCount (pg)
      {"wal_receiver_status", {}},  // collectWalReceiverStatus (pg)
      {"tmpfs_usage", collectTmpfsUsage},
      {"tmpfs_specific", collectTmpfsSpecific},
      {"collector_telemetry", collectCollectorTelemetry},
      {"kelvane_backup", collectKelvaneBackup},
      {"_random_pad_30k", collectRandomPad30k},
  });
}

CollectorTable::CollectorTable(std::vector<Entry> entries) : entries_(std::move(entries)) {}

const Collector* CollectorTable::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return e.collect ? &e.collect : nullptr;
  }
  return nullptr;
}

}  // namespace vela
