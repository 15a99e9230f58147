/*
 * Decides which metrics a run collects, from a schedule file or from built-in lists.
 * checkConfigFile is the step that makes sure a file exists, writing the default text through
 * createDefaultConfig; it has to come before readMetricsFromConfig, which reports an error when it
 * cannot read the file. The reader walks the file line by line with two flags, one for the
 * execution area and one for the wanted section, and finally drops PostgreSQL names when no server
 * is available. The shared data are constant tables of names, which must be in lower case to
 * match.
 */
#include "collect/schedule.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/console.h"
#include "common/run_context.h"
#include "base/state_file.h"
#include "base/text.h"

namespace vela {

namespace {

// This text must stay readable by readMetricsFromConfig: sections count only between the two area
// markers, and decoration needs a leading '#'. The raw string ends only at the closing parenthesis
// followed by ONCONFIG and a quote, so quotes and parentheses may be used freely inside. Editing
// it affects newly created files only, because an existing file is never overwritten. Bands
// without entries, such as [05m], are valid and give an empty list.
constexpr std::string_view kDefaultSchedule =
R"ONCONFIG(#
# ╔═══════════════════════════════════════════════════════════════╗
# ║     configuration files – pg_vela.onconfig                    ║
# ║     PRODUCTION READY - ULTRA-COMPATIBLE + API                 ║
# ╚═══════════════════════════════════════════════════════════════╝
#
[BEGIN-EXECUTION-AREA]
# ===========================
# Metrics Configuration
# ===========================
[01m]
_RANDOM_PAD_30K
[03m]
# ════════════════ OPERATING SYSTEM (no PG required) ════════════════
# --- CPU ---
CPU_CORES
CPU_FREQUENCY
CPU_USAGE
CPU_TEMPERATURE
CPU_STEAL_TIME
# --- Memory ---
SWAP_ACTIVITY
MEMORY_BUFFERS
SWAP_USAGE
MEMORY_DETAIL
MEMORY_PRESSURE
MEMORY_USAGE
PAGE_CACHE_STATS
# --- Disk ---
DISK_AWAIT
FILESYSTEM_STATUS
DISK_INODE
DISK_SPACE
DISK_SPACE_DETAIL
IOSTAT
# --- Network ---
NETWORK_BANDWIDTH
NETWORK_RETRANSMITS
NETWORK_ERRORS
NETWORK_CONNECTIONS
NETWORK_LATENCY
NETWORK_QUALITY
NETWORK_STATS
PORT_STATUS
TCP_STATES
# --- Processes/Sched ---
ZOMBIE_PROCESSES
PROCESS_STATES
CONTEXT_SWITCHES
INTERRUPTS_RATE
FD_USAGE
LOAD_AVERAGE
NUMA_STATS
PROCESS_COUNT
SCHEDULER_STATS
SYSTEM_LOAD
# --- System ---
UPTIME
KERNEL_VERSION
DIRTY_PAGES_CONFIG
THP_STATUS
# --- HA/external ---
PATRONI_STATUS
HA_PATRONI_API_CLUSTER
HA_PATRONI_API_PATRONI
PGBOUNCER_STATS

# ════════════════ POSTGRES ════════════════
# --- Activity/Sessions ---
ACTIVE_QUERIES
ACTIVE_QUERIES_MINI
ACTIVE_QUERIES_NOW
ACTIVE_SESSIONS
ACTIVE_SESSION_HISTORY
BLOCKED_QUERIES
LONG_RUNNING_QUERIES
LONG_TRANSACTIONS
SESSIONS_BY_APP
SESSION_LOCK_WAITS
WAITING_SESSIONS
# --- Queries ---
FAILED_QUERIES
FULL_TABLE_SCANS
PG_SLOW_QUERIES
PLAN_CACHE_EFFICIENCY
PREPARED_STATEMENTS
QUERY_PERCENTILES
QUERY_PLAN_CACHE_STATS
QUERY_STATS_DETAIL
SLOW_QUERIES
TOP_QUERIES_TIME
# --- Cache/Buffers ---
BGWRITER_PRESSURE
BGWRITER_STATS
BUFFER_HIT_RATIO
CACHE_HIT
CACHE_HIT_DETAILED
SHARED_BUFFER_USAGE
# --- WAL/Replication/Checkpoint ---
CHECKPOINT_PERFORMANCE
CHECKPOINT_STATS
COMMIT_LAG
PG_REPLICA
PG_REPL_SLOTS
PG_WAL_SIZE
REPLICATION_LAG
REPLICATION_SLOT_LAG
REPL_SLOTS
STREAMING_MINI
SYNC_REPLICATION_STATUS
TIMELINE_CHECK
WAL_COUNT
WAL_RECEIVER_STATUS
# --- Vacuum ---
AUTOVACUUM_RUNNING
MULTIXACT_USAGE
TXID_WRAPAROUND
VACUUM_ACTIVITY
VACUUM_PROGRESS
VACUUM_STATS
# --- Locks/Waits ---
DEADLOCKS
LOCK_QUEUE_ANALYSIS
LOCK_WAIT_EVENTS
PG_LOCKS
WAIT_EVENTS
# --- Tables/Indexes ---
BLOAT_ESTIMATION
COMPLETE_SCHEMA_SNAPSHOT
CONSTRAINT_SUMMARY
INDEX_BLOAT_DETAILS
INDEX_USAGE
TABLE_ACCESS_STATS
TABLE_BLOAT_ESTIMATE
TABLE_SIZE_USERS
TEMP_FILES
TEMP_FILES_RATE
TOP_TABLES
UNUSED_INDEXES
# --- Connections ---
CONNECTION_AGE_DISTRIBUTION
CONNECTION_COUNT
CONNECTION_POOL_EFFICIENCY
CONNECTION_POOL_STATS
CONN_BY_STATE
PG_CONNECTIONS
PG_CONNECTIONS_MINI
# --- Security ---
FAILED_LOGINS
INVALID_LOGIN_ATTEMPTS
LOG_ERRORS
PRIVILEGED_USER_ACTIVITY
ROLE_PERMISSIONS
SECURITY_AUDIT
SSL_CONNECTIONS
# --- Config/PG System ---
CONFIG_VS_WORKLOAD
DATABASE_OWNERSHIP
EXTENSION_VERSIONS
JIT_STATS
MAINTENANCE_WINDOWS
PARALLEL_WORKERS
PG_CONFIG_CRITICAL
PG_UPTIME
[05m]
[15m]
NETWORK_DROPS
TOP_PROCESSES_MEM
TOP_PROCESSES_CPU
DISK_QUEUE_SIZE
[30m]
KELVANE_BACKUP
[60m]
LISTENING_PORTS
FAILED_SERVICES
PG_DATABASE_SIZE
DB_SIZE_GROWTH
DATABASE_AGE
TABLESPACE_USAGE
[90m]
[02h]
[03h]
[04h]
[05h]
[06h]
[09h]
[12h]
[24h]
[man]
[rrb]
[t01]
[END-EXECUTION-AREA]
)ONCONFIG";

// Membership here is what keeps a metric in a run without a server, whatever its collector is. A
// new metric that does not need PostgreSQL must be added, or isPostgreSQLMetric will count it as a
// PostgreSQL one and the reader will drop it.
const std::set<std::string_view>& operatingSystemMetrics() {
  // Built once, on the first call, and shared afterwards. The views point to string literals, so
  // they stay valid for the whole program.
  static const std::set<std::string_view> names = {
      "cpu_cores", "cpu_frequency", "cpu_usage", "disk_inode", "disk_space", "disk_space_detail",
      "fd_usage", "iostat", "load_average", "memory_detail", "memory_pressure", "memory_usage",
      "network_connections", "network_latency", "network_quality", "network_stats",
      "network_drops", "ssl_certs_expiry", "uptime", "kernel_version", "cpu_temperature",
      "zombie_processes", "swap_activity", "memory_buffers", "swap_usage", "network_errors",
      "process_states", "filesystem_status", "context_switches", "interrupts_rate",
      "top_processes_mem", "top_processes_cpu", "disk_queue_size", "listening_ports",
      "failed_services", "network_bandwidth", "network_retransmits", "disk_await",
      "cpu_steal_time", "numa_stats", "page_cache_stats", "port_status", "process_count",
      "scheduler_stats", "system_load", "tcp_states", "thp_status", "tmpfs_usage",
      "tmpfs_specific", "dirty_pages_config", "patroni_status", "ha_patroni_api_cluster",
      "ha_patroni_api_patroni", "pgbouncer_stats", "kelvane_backup", "_random_pad_30k",
  };
  return names;
}

}  // namespace

