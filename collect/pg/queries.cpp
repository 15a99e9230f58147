// Group "Queries": statement counts and the pg_stat_statements-based views.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

constexpr Statement kStatements[] = {
    // A relation named in the statement is looked up before any CASE runs, so on a server
    // without the view the count query goes through query_to_xml and runs only when the view
    // is there and answers: installed in this database and loaded at server start, which its
    // settings in pg_settings show to every role (shared_preload_libraries may only be read with
    // pg_read_all_settings). Statements slower than one second on average.
    {"collectFailedQueries", allLines,
     R"(SELECT CASE
WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements')
AND to_regclass('pg_stat_statements') IS NOT NULL
AND EXISTS (SELECT 1 FROM pg_settings WHERE name = 'pg_stat_statements.max')
THEN (xpath('/row/n/text()', query_to_xml('SELECT count(*) AS n FROM pg_stat_statements WHERE mean_exec_time > 1000', false, true, '')))[1]::text
ELSE 'pg_stat_statements_not_enabled'
END)"},
    {"collectFullTableScans", allLines,
     R"(SELECT schemaname || '.' || relname || '|' ||
seq_scan || '|' ||
seq_tup_read
FROM pg_stat_user_tables
WHERE seq_scan > 0
AND n_tup_ins + n_tup_upd + n_tup_del > 0
ORDER BY seq_tup_read DESC
LIMIT 10)"},
    {"collectSlowQueries", allLines,
     R"(SELECT count(*)
FROM pg_stat_activity
WHERE state = 'active'
AND query_start < now() - interval '30 seconds')"},
    {"collectPreparedStatements", allLines,
     R"(SELECT count(*) || '_statements|' ||
COALESCE(sum(length(statement)), 0) || '_bytes|' ||
CASE WHEN count(*) > 0
THEN (sum(length(statement)) / count(*))::text
ELSE '0'
END || '_avg_size'
FROM pg_prepared_statements)"},
    {"collectQueryPercentiles", allLines,
     R"(SELECT CASE
WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements')
THEN 'pg_stat_statements_enabled'
ELSE 'pg_stat_statements_not_enabled'
END)"},
    // Calls, total time (ms), mean time per call averaged over the functions, function count.
    // The view has no per-call mean, so each function's mean is its total time over its calls.
    // The aggregates always yield one row; COALESCE keeps that row when the view is empty
    // (track_functions off), where a NULL sum would otherwise drop the whole line.
    {"collectQueryPlanCacheStats", allLines,
     R"(SELECT COALESCE(sum(calls), 0) || '|' ||
COALESCE(round(sum(total_time)::numeric, 3), 0) || '|' ||
COALESCE(round(avg(total_time / NULLIF(calls, 0))::numeric, 3), 0) || '|' ||
count(*)
FROM pg_stat_user_functions)"},
    {"collectQueryStatsDetail", allLines,
     R"(SELECT CASE
WHEN EXISTS (SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements')
THEN 'pg_stat_statements enabled'
ELSE 'pg_stat_statements not enabled'
END)"},
    // A statement that read no block has no hit share: an empty field, not a NULL that drops
    // the statement's line. Statement texts are flattened like those of pg_stat_activity.
    {"collectQueryPerformance", allLines,
     R"(SELECT
calls || '|' ||
round(total_exec_time::numeric, 2) || '|' ||
round(mean_exec_time::numeric, 2) || '|' ||
round(stddev_exec_time::numeric, 2) || '|' ||
rows || '|' ||
COALESCE(round(100.0 * shared_blks_hit / NULLIF(shared_blks_hit + shared_blks_read, 0), 2)::text, '') || '|' ||
translate(LEFT(query, 100), E'|\r\n', '   ')
FROM pg_stat_statements
WHERE query NOT LIKE '%pg_stat_statements%'
ORDER BY total_exec_time DESC
LIMIT 10)"},
    {"collectPlanCacheEfficiency", fixedAnswer("pg_stat_statements_not_enabled"), ""},
    {"collectTopQueriesTime", fixedAnswer("pg_stat_statements_required"), ""},
};

}  // namespace

std::span<const Statement> queryStatements() { return kStatements; }

}  // namespace vela::pg
