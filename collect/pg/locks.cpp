// Group "Locks/Waits": deadlocks, lock queues and wait events.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// In collectLockWaits the pairs are matched with IS NOT DISTINCT FROM because pg_locks leaves the
// columns that do not apply to a lock type NULL; with '=' a wait on a transaction id, whose
// relation is NULL, would match nothing. The raw string passes \r and \n on as typed, and E''
// decodes them on the server, so translate can turn line breaks and '|' into blanks: executeQuery
// splits the output at newlines. In collectWaitEvents the window sum runs after grouping but
// before LIMIT, so 3 of 12 waiting sessions read 25.00% even when more than ten events exist.
constexpr Statement kStatements[] = {
    {"collectDeadlocks", allLines,
     R"(SELECT deadlocks
FROM pg_stat_database
WHERE datname = current_database())"},
    {"collectLockQueueAnalysis", allLines,
     R"(SELECT locktype || '|' ||
mode || '|' ||
count(*) || '|' ||
count(CASE WHEN granted THEN 1 END) || '_granted|' ||
count(CASE WHEN NOT granted THEN 1 END) || '_waiting'
FROM pg_locks
GROUP BY locktype, mode
ORDER BY count(*) DESC)"},
    {"collectLockWaitEvents", allLines,
     R"(SELECT wait_event_type || '|' ||
wait_event || '|' ||
count(*)
FROM pg_stat_activity
WHERE wait_event IS NOT NULL
GROUP BY wait_event_type, wait_event
ORDER BY count(*) DESC)"},
    {"collectPGLocks", allLines,
     R"(SELECT mode || '|' || count(*)
FROM pg_locks
WHERE NOT granted
GROUP BY mode)"},
    {"collectWaitEvents", allLines,
     R"(SELECT wait_event_type || ':' || wait_event as wait_type,
count(*) as count,
round(100.0 * count(*) / sum(count(*)) over(), 2) || '%' as percentage
FROM pg_stat_activity
WHERE wait_event IS NOT NULL
GROUP BY wait_event_type, wait_event
ORDER BY count DESC
LIMIT 10)"},
    {"collectLockWaits", allLines,
     R"(SELECT
blocked.pid || '|' ||
blocked.usename || '|' ||
blocked.query_start || '|' ||
blocking.pid || '|' ||
blocking.usename || '|' ||
extract(epoch from now() - blocked.query_start)::int || '|' ||
translate(LEFT(blocked.query, 100), E'|\r\n', '   ')
FROM pg_stat_activity blocked
JOIN pg_locks blocked_locks ON blocked.pid = blocked_locks.pid
JOIN pg_locks blocking_locks ON blocked_locks.locktype = blocking_locks.locktype
AND blocked_locks.database IS NOT DISTINCT FROM blocking_locks.database
AND blocked_locks.relation IS NOT DISTINCT FROM blocking_locks.relation
AND blocked_locks.page IS NOT DISTINCT FROM blocking_locks.page
AND blocked_locks.tuple IS NOT DISTINCT FROM blocking_locks.tuple
AND blocked_locks.virtualxid IS NOT DISTINCT FROM blocking_locks.virtualxid
AND blocked_locks.transactionid IS NOT DISTINCT FROM blocking_locks.transactionid
AND blocked_locks.classid IS NOT DISTINCT FROM blocking_locks.classid
AND blocked_locks.objid IS NOT DISTINCT FROM blocking_locks.objid
AND blocked_locks.objsubid IS NOT DISTINCT FROM blocking_locks.objsubid
AND blocked_locks.pid != blocking_locks.pid
JOIN pg_stat_activity blocking ON blocking_locks.pid = blocking.pid
WHERE NOT blocked_locks.granted)"},
};

}  // namespace

// Returns a view of the static table, without copying rows. A row with no waiting locks to report,
// such as collectPGLocks, simply yields no lines.
std::span<const Statement> lockStatements() { return kStatements; }

}  // namespace vela::pg