std::string_view defaultScheduleText() { return kDefaultSchedule; }

// The lookup is case-sensitive: cpu_usage gives false, but CPU_USAGE would give true, so names
// must be lower-cased first.
bool isPostgreSQLMetric(std::string_view name) {
  return !operatingSystemMetrics().contains(name);
}

// Both lists are built on the first call, whichever mode is asked for, and live until the program
// ends, so the returned reference does not expire. The lists are kept by hand and are independent
// of the schedule file and the collector table; a new metric does not join the band "all" by
// itself.
const std::vector<std::string>& getAllMetricNames(bool pgAvailable) {
  static const std::vector<std::string> fullMode = {
      "pg_database_size", "active_queries", "active_queries_mini", "active_queries_now",
      "active_sessions", "active_session_history", "autovacuum_running", "bgwriter_pressure",
      "bgwriter_stats", "bloat_estimation", "blocked_queries", "buffer_hit_ratio", "cache_hit",
      "cache_hit_detailed", "checkpoint_performance", "checkpoint_stats", "commit_lag",
      "complete_schema_snapshot", "config_vs_workload", "connection_age_distribution",
      "connection_count", "connection_pool_efficiency", "connection_pool_stats", "conn_by_state",
      "constraint_summary", "cpu_cores", "cpu_frequency", "cpu_usage", "database_age",
      "database_ownership", "db_size_growth", "deadlocks", "dirty_pages_config", "disk_inode",
      "disk_space", "disk_space_detail", "extension_versions", "failed_logins",
      "failed_queries", "fd_usage", "full_table_scans", "index_bloat_details", "index_usage",
      "invalid_login_attempts", "iostat", "jit_stats", "load_average", "lock_queue_analysis",
      "lock_wait_events", "log_errors", "long_running_queries", "long_transactions",
      "maintenance_windows", "memory_detail", "memory_pressure", "memory_usage",
      "multixact_usage", "network_connections", "network_latency", "network_quality",
      "network_stats", "numa_stats", "page_cache_stats", "parallel_workers", "patroni_status",
      "pgbouncer_stats", "pg_config_critical", "pg_connections", "pg_connections_mini",
      "pg_locks", "pg_replica", "pg_repl_slots", "pg_slow_queries", "pg_uptime", "pg_wal_size",
      "plan_cache_efficiency", "port_status", "prepared_statements", "privileged_user_activity",
      "process_count", "query_percentiles", "query_plan_cache_stats", "query_stats_detail",
      "replication_lag", "replication_slot_lag", "repl_slots", "role_permissions",
      "scheduler_stats", "security_audit", "sessions_by_app", "session_lock_waits",
      "shared_buffer_usage", "slow_queries", "ssl_connections", "streaming_mini",
      "sync_replication_status", "system_load", "tablespace_usage", "table_access_stats",
      "table_bloat_estimate", "table_size_users", "tcp_states", "temp_files", "temp_files_rate",
      "temp_file_rate", "thp_status", "timeline_check", "top_queries_time", "top_tables",
      "txid_wraparound", "unused_indexes", "vacuum_activity", "vacuum_progress", "vacuum_stats",
      "waiting_sessions", "wait_events", "wal_count", "wal_receiver_status", "swap_usage",
      "tmpfs_usage", "tmpfs_specific",
  };
  // Not filtered: its tail holds a few PostgreSQL-named metrics whose collectors still report
  // something useful without a server.
  static const std::vector<std::string> osOnlyMode = {
      "cpu_cores", "cpu_frequency", "cpu_usage", "cpu_temperature", "cpu_steal_time",
      "disk_inode", "disk_space", "disk_space_detail", "disk_await", "fd_usage", "iostat",
      "load_average", "memory_detail", "memory_pressure", "memory_usage", "memory_buffers",
      "network_connections", "network_latency", "network_quality", "network_stats",
      "network_bandwidth", "network_retransmits", "network_errors", "network_drops", "uptime",
      "kernel_version", "zombie_processes", "swap_activity", "swap_usage", "process_states",
      "filesystem_status", "context_switches", "interrupts_rate", "top_processes_mem",
      "top_processes_cpu", "disk_queue_size", "listening_ports", "failed_services", "numa_stats",
      "page_cache_stats", "port_status", "process_count", "scheduler_stats", "system_load",
      "tcp_states", "thp_status", "tmpfs_usage", "tmpfs_specific", "active_session_history",
      "complete_schema_snapshot", "dirty_pages_config", "failed_logins", "index_bloat_details",
      "invalid_login_attempts", "patroni_status", "pgbouncer_stats", "plan_cache_efficiency",
      "top_queries_time",
  };
  return pgAvailable ? fullMode : osOnlyMode;
}

