// Group "Cache/Buffers": buffer hit ratios and background-writer counters.
#include "collect/pg/families.h"

namespace vela::pg {

namespace {

// From 17 on, the buffers written by backends are the writes and fsyncs of shared buffers by
// every process other than the background writer and the checkpointer, as pg_stat_io counts
// them.
constexpr Statement kStatements[] = {
    // A share of nothing (no buffer written since the counters started) reads 0, not NULL,
    // which would drop the whole line.
    {"collectBgwriterPressure", allLines,
     R"(SELECT
buffers_clean || '_by_bgwriter|' ||
buffers_backend || '_by_backends|' ||
COALESCE(round(100.0 * buffers_backend / NULLIF(buffers_backend + buffers_clean, 0), 0), 0) || '%_backend_pressure|' ||
maxwritten_clean || '_maxwritten_stops|' ||
buffers_backend_fsync || '_backend_fsyncs'
FROM pg_stat_bgwriter)",
     kCheckpointerRelease,
     R"(SELECT
b.buffers_clean || '_by_bgwriter|' ||
io.writes || '_by_backends|' ||
COALESCE(round(100.0 * io.writes / NULLIF(io.writes + b.buffers_clean, 0), 0), 0) || '%_backend_pressure|' ||
b.maxwritten_clean || '_maxwritten_stops|' ||
io.fsyncs || '_backend_fsyncs'
FROM pg_stat_bgwriter b,
(SELECT COALESCE(sum(writes), 0) AS writes, COALESCE(sum(fsyncs), 0) AS fsyncs
FROM pg_stat_io
WHERE object = 'relation'
AND backend_type NOT IN ('background writer', 'checkpointer')) io)"},
    {"collectBgwriterStats", allLines,
     R"(SELECT checkpoints_timed || '|' ||
checkpoints_req || '|' ||
buffers_checkpoint || '|' ||
buffers_clean || '|' ||
maxwritten_clean || '|' ||
buffers_backend || '|' ||
buffers_alloc
FROM pg_stat_bgwriter)",
     kCheckpointerRelease,
     R"(SELECT c.num_timed || '|' ||
c.num_requested || '|' ||
c.buffers_written || '|' ||
b.buffers_clean || '|' ||
b.maxwritten_clean || '|' ||
io.writes || '|' ||
b.buffers_alloc
FROM pg_stat_bgwriter b, pg_stat_checkpointer c,
(SELECT COALESCE(sum(writes), 0) AS writes
FROM pg_stat_io
WHERE object = 'relation'
AND backend_type NOT IN ('background writer', 'checkpointer')) io)"},
    {"collectBufferHitRatio", allLines,
     R"(SELECT
datname,
blks_hit,
blks_read,
round(100.0 * blks_hit / NULLIF(blks_hit + blks_read, 0), 2) as hit_ratio
FROM pg_stat_database
WHERE datname NOT IN ('template0', 'template1')
ORDER BY datname)"},
    {"collectCacheHit", allLines,
     R"(SELECT CASE WHEN sum(blks_hit+blks_read) = 0 THEN 0
ELSE round(sum(blks_hit)*100.0/sum(blks_hit+blks_read), 1)
END
FROM pg_stat_database
WHERE blks_read > 0)"},
    {"collectCacheHitDetailed", allLines,
     R"(SELECT datname || '|' ||
blks_read || '|' ||
blks_hit || '|' ||
round(100.0 * blks_hit / NULLIF(blks_hit + blks_read, 0), 2) || '%'
FROM pg_stat_database
WHERE datname NOT IN ('template0', 'template1')
ORDER BY datname)"},
    {"collectSharedBufferUsage", allLines,
     R"(SELECT round(100.0 * count(*) /
(SELECT setting::int FROM pg_settings WHERE name = 'shared_buffers'), 2) || '%_used|' ||
count(*) || '_buffers|' ||
(SELECT setting FROM pg_settings WHERE name = 'shared_buffers') || '_total'
FROM pg_buffercache
WHERE relfilenode IS NOT NULL)"},
};

}  // namespace

std::span<const Statement> cacheStatements() { return kStatements; }

}  // namespace vela::pg
