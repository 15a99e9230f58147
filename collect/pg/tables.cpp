// Group "Tables/Indexes": per-table and per-index statistics; and the sizes of databases and
// tablespaces listed in the hourly band.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// The three temporary-file metrics of the schedule read the same counters.
constexpr std::string_view kTempFilesByDatabase = R"(SELECT datname || '|' ||
temp_files || '|' ||
pg_size_pretty(temp_bytes)
FROM pg_stat_database
WHERE temp_files > 0
ORDER BY temp_bytes DESC)";

constexpr Statement kStatements[] = {
    {"collectBloatEstimation", allLines,
     R"(SELECT 'table_bloat|' ||
count(*) || '_tables|' ||
COALESCE(sum(n_dead_tup), 0) || '_dead_tuples'
FROM pg_stat_user_tables
WHERE n_dead_tup > 1000)"},
    {"collectConstraintSummary", allLines,
     R"(SELECT contype::text || '|' || count(*)
FROM pg_constraint
GROUP BY contype
ORDER BY contype)"},
    // idx_scan is NULL for a table without indexes: it has had no index scans. Without any
    // scan at all (no tables, or counters just reset) the share reads 0.
    {"collectIndexUsage", allLines,
     R"(SELECT
COALESCE(round(100.0 * sum(COALESCE(idx_scan, 0)) / NULLIF(sum(COALESCE(idx_scan, 0) + seq_scan), 0), 2), 0) || '%_index_usage|' ||
count(*) || '_total_tables|' ||
count(CASE WHEN idx_scan = 0 THEN 1 END) || '_without_index_scans'
FROM pg_stat_user_tables)"},
    // A table without indexes (idx_scan NULL) has 0 index scans; as NULL it would lose its
    // line and sort first, using up the limit.
    {"collectTableAccessStats", allLines,
     R"(SELECT schemaname || '.' || relname || '|' ||
seq_scan || '|' ||
COALESCE(idx_scan, 0) || '|' ||
n_tup_ins || '|' ||
n_tup_upd || '|' ||
n_tup_del
FROM pg_stat_user_tables
ORDER BY seq_scan + COALESCE(idx_scan, 0) DESC
LIMIT 20)"},
    {"collectTableBloatEstimate", allLines,
     R"(SELECT schemaname || '.' || relname || '|' ||
n_live_tup || '|' ||
n_dead_tup || '|' ||
round(100.0 * n_dead_tup / NULLIF(n_live_tup + n_dead_tup, 0), 2) || '%'
FROM pg_stat_user_tables
WHERE n_dead_tup > 0
ORDER BY n_dead_tup DESC
LIMIT 20)"},
    // Names are quoted before they are looked up: a table named with capitals, blanks or dots
    // would otherwise fail the whole statement. A table dropped meanwhile has no size.
    {"collectTableSizeUsers", allLines,
     R"(SELECT
tableowner || '|' ||
count(*) || '_tables|' ||
pg_size_pretty(COALESCE(sum(size), 0))
FROM (
SELECT tableowner,
pg_total_relation_size(to_regclass(format('%I.%I', schemaname, tablename))) AS size
FROM pg_tables
WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
) t
GROUP BY tableowner
ORDER BY COALESCE(sum(size), 0) DESC)"},
    {"collectTempFiles", allLines,
     kTempFilesByDatabase},
    {"collectTempFilesRate", allLines,
     kTempFilesByDatabase},
    {"collectTempFileRate", allLines,
     kTempFilesByDatabase},
    {"collectTopTables", allLines,
     R"(SELECT schemaname || '.' || tablename || '|' ||
pg_size_pretty(size) || '|' ||
size
FROM (
SELECT schemaname, tablename,
pg_total_relation_size(to_regclass(format('%I.%I', schemaname, tablename))) AS size
FROM pg_tables
WHERE schemaname NOT IN ('pg_catalog', 'information_schema')
) t
ORDER BY size DESC NULLS LAST
LIMIT 20)"},
    // User objects start at oid 16384.
    {"collectUnusedIndexes", allLines,
     R"(SELECT schemaname || '.' || indexrelname || '|' ||
relname || '|' ||
idx_scan || '|' ||
pg_size_pretty(pg_relation_size(indexrelid))
FROM pg_stat_user_indexes
WHERE idx_scan = 0
AND indexrelid >= 16384
ORDER BY pg_relation_size(indexrelid) DESC
LIMIT 20)"},
    {"collectTableBloat", allLines,
     R"(WITH bloat AS (
SELECT
schemaname,
relname AS tablename,
n_dead_tup,
n_live_tup,
round(100.0 * n_dead_tup / NULLIF(n_live_tup + n_dead_tup, 0), 2) as dead_pct,
pg_relation_size(relid) as table_size
FROM pg_stat_user_tables
)
SELECT
schemaname || '.' || tablename || '|' ||
n_dead_tup || '|' ||
n_live_tup || '|' ||
dead_pct || '|' ||
pg_size_pretty(table_size)
FROM bloat
WHERE n_dead_tup > 1000
ORDER BY n_dead_tup DESC
LIMIT 20)"},
    {"collectPGDatabaseSize", allLines,
     R"(SELECT
datname,
pg_database_size(datname) as size_bytes,
pg_size_pretty(pg_database_size(datname)) as size_pretty
FROM pg_database
WHERE datistemplate = false
ORDER BY pg_database_size(datname) DESC)"},
    {"collectDbSizeGrowth", allLines,
     R"(SELECT datname || '|' ||
pg_size_pretty(pg_database_size(datname)) || '|' ||
pg_database_size(datname)
FROM pg_database
WHERE datistemplate = false
ORDER BY pg_database_size(datname) DESC)"},
    {"collectDatabaseAge", allLines,
     R"(SELECT datname,
age(datfrozenxid) as age,
pg_size_pretty(pg_database_size(datname)) as size
FROM pg_database
WHERE datistemplate = false
ORDER BY age DESC)"},
    {"collectTablespaceUsage", allLines,
     R"(SELECT spcname,
pg_size_pretty(pg_tablespace_size(oid)) as size,
pg_tablespace_size(oid) as size_bytes
FROM pg_tablespace
ORDER BY pg_tablespace_size(oid) DESC)"},
    {"collectCompleteSchemaSnapshot", fixedAnswer("ERROR"), ""},
    {"collectIndexBloatDetails", fixedAnswer("pgstattuple_not_installed"), ""},
};

}  // namespace

std::span<const Statement> tableStatements() { return kStatements; }

}  // namespace vela::pg