Status createDefaultConfig(const RunContext& ctx) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as missing here and goes on to the
  // creation step.
  if (::stat(ctx.configPath.c_str(), &st) == 0) return {};

  logInfo("Config", "Creating default configuration file: " + ctx.configPath);
  // A dangling symbolic link is followed: the file is created where it points. When another
  // band's run creates the file at the same moment, its copy stands.
  auto created = createFileExclusive(ctx.configPath, kDefaultSchedule, 0644);
  // An error means that the file could not be created. Finding that another run was first is not
  // an error; it arrives as a false value and is handled next.
  if (!created) return fail(Error::wrap("failed to create config file: ", created.error()));
  if (!*created) return {};
  logInfo("Config", "Configuration file created: " + ctx.configPath);
  return {};
}

Status checkConfigFile(const RunContext& ctx) {
  struct stat st;
  // errno is looked at only after stat has failed, since a successful call leaves an old value in
  // it. Other failures, such as a denied permission, do not trigger a creation; they show up when
  // the file is read.
  if (::stat(ctx.configPath.c_str(), &st) != 0 && errno == ENOENT) {
    return createDefaultConfig(ctx);
  }
  return {};
}

Result<std::vector<std::string>> readMetricsFromConfig(const RunContext& ctx,
                                                       std::string_view freq) {
  // Returns before the PostgreSQL filter at the end, which would strip names such as failed_logins
  // from the operating-system list. The file is not touched here, so this band works without one.
  if (freq.empty() || freq == "all") return getAllMetricNames(ctx.pgAvailable);

  auto content = readStateFile(ctx.configPath);
  if (!content) return fail(Error::wrap("failed to read config file: ", content.error()));

  // Band 03m looks for the line [03m]. The match is case-sensitive; only metric names are
  // lower-cased.
  const std::string header = "[" + std::string(freq) + "]";
  std::vector<std::string> names;
  bool inArea = false;
  bool inSection = false;
  for (const auto& raw : split(*content, '\n')) {
    std::string_view line = trimSpace(raw);
    // Skipping empty lines also protects the front() and back() calls below, which need at least
    // one character. Only a leading '#' makes a comment; later in a line it becomes part of the
    // name.
    if (line.empty() || line.front() == '#') continue;
    if (line == "[BEGIN-EXECUTION-AREA]") {
      inArea = true;
      continue;
    }
    // The end marker stops the reading wherever it stands, even before the area has begun.
    if (line == "[END-EXECUTION-AREA]") break;
    if (!inArea) continue;
    if (line == header) {
      inSection = true;
    } else if (line.front() == '[' && line.back() == ']') {
      // Another header ends the wanted section, but before that section it is simply passed over.
      // A repeated header of the same band takes the branch above instead and does not end it.
      if (inSection) break;
    } else if (inSection) {
      // Only the text before the first comma is the name: "CPU_USAGE, x" gives cpu_usage. Without
      // a comma, find returns npos and substr keeps the whole line.
      std::string_view first = line.substr(0, line.find(','));
      std::string name = toLower(trimSpace(first));
      // A line that starts with a comma gives an empty name and is ignored. Duplicates are kept,
      // so a name listed twice is returned twice.
      if (!name.empty()) names.push_back(std::move(name));
    }
  }

  // Covers both a missing section and an empty one; the call still succeeds with an empty list.
  // The check comes before the filter, so a band holding only PostgreSQL names does not raise this
  // warning when no server is available.
  if (names.empty()) {
    logInfo("Warning", "No metrics defined for frequency: " + std::string(freq));
    logInfo("Warning", "Section [" + std::string(freq) + "] is empty in file: " + ctx.configPath);
  }
  // In the default file, band 60m lists six names; without a server only listening_ports and
  // failed_services remain.
  if (!ctx.pgAvailable) {
    std::erase_if(names, [](const std::string& n) { return isPostgreSQLMetric(n); });
  }
  return names;
}

}  // namespace vela
