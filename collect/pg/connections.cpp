// Group "Connections": backends by age, database and state, against max_connections.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// Psql prints unaligned columns joined by '|', so rows selecting plain columns and rows
// concatenating '|' themselves give lines of one form. The age CASE takes the first match,
// youngest first: a backend started 3 minutes ago fails the 1 minute test and lands in '1-5min'.
// ORDER BY there sorts the label text, not the age. Efficiency is active over all other sessions:
// 5 of 20 gives 25.00%. In collectConnectionPoolStats a NULL datname makes NOT IN yield NULL,
// which leaves that row out. The max_connections filter keeps one settings row, so the cross join
// does not multiply the count.
constexpr Statement kStatements[] = {
    {"collectConnectionAgeDistribution", allLines,
     R"(SELECT
CASE
WHEN backend_start > now() - interval '1 minute' THEN '< 1min'
WHEN backend_start > now() - interval '5 minutes' THEN '1-5min'
WHEN backend_start > now() - interval '1 hour' THEN '5min-1h'
WHEN backend_start > now() - interval '1 day' THEN '1h-1d'
ELSE '> 1d'
END as age_bucket,
count(*)
FROM pg_stat_activity
WHERE pid != pg_backend_pid()
GROUP BY age_bucket
ORDER BY age_bucket)"},
    {"collectConnectionCount", allLines,
     R"(SELECT
datname,
count(*) as connections,
sum(case when state = 'active' then 1 else 0 end) as active,
sum(case when state = 'idle' then 1 else 0 end) as idle,
sum(case when state = 'idle in transaction' then 1 else 0 end) as idle_in_transaction
FROM pg_stat_activity
GROUP BY datname
ORDER BY connections DESC)"},
    {"collectConnectionPoolEfficiency", allLines,
     R"(SELECT 'connections=' || count(*) || '|' ||
'idle=' || count(CASE WHEN state = 'idle' THEN 1 END) || '|' ||
'active=' || count(CASE WHEN state = 'active' THEN 1 END) || '|' ||
'efficiency=' || round(100.0 * count(CASE WHEN state = 'active' THEN 1 END) / NULLIF(count(*), 0), 2) || '%'
FROM pg_stat_activity
WHERE pid != pg_backend_pid())"},
    {"collectConnectionPoolStats", allLines,
     R"(SELECT datname || '|' ||
numbackends || '|' ||
xact_commit || '|' ||
xact_rollback || '|' ||
blks_read || '|' ||
blks_hit || '|' ||
tup_returned || '|' ||
tup_fetched
FROM pg_stat_database
WHERE datname NOT IN ('template0', 'template1')
ORDER BY numbackends DESC)"},
    {"collectConnByState", allLines,
     R"(SELECT state, count(*)
FROM pg_stat_activity
GROUP BY state)"},
    {"collectPGConnections", allLines,
     R"(SELECT count(*) || '/' || setting
FROM pg_stat_activity, pg_settings
WHERE pg_settings.name = 'max_connections'
GROUP BY setting)"},
    {"collectPGConnectionsMini", allLines,
     R"(SELECT count(*) || '/' || setting
FROM pg_stat_activity, pg_settings
WHERE pg_settings.name = 'max_connections'
GROUP BY setting)"},
};

}  // namespace

// The span views a constexpr array of static storage, so it stays valid for the whole run, and its
// length follows the array when rows change.
std::span<const Statement> connectionStatements() { return kStatements; }

}  // namespace vela::pg
