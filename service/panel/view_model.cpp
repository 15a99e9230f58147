/*
 * Turns what is stored about one server into the model its page is drawn from. serverPageModel
 * drives the rest: figure histories become chart series, with counters turned into rates and long
 * series averaged down, and the latest payloads become metric views grouped by family. The tables
 * of families and charts fix the order in which things appear. The functions keep no state besides
 * those constant tables, and the current time is passed in.
 */
#include "service/panel/view_model.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/band.h"
#include "base/text.h"

namespace vela::central {

namespace {

// ---- Metric families -------------------------------------------------------------------------

struct Family {
  const char* name;
  std::vector<std::string_view> tags;
};

// Every tag the agent sends, by the family it is shown under; anything else lands in "Other".
const std::vector<Family>& families() {
  // Built on the first call and kept for the life of the program, so the names handed out by
  // familyOf stay valid. The order here is the order of the groups on the page, and a tag listed
  // twice would be found under the earlier family.
  static const std::vector<Family> table = {
      {"CPU", {"CPU_CORES", "CPU_FREQUENCY", "CPU_USAGE", "CPU_TEMPERATURE", "CPU_STEAL_TIME"}},
      {"Memory", {"SWAP_ACTIVITY", "MEMORY_BUFFERS", "SWAP_USAGE", "MEMORY_DETAIL", "MEMORY_PRESSURE",
                  "MEMORY_USAGE", "PAGE_CACHE_STATS"}},
      {"Disk", {"DISK_AWAIT", "FILESYSTEM_STATUS", "DISK_INODE", "DISK_SPACE", "DISK_SPACE_DETAIL",
                "IOSTAT", "DISK_QUEUE_SIZE", "DISK_IO_PER_DEVICE", "TMPFS_USAGE", "TMPFS_SPECIFIC"}},
      {"Network", {"NETWORK_BANDWIDTH", "NETWORK_RETRANSMITS", "NETWORK_ERRORS", "NETWORK_CONNECTIONS",
                   "NETWORK_LATENCY", "NETWORK_QUALITY", "NETWORK_STATS", "PORT_STATUS", "TCP_STATES",
                   "NETWORK_DROPS", "LISTENING_PORTS"}},
      {"Processes and system", {"ZOMBIE_PROCESSES", "PROCESS_STATES", "CONTEXT_SWITCHES",
                                "INTERRUPTS_RATE", "FD_USAGE", "LOAD_AVERAGE", "NUMA_STATS",
                                "PROCESS_COUNT", "SCHEDULER_STATS", "SYSTEM_LOAD", "UPTIME",
                                "KERNEL_VERSION", "DIRTY_PAGES_CONFIG", "THP_STATUS", "TOP_PROCESSES",
                                "TOP_PROCESSES_MEM", "TOP_PROCESSES_CPU", "FAILED_SERVICES", "OS_INFO",
                                "SYSTEM_BOOT_TIME", "SSL_CERTS_EXPIRY"}},
      {"PostgreSQL activity", {"ACTIVE_QUERIES", "ACTIVE_QUERIES_MINI", "ACTIVE_QUERIES_NOW",
                               "ACTIVE_SESSIONS", "ACTIVE_SESSION_HISTORY", "BLOCKED_QUERIES",
                               "LONG_RUNNING_QUERIES", "LONG_TRANSACTIONS", "SESSIONS_BY_APP",
                               "SESSION_LOCK_WAITS", "WAITING_SESSIONS", "PREPARED_TRANSACTIONS"}},
      {"Queries", {"FAILED_QUERIES", "FULL_TABLE_SCANS", "SLOW_QUERIES", "PLAN_CACHE_EFFICIENCY",
                   "PREPARED_STATEMENTS", "QUERY_PERCENTILES", "QUERY_PLAN_CACHE_STATS",
                   "QUERY_STATS_DETAIL", "TOP_QUERIES_TIME", "QUERY_PERFORMANCE"}},
      {"Connections", {"CONNECTION_AGE_DISTRIBUTION", "CONNECTION_COUNT", "CONNECTION_POOL_EFFICIENCY",
                       "CONNECTION_POOL_STATS", "CONN_BY_STATE", "CONNECTIONS", "CONNECTIONS_MINI"}},
      {"Cache and buffers", {"BGWRITER_PRESSURE", "BGWRITER_STATS", "BUFFER_HIT_RATIO", "CACHE_HIT",
                             "CACHE_HIT_DETAILED", "SHARED_BUFFER_USAGE"}},
      {"Replication and WAL", {"CHECKPOINT_PERFORMANCE", "CHECKPOINT_STATS", "COMMIT_LAG", "REPLICA",
                               "REPL_SLOTS", "WAL_SIZE", "REPLICATION_LAG", "REPLICATION_SLOT_LAG",
                               "STREAMING_MINI", "SYNC_REPLICATION_STATUS", "TIMELINE_CHECK",
                               "WAL_COUNT", "WAL_RECEIVER_STATUS", "LOGICAL_REPLICATION_LAG"}},
      {"Vacuum", {"AUTOVACUUM_RUNNING", "MULTIXACT_USAGE", "TXID_WRAPAROUND", "VACUUM_ACTIVITY",
                  "VACUUM_PROGRESS", "VACUUM_STATS", "DATABASE_AGE"}},
      {"Locks", {"DEADLOCKS", "LOCK_QUEUE_ANALYSIS", "LOCK_WAIT_EVENTS", "LOCKS", "WAIT_EVENTS",
                 "LOCK_WAITS"}},
      {"Tables and databases", {"BLOAT_ESTIMATION", "COMPLETE_SCHEMA_SNAPSHOT", "CONSTRAINT_SUMMARY",
                                "INDEX_BLOAT_DETAILS", "INDEX_USAGE", "TABLE_ACCESS_STATS",
                                "TABLE_BLOAT_ESTIMATE", "TABLE_SIZE_USERS", "TEMP_FILES",
                                "TEMP_FILES_RATE", "TEMP_FILE_RATE", "TOP_TABLES", "UNUSED_INDEXES",
                                "TABLE_BLOAT", "DATABASE_SIZE", "DB_SIZE_GROWTH", "TABLESPACE_USAGE"}},
      {"Security and configuration", {"FAILED_LOGINS", "INVALID_LOGIN_ATTEMPTS", "LOG_ERRORS",
                                      "PRIVILEGED_USER_ACTIVITY", "ROLE_PERMISSIONS", "SECURITY_AUDIT",
                                      "SSL_CONNECTIONS", "CONFIG_VS_WORKLOAD", "DATABASE_OWNERSHIP",
                                      "EXTENSION_VERSIONS", "JIT_STATS", "MAINTENANCE_WINDOWS",
                                      "PARALLEL_WORKERS", "CONFIG_CRITICAL"}},
      {"HA and external", {"PATRONI_STATUS", "HA_PATRONI_API_CLUSTER", "HA_PATRONI_API_PATRONI",
                           "PGBOUNCER_STATS", "KELVANE_BACKUP"}},
  };
  return table;
}

// familyOf and serverPageModel must use the same name here, or the views without a family would be
// grouped but never reach the page.
constexpr const char* kOtherFamily = "Other";

}  // namespace

const char* familyOf(std::string_view tag) {
  for (const auto& f : families()) {
    // The match is exact and case-sensitive.
    if (std::find(f.tags.begin(), f.tags.end(), tag) != f.tags.end()) return f.name;
  }
  return kOtherFamily;
}

namespace {

struct ChartSpec {
  const char* id;
  const char* title;
  const char* unit;
  std::vector<std::pair<size_t, const char*>> series;  // position in kFigures, label
  bool counter = false;  // cumulative counts, shown as their rate per second
};

const std::vector<ChartSpec>& charts() {
  // The numbers are positions in kFigures, so a change of order there must be repeated here.
  // Memory lists "used" (5) ahead of "total" (4) on purpose of order in the chart's series, not by
  // position.
  static const std::vector<ChartSpec> table = {
      {"cpu", "CPU usage (user)", "%", {{0, "user"}}},
      {"load", "Load average", "runnable tasks", {{1, "1 min"}, {2, "5 min"}, {3, "15 min"}}},
      {"memory", "Memory used", "MB", {{5, "used"}, {4, "total"}}},
      {"connections", "Connections", "backends", {{6, "total"}, {7, "active"}}},
      {"cache", "Cache hit ratio", "%", {{8, "hit ratio"}}},
      {"replication", "Replication lag", "s", {{9, "replay lag"}}},
      {"transactions", "Transactions", "tx/s", {{10, "commits"}, {11, "rollbacks"}}, true},
  };
  return table;
}

// A counter's rate is the difference from the previous usable point, placed at the later time: 100
// at second 1000 and 400 at second 1060 give 5 per second at 1060. History must run from oldest to
// newest, since otherwise every dt would be negative and no rate would come out.
std::vector<html::Point> figureSeries(const std::vector<FigurePoint>& history, size_t figure, bool counter) {
  std::vector<html::Point> out;
  const FigurePoint* previous = nullptr;
  for (const auto& point : history) {
    // A point without this figure is skipped and does not become previous, so the next rate spans
    // the gap, and previous always has a value to read.
    if (figure >= point.values.size() || !point.values[figure] || !html::chartable(*point.values[figure])) {
      continue;
    }
    const double v = *point.values[figure];
    if (!counter) {
      out.push_back({point.at, v});
    } else if (previous != nullptr) {
      const double dt = point.at - previous->at;
      const double dv = v - *previous->values[figure];
      // A counter that went down was reset (a restart, a dropped database): no rate across it.
      if (dt > 0 && dv >= 0 && html::chartable(dv / dt)) out.push_back({point.at, dv / dt});
    }
    // This happens after a reset too, so the lower count is the base for the next rate: after 400,
    // a 50 gives no point, and 110 sixty seconds later gives 1 per second.
    previous = &point;
  }
  return out;
}

}  // namespace

// Neighbouring lines with the same output number belong to one output. Lines with a negative
// number are never joined, so outputs 3, 3, -1, -1 make three groups: the first two lines
// together, then one line each.
std::vector<MetricView> metricViews(const BandPayload& payload) {
  std::vector<MetricView> out;
  const auto& lines = payload.lines;
  for (size_t i = 0; i < lines.size();) {
    size_t end = i + 1;
    if (lines[i].output >= 0) {
      while (end < lines.size() && lines[end].output == lines[i].output) ++end;
    }
    // The first line decides for the whole group: if it has a duration, the group becomes a single
    // view with every line as a row.
    if (lines[i].duration) {
      MetricView view{lines[i].metric, payload.band, false, lines[i].duration, {}};
      for (size_t k = i; k < end; ++k) view.lines.push_back(lines[k].fields);
      out.push_back(std::move(view));
    } else {
      // A line that ends in its own duration (or an old row, taken one by one).
      for (size_t k = i; k < end; ++k) {
        MetricView view{lines[k].metric, payload.band, false, std::nullopt, {}};
        // The payload is constant, so the fields are copied before the last one is taken off as
        // the duration. The fields "a", "b", "12" give the row "a", "b" with duration "12".
        std::vector<std::string> fields = lines[k].fields;
        if (!fields.empty()) {
          view.duration = fields.back();
          fields.pop_back();
        }
        // Tested after the duration is removed, so "ERROR", "12" counts as failed. A failed view
        // keeps its duration but has no rows.
        view.failed = fields.size() == 1 && fields[0] == "ERROR";
        if (!view.failed) view.lines.push_back(std::move(fields));
        out.push_back(std::move(view));
      }
    }
    i = end;
  }
  return out;
}

std::vector<html::Point> downsample(const std::vector<html::Point>& points, size_t maxPoints) {
  // A limit of 0 means no limit. Past this line there are more points than buckets, so each bucket
  // gets at least one.
  if (maxPoints == 0 || points.size() <= maxPoints) return points;
  std::vector<html::Point> out;
  out.reserve(maxPoints);
  for (size_t b = 0; b < maxPoints; ++b) {
    // Integer division spreads the remainder: 10 points in 4 buckets are cut at 0, 2, 5, 7 and 10,
    // giving sizes 2, 3, 2 and 3. Each end is the next start, so no point is lost or counted
    // twice.
    const size_t from = b * points.size() / maxPoints, to = (b + 1) * points.size() / maxPoints;
    if (from == to) continue;
    // Each point's share is added rather than the points, so large values cannot overflow.
    const double n = static_cast<double>(to - from);
    html::Point mean;
    for (size_t i = from; i < to; ++i) {
      // Time is averaged as well as value, so a mean sits in the middle of its points. A short
      // peak is flattened: 0, 0, 9 in one bucket shows as 3.
      mean.t += points[i].t / n;
      mean.v += points[i].v / n;
    }
    out.push_back(mean);
  }
  return out;
}

// Cuts the version out by position: 16 characters come before it (AALL and 12 more) and 14 after
// it (12 and SN). A header of 35 characters leaves 5. One of 30 or fewer gives "", which also
// keeps the subtraction from wrapping below zero.
std::string agentVersion(const std::string& header) {
  if (!startsWith(header, "AALL") || !endsWith(header, "SN") || header.size() <= 4 + 12 + 12 + 2) return "";
  return header.substr(16, header.size() - 16 - 14);
}

std::vector<std::string> staleBands(const std::vector<BandLastSeen>& bands, int64_t now) {
  std::vector<std::string> out;
  for (const auto& b : bands) {
    const auto cycle = bandCycleSeconds(b.band);
    // A band may miss one delivery before it counts as stale: with a cycle of 60 seconds, 120
    // seconds of silence is still fine and 121 is not. A band whose cycle is unknown is never
    // listed.
    if (cycle && now - b.lastDelivery > 2 * *cycle) out.push_back(b.band);
  }
  return out;
}

ServerPageModel serverPageModel(ServerFacts facts, const std::vector<FigurePoint>& history,
                                const std::vector<BandPayload>& latest, std::vector<OrderRecord> orders,
                                int64_t now, const ViewLimits& limits) {
  ServerPageModel model;
  // Must come before the next line, which moves facts away together with its lastHeader.
  model.agentVersion = agentVersion(facts.lastHeader);
  model.facts = std::move(facts);
  model.orders = std::move(orders);
  model.anyPayload = !latest.empty();
  for (const auto& p : latest) model.bands.push_back({p.band, p.receivedAt});
  // Reads model.bands, so it has to follow the loop that fills it. A band with no payload in
  // latest is not there and cannot be reported.
  model.staleBands = staleBands(model.bands, now);

  // Counts the payloads read, before downsampling reduces the points.
  model.chartedPayloads = history.size();
  for (const auto& spec : charts()) {
    html::Chart chart{spec.id, spec.title, spec.unit, {}};
    for (const auto& [figure, label] : spec.series) {
      // Rates are worked out before averaging; averaging raw counts first would blur a reset into
      // its neighbours. A chart without points is still added, with empty series.
      chart.series.push_back({label, downsample(figureSeries(history, figure, spec.counter), limits.chartPoints)});
    }
    model.charts.push_back(std::move(chart));
  }

  // Newest payload first, so a tag that two bands carry shows its newest value.
  std::map<std::string, std::vector<MetricView>> byFamily;
  // Tags join this set only once their payload is finished. If the newest payload has X twice and
  // an older one has X and Y, both views of the newer X are kept, the older X is skipped and Y is
  // added.
  std::set<std::string> takenFromNewer;
  for (const auto& payload : latest) {
    std::set<std::string> inThisPayload;
    for (auto& view : metricViews(payload)) {
      if (takenFromNewer.contains(view.tag)) continue;
      // Noted before the limit is checked, so a tag that found no room still blocks its older
      // value. That value is then neither shown as if it were current nor counted again as not
      // shown.
      inThisPayload.insert(view.tag);
      if (model.outputsShown == limits.maxOutputs) {
        ++model.outputsNotShown;
        continue;
      }
      ++model.outputsShown;
      byFamily[familyOf(view.tag)].push_back(std::move(view));
    }
    takenFromNewer.merge(inThisPayload);
  }
  // byFamily is sorted by name, so the page order is rebuilt from the table, with "Other" last.
  // Families without views are left out.
  std::vector<std::string> order;
  for (const auto& fam : families()) order.push_back(fam.name);
  order.push_back(kOtherFamily);
  for (const auto& name : order) {
    if (auto it = byFamily.find(name); it != byFamily.end()) model.families.push_back({name, std::move(it->second)});
  }
  return model;
}

}  // namespace vela::central
