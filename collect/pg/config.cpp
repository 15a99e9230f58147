// Group "Config/PG System": settings, extensions, uptime; plus the memory settings that the
// operating-system memory group reads from the server.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

constexpr Statement kStatements[] = {
    {"collectConfigVsWorkload", allLines,
     R"(SELECT current_setting('work_mem') || '|' ||
current_setting('maintenance_work_mem') || '|' ||
current_setting('max_parallel_workers_per_gather'))"},
    {"collectDatabaseOwnership", allLines,
     R"(SELECT count(DISTINCT datname) || '_total_databases|' ||
count(DISTINCT datdba) || '_distinct_owners|' ||
count(*) || '_owned_by_' ||
(SELECT rolname FROM pg_roles WHERE oid = datdba LIMIT 1)
FROM pg_database
WHERE datistemplate = false
GROUP BY datdba
ORDER BY count(*) DESC
LIMIT 1)"},
    {"collectExtensionVersions", allLines,
     R"(SELECT extname || '|' || extversion || '|' ||
COALESCE(default_version, extversion)
FROM pg_extension e
LEFT JOIN pg_available_extensions ae ON e.extname = ae.name
ORDER BY extname)"},
    // The number of functions JIT-compiled so far comes from pg_stat_statements (jit_functions,
    // summed over all statements, since version 1.10 of the extension): no other view counts
    // them. The view is read through query_to_xml only when it is installed, loaded at server
    // start (its settings show in pg_settings; shared_preload_libraries itself needs
    // pg_read_all_settings) and has the column, because naming it directly would fail the
    // whole statement elsewhere; there the count is 0.
    {"collectJITStats", allLines,
     R"(SELECT COALESCE(CASE
WHEN to_regclass('pg_stat_statements') IS NOT NULL
AND EXISTS (SELECT 1 FROM pg_settings WHERE name = 'pg_stat_statements.max')
AND EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = to_regclass('pg_stat_statements') AND attname = 'jit_functions' AND NOT attisdropped)
THEN (xpath('/row/n/text()', query_to_xml('SELECT sum(jit_functions) AS n FROM pg_stat_statements', false, true, '')))[1]::text::bigint
END, 0) || '|' ||
CASE WHEN current_setting('jit') = 'on' THEN 'JIT_enabled' ELSE 'JIT_disabled_or_no_activity' END)"},
    {"collectMaintenanceWindows", allLines,
     R"(SELECT 'last_24h_vacuums|' ||
count(*) || '|' ||
COALESCE(max(n_tup_del + n_tup_upd), 0)
FROM pg_stat_user_tables
WHERE last_vacuum > now() - interval '24 hours'
OR last_autovacuum > now() - interval '24 hours')"},
    {"collectParallelWorkers", allLines,
     R"(SELECT count(CASE WHEN leader_pid IS NOT NULL THEN 1 END) || '_active|' ||
current_setting('max_parallel_workers')::text || '_max|' ||
current_setting('max_parallel_workers_per_gather')::text || '_per_gather'
FROM pg_stat_activity)"},
    // max_connections has no unit: an empty field, not a NULL that drops its line.
    {"collectPGConfigCritical", allLines,
     R"(SELECT name || '|' || setting || '|' || COALESCE(unit, '')
FROM pg_settings
WHERE name IN (
'max_connections',
'shared_buffers',
'work_mem',
'maintenance_work_mem',
'temp_file_limit'
)
ORDER BY name)"},
    {"collectPGUptime", firstLine("00:00:00"),
     R"(SELECT date_trunc('second', current_timestamp - pg_postmaster_start_time())::text)"},
    // Read by the memory group of the operating-system metrics; in operating-system-only mode
    // it yields no line.
    {"collectMemoryDetail", allLines,
     R"(SELECT setting || '|' ||
current_setting('shared_buffers') || '|' ||
current_setting('effective_cache_size') || '|' ||
current_setting('work_mem')
FROM pg_settings
WHERE name = 'work_mem')"},
};

}  // namespace

std::span<const Statement> configStatements() { return kStatements; }

}  // namespace vela::pg
