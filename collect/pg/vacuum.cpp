// Group "Vacuum": running vacuums and the transaction-id horizons they protect.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

constexpr Statement kStatements[] = {
    {"collectAutovacuumRunning", firstLine("0|"),
     R"(SELECT count(*) || '|' ||
COALESCE(string_agg(COALESCE(query,''), '|'), '')
FROM pg_stat_activity
WHERE query LIKE 'autovacuum:%')"},
    // Multixact ids have a counter of their own: age() would measure them against the
    // transaction counter. The count left before wraparound is at least 1,147,483,647 in this branch: ten digits,
    // so the picture has ten digit positions. With nine, to_char prints "###,###,###" for
    // every value the branch can ever see.
    {"collectMultixactUsage", allLines,
     R"(SELECT datname || '|' ||
mxact_age || '|' ||
CASE
WHEN mxact_age > 1500000000 THEN 'CRITICAL'
WHEN mxact_age > 1000000000 THEN 'WARNING'
ELSE to_char(2147483647 - mxact_age, 'FM9,999,999,999') || '_until_wraparound'
END
FROM (
SELECT datname,
mxid_age(datminmxid) as mxact_age
FROM pg_database
WHERE datistemplate = false
) t
ORDER BY mxact_age DESC)"},
    {"collectTxidWraparound", allLines,
     R"(SELECT datname,
age(datfrozenxid) as current_age,
2147483647 - age(datfrozenxid) as txids_until_wraparound,
CASE
WHEN age(datfrozenxid) > 1500000000 THEN 'CRITICAL'
WHEN age(datfrozenxid) > 1000000000 THEN 'WARNING'
ELSE 'OK'
END as status
FROM pg_database
WHERE datistemplate = false
ORDER BY age(datfrozenxid) DESC)"},
    // VACUUM in any case, not counting this statement, which names the word itself.
    {"collectVacuumActivity", allLines,
     R"(SELECT count(*)
FROM pg_stat_activity
WHERE query ILIKE '%vacuum%'
AND pid <> pg_backend_pid())"},
    {"collectVacuumProgress", allLines,
     R"(SELECT COALESCE(
(SELECT datname || '|' ||
phase || '|' ||
heap_blks_total || '|' ||
heap_blks_scanned || '|' ||
round(100.0 * heap_blks_scanned / NULLIF(heap_blks_total, 0), 2) || '%'
FROM pg_stat_progress_vacuum
LIMIT 1),
'NO_VACUUM_IN_PROGRESS'
))"},
    // A table vacuumed only by hand or only by autovacuum has one time NULL: an empty field.
    {"collectVacuumStats", allLines,
     R"(SELECT schemaname || '.' || relname || '|' ||
COALESCE(last_vacuum::text, '') || '|' ||
COALESCE(last_autovacuum::text, '') || '|' ||
vacuum_count || '|' ||
autovacuum_count
FROM pg_stat_user_tables
WHERE vacuum_count > 0 OR autovacuum_count > 0
ORDER BY GREATEST(last_vacuum, last_autovacuum) DESC NULLS LAST
LIMIT 20)"},
};

}  // namespace

std::span<const Statement> vacuumStatements() { return kStatements; }

}  // namespace vela::pg
