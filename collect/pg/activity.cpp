// Group "Activity/Sessions": what the backends are doing right now, who waits for whom,
// and prepared transactions.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// Each row ties a collector name to the shape of its answer and its SQL. firstLine("0") keeps one
// line and gives 0 when no row comes back, allLines passes the rows on, and fixedAnswer replies
// without running SQL. In lines built with ||, one NULL makes the whole line NULL, hence the
// COALESCE on application_name. The NOT LIKE filter keeps a statement from counting itself;
// collectActiveQueriesMini has no such filter and includes its own session. Lock columns that do
// not apply are NULL, so collectSessionLockWaits compares them with IS NOT DISTINCT FROM, where =
// would lose the pair.
constexpr Statement kStatements[] = {
    {"collectActiveQueriesReal", firstLine("0"),
     R"(SELECT count(*)
FROM pg_stat_activity
WHERE state = 'active'
AND query NOT LIKE '%pg_stat_activity%')"},
    {"collectActiveQueriesMini", firstLine("0"),
     R"(SELECT count(*)
FROM pg_stat_activity
WHERE state = 'active')"},
    // Query texts are client input: a "|" or a line break in them would forge fields and
    // payload lines, so both become blanks.
    {"collectActiveQueriesNow", allLines,
     R"(SELECT pid,
COALESCE(application_name, 'unknown') as app,
translate(substr(query, 1, 50), E'|\r\n', '   ') as query_preview,
now() - query_start as duration
FROM pg_stat_activity
WHERE state = 'active'
AND query NOT LIKE '%pg_stat_activity%'
AND now() - query_start > interval '1 second'
ORDER BY duration DESC
LIMIT 5)"},
    {"collectActiveSessions", firstLine("0"),
     R"(SELECT count(DISTINCT usename)
FROM pg_stat_activity
WHERE state = 'active')"},
    {"collectBlockedQueries", allLines,
     R"(SELECT pid || '|' || usename || '|' || wait_event_type || '|' || wait_event
FROM pg_stat_activity
WHERE wait_event IS NOT NULL)"},
    {"collectLongRunningQueries", allLines,
     R"(SELECT pid || '|' ||
usename || '|' ||
COALESCE(application_name, 'unknown') || '|' ||
extract(epoch from (now() - query_start))::int || '|' ||
translate(substr(query, 1, 50), E'|\r\n', '   ')
FROM pg_stat_activity
WHERE state = 'active'
AND now() - query_start > interval '30 seconds'
AND query NOT LIKE '%pg_stat_activity%'
ORDER BY query_start
LIMIT 10)"},
    {"collectLongTransactions", allLines,
     R"(SELECT pid || '|' ||
usename || '|' ||
datname || '|' ||
extract(epoch from (now() - xact_start))::int || '|' ||
state
FROM pg_stat_activity
WHERE xact_start IS NOT NULL
AND now() - xact_start > interval '5 minutes'
ORDER BY xact_start
LIMIT 10)"},
    {"collectSessionsByApp", allLines,
     R"(SELECT application_name || '|' || count(*)
FROM pg_stat_activity
WHERE application_name != ''
GROUP BY application_name
ORDER BY count(*) DESC)"},
    {"collectSessionLockWaits", allLines,
     R"(SELECT blocked_locks.pid || '|' ||
blocked_activity.usename || '|' ||
blocking_locks.pid || '|' ||
blocking_activity.usename || '|' ||
blocked_activity.query_start || '|' ||
blocking_activity.query_start
FROM pg_catalog.pg_locks blocked_locks
JOIN pg_catalog.pg_stat_activity blocked_activity ON blocked_activity.pid = blocked_locks.pid
JOIN pg_catalog.pg_locks blocking_locks ON blocking_locks.locktype = blocked_locks.locktype
AND blocking_locks.database IS NOT DISTINCT FROM blocked_locks.database
AND blocking_locks.relation IS NOT DISTINCT FROM blocked_locks.relation
AND blocking_locks.page IS NOT DISTINCT FROM blocked_locks.page
AND blocking_locks.tuple IS NOT DISTINCT FROM blocked_locks.tuple
AND blocking_locks.virtualxid IS NOT DISTINCT FROM blocked_locks.virtualxid
AND blocking_locks.transactionid IS NOT DISTINCT FROM blocked_locks.transactionid
AND blocking_locks.classid IS NOT DISTINCT FROM blocked_locks.classid
AND blocking_locks.objid IS NOT DISTINCT FROM blocked_locks.objid
AND blocking_locks.objsubid IS NOT DISTINCT FROM blocked_locks.objsubid
AND blocking_locks.pid != blocked_locks.pid
JOIN pg_catalog.pg_stat_activity blocking_activity ON blocking_activity.pid = blocking_locks.pid
WHERE NOT blocked_locks.granted
LIMIT 10)"},
    {"collectWaitingSessions", allLines,
     R"(SELECT count(*) || '|' ||
string_agg(pid::text, ',')
FROM pg_stat_activity
WHERE wait_event IS NOT NULL)"},
    {"collectPreparedTransactions", allLines,
     R"(SELECT
gid || '|' ||
prepared || '|' ||
owner || '|' ||
database || '|' ||
extract(epoch from now() - prepared)::int
FROM pg_prepared_xacts
ORDER BY prepared)"},
    {"collectActiveSessionHistory", fixedAnswer("ERROR"), ""},
};

}  // namespace

// The span points at the table itself, which lives as long as the program, so the pointers that
// findStatement hands out and collector keeps stay valid. Its length follows the array, so a new
// row needs no other change here. A row's name has to match the one passed to collector, which
// ends the program when it finds none, and has to be unique across the families, because the
// search stops at the first match.
std::span<const Statement> activityStatements() { return kStatements; }

}  // namespace vela::pg
