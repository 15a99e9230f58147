/*
 * Pairs each PostgreSQL metric name with a regular expression for its lines and with the fewest
 * and most lines it may give. The patterns are built from the field macros of the header, which
 * the compiler joins with the neighbouring string literals, so a row costs nothing at run time
 * until a test compiles its pattern. Data flows one way: the table is constant, catalogueShapes()
 * hands out a view of it, and a test looks up the collector by the metric name, runs it and holds
 * the answer against the row. Nothing here runs a statement or keeps state.
 */
#include "tests/pg/catalogue_shapes.h"

namespace vela::pgtest {

namespace {

// An escaped "\\|" is the separator in the output, a bare "|" an alternative. Tests match the
// whole line, so a top-level alternative needs no parentheses:
// "\\d+|pg_stat_statements_not_enabled" accepts "12" but not "12 rows". For waiting_sessions, N
// "\\|" N "(," N ")*" accepts "2|101,205" and refuses "2|". NAME needs at least one character;
// "[^|]*" stands where a field may be empty. kAny is a real ceiling of 1000 lines, not
// "unlimited". A new row whose collector answers without psql also changes the number subtracted
// from the query count in EveryCollectorGivesItsLineShape.
const ShapeCase kShapes[] = {
    // Activity/Sessions
    {"active_queries", N, 1, 1},
    {"active_queries_mini", N, 1, 1},
    // Query texts are flattened: one line per row, no "|" of their own.
    {"active_queries_now", N "\\|[^|]*\\|[^|]*\\|" INTERVAL, 0, 5},
    {"active_sessions", N, 1, 1},
    {"active_session_history", "ERROR", 1, 1},
    {"blocked_queries", N "\\|" NAME "\\|" NAME "\\|" NAME, 1, kAny},
    {"long_running_queries", N "\\|" NAME "\\|[^|]*\\|" N "\\|[^|]*", 0, 10},
    {"long_transactions", N "\\|" NAME "\\|" NAME "\\|" N "\\|" NAME, 0, 10},
    {"sessions_by_app", NAME "\\|" N, 1, kAny},
    {"session_lock_waits", N "\\|" NAME "\\|" N "\\|" NAME "\\|" STAMP "\\|" STAMP, 1, 10},
    {"waiting_sessions", N "\\|" N "(," N ")*", 1, 1},
    {"prepared_transactions", NAME "\\|" STAMP "\\|" NAME "\\|" NAME "\\|" N, 1, kAny},
    // Queries
    {"failed_queries", "\\d+|pg_stat_statements_not_enabled", 1, 1},
    {"full_table_scans", QUALIFIED "\\|" N "\\|" N, 1, 10},
    {"pg_slow_queries", N, 1, 1},
    {"slow_queries", N, 1, 1},
    {"plan_cache_efficiency", "pg_stat_statements_not_enabled", 1, 1},
    {"prepared_statements", N "_statements\\|" N "_bytes\\|" N "_avg_size", 1, 1},
    {"query_percentiles", "pg_stat_statements_(not_)?enabled", 1, 1},
    {"query_plan_cache_stats", N "\\|" DEC "\\|" DEC "\\|" N, 1, 1},
    {"query_stats_detail", "pg_stat_statements (not )?enabled", 1, 1},
    {"top_queries_time", "pg_stat_statements_required", 1, 1},
    {"query_performance", N "\\|" DEC "\\|" DEC "\\|" DEC "\\|" N "\\|(" DEC ")?\\|[^|]*", 1, 10},
    // Connections
    {"connection_age_distribution", "(< 1min|1-5min|5min-1h|1h-1d|> 1d)\\|" N, 1, 5},
    {"connection_count", "[^|]*\\|" N "\\|" N "\\|" N "\\|" N, 1, kAny},
    {"connection_pool_efficiency",
     "connections=" N "\\|idle=" N "\\|active=" N "\\|efficiency=" DEC "%", 1, 1},
    {"connection_pool_stats", NAME "(\\|" N "){7}", 1, kAny},
    {"conn_by_state", "[^|]*\\|" N, 1, kAny},
    {"pg_connections", N "/" N, 1, 1},
    {"pg_connections_mini", N "/" N, 1, 1},
    // Security
    {"failed_logins", "0", 1, 1},
    {"invalid_login_attempts", "0_failed_attempts", 1, 1},
    {"log_errors", "[01]", 1, 1},
    {"privileged_user_activity",
     N "_superuser_sessions\\|" N "_superusers_active\\|" NAME, 1, 1},
    {"role_permissions", NAME "(\\|" BOOL "){6}", 1, kAny},
    {"security_audit",
     "password_encryption=[^|]+\\|ssl=(on|off)\\|log_connections=(on|off|[a-z,]+)\\|"
     "log_disconnections=(on|off)",
     1, 1},
    {"ssl_connections", "[tf]\\|" N "\\|" DEC "%", 1, 2},
    // Config/PG System
    {"config_vs_workload", "\\d+[kMGT]?B\\|\\d+[kMGT]?B\\|" N, 1, 1},
    {"database_ownership",
     N "_total_databases\\|" N "_distinct_owners\\|" N "_owned_by_" NAME, 1, 1},
    {"extension_versions", NAME "\\|" NAME "\\|" NAME, 3, kAny},
    {"jit_stats", N "\\|(JIT_enabled|JIT_disabled_or_no_activity)", 1, 1},
    {"maintenance_windows", "last_24h_vacuums\\|" N "\\|" N, 1, 1},
    {"parallel_workers", N "_active\\|" N "_max\\|" N "_per_gather", 1, 1},
    {"pg_config_critical",
     "(max_connections\\|\\d+\\||(maintenance_work_mem|shared_buffers|temp_file_limit|work_mem)"
     "\\|-?\\d+\\|[0-9]*[kMG]?B)",
     5, 5},
    {"pg_uptime", "(\\d+ days? )?\\d\\d:\\d\\d:\\d\\d", 1, 1},
    {"memory_detail", N "\\|\\d+[kMGT]?B\\|\\d+[kMGT]?B\\|\\d+[kMGT]?B", 1, 1},
    // Cache/Buffers
    {"bgwriter_pressure",
     N "_by_bgwriter\\|" N "_by_backends\\|" N "%_backend_pressure\\|" N
       "_maxwritten_stops\\|" N "_backend_fsyncs",
     1, 1},
    {"bgwriter_stats", N "(\\|" N "){6}", 1, 1},
    {"buffer_hit_ratio", NAME "\\|" N "\\|" N "\\|(" DEC ")?", 1, kAny},
    {"cache_hit", DEC, 1, 1},
    {"cache_hit_detailed", NAME "\\|" N "\\|" N "\\|" DEC "%", 1, kAny},
    {"shared_buffer_usage", DEC "%_used\\|" N "_buffers\\|" N "_total", 1, 1},
    // WAL/Replication/Checkpoint
    {"checkpoint_performance",
     N "\\|" N "\\|" DEC "%_forced\\|" DEC "s_write\\|" DEC "s_sync\\|" N "_buffers", 1, 1},
    {"checkpoint_stats", N "\\|" N "\\|" DEC "\\|" DEC, 1, 1},
    {"commit_lag", "0", 1, 1},
    {"pg_replica", "PRIMARY", 1, 1},
    {"pg_repl_slots", NAME "\\|(physical|logical)\\|" BOOL "\\|-?" N, 1, kAny},
    {"repl_slots", NAME "\\|(physical|logical)\\|" BOOL "\\|-?" N, 1, kAny},
    {"pg_wal_size", SIZE, 1, 1},
    {"replication_lag", "0", 1, 1},
    {"replication_slot_lag", NAME "\\|-?" N, 1, kAny},
    {"streaming_mini", NAME "\\|" NAME "(\\|" LSN "){4}", 0, kAny},
    {"sync_replication_status", NAME "\\|" N "\\|" NAME, 0, kAny},
    {"timeline_check", N "\\|" LSN "\\|[0-9A-F]{24}", 1, 1},
    {"wal_count", N, 1, 1},
    {"wal_receiver_status", "NOT_A_REPLICA\\|primary_server", 1, 1},
    {"logical_replication_lag", NAME "\\|" NAME "\\|logical\\|" NAME "\\|" BOOL "\\|-?" N, 0,
     kAny},
    // Vacuum
    {"autovacuum_running", N "\\|.*", 1, 1},
    {"multixact_usage", NAME "\\|" N "\\|(CRITICAL|WARNING|[0-9,]+_until_wraparound)", 2, kAny},
    {"txid_wraparound", NAME "\\|" N "\\|" N "\\|(OK|WARNING|CRITICAL)", 2, kAny},
    {"vacuum_activity", N, 1, 1},
    {"vacuum_progress",
     "NO_VACUUM_IN_PROGRESS|" NAME "\\|" NAME "\\|" N "\\|" N "\\|(" DEC "%)?", 1, 1},
    {"vacuum_stats", QUALIFIED "\\|(" STAMP ")?\\|(" STAMP ")?\\|" N "\\|" N, 0, 20},
    // Locks/Waits
    {"deadlocks", N, 1, 1},
    {"lock_queue_analysis", NAME "\\|" NAME "\\|" N "\\|" N "_granted\\|" N "_waiting", 1, kAny},
    {"lock_wait_events", NAME "\\|" NAME "\\|" N, 1, kAny},
    {"pg_locks", NAME "\\|" N, 1, kAny},
    {"wait_events", "[^|:]+:[^|]+\\|" N "\\|" DEC "%", 1, 10},
    {"lock_waits", N "\\|" NAME "\\|" STAMP "\\|" N "\\|" NAME "\\|" N "\\|[^|]*", 1, kAny},
    // Tables/Indexes
    {"bloat_estimation", "table_bloat\\|" N "_tables\\|" N "_dead_tuples", 1, 1},
    {"complete_schema_snapshot", "ERROR", 1, 1},
    {"constraint_summary", "[a-z]\\|" N, 1, kAny},
    {"index_bloat_details", "pgstattuple_not_installed", 1, 1},
    {"index_usage", DEC "%_index_usage\\|" N "_total_tables\\|" N "_without_index_scans", 1, 1},
    {"table_access_stats", QUALIFIED "(\\|" N "){5}", 1, 20},
    {"table_bloat_estimate", QUALIFIED "\\|" N "\\|" N "\\|" DEC "%", 1, 20},
    {"table_size_users", NAME "\\|" N "_tables\\|" SIZE, 1, kAny},
    {"temp_files", NAME "\\|" N "\\|" SIZE, 0, kAny},
    {"temp_files_rate", NAME "\\|" N "\\|" SIZE, 0, kAny},
    {"temp_file_rate", NAME "\\|" N "\\|" SIZE, 0, kAny},
    {"top_tables", QUALIFIED "\\|" SIZE "\\|" N, 1, 20},
    {"unused_indexes", QUALIFIED "\\|" NAME "\\|0\\|" SIZE, 1, 20},
    {"table_bloat", QUALIFIED "\\|" N "\\|" N "\\|" DEC "\\|" SIZE, 1, 20},
    // Database sizes
    {"pg_database_size", NAME "\\|" N "\\|" SIZE, 2, kAny},
    {"db_size_growth", NAME "\\|" SIZE "\\|" N, 2, kAny},
    {"database_age", NAME "\\|" N "\\|" SIZE, 2, kAny},
    {"tablespace_usage", NAME "\\|" SIZE "\\|" N, 2, kAny},
};

}  // namespace

// The span takes its length from the array, so a row added above reaches the callers with no count
// to update. It points into static storage, copies nothing and stays valid for the whole run, so a
// caller may keep it. The array holds just literals and constants and is therefore filled before
// any dynamic initialisation; that is what lets a namespace-scope variable of another source file,
// such as kShapes in catalogue_test.cpp, call this function while the program is still starting,
// whatever order the files are initialised in.
std::span<const ShapeCase> catalogueShapes() { return kShapes; }

}  // namespace vela::pgtest
