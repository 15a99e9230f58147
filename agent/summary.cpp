/*
 * Turns the counters, timings and identifiers collected in a `RunContext` into two console reports
 * and one JSON record. `printStatistics` reports on the collection and reorders the context's
 * metric timings in place, while the final summary only reads the context. In verbose mode
 * `printFinalSummary` also prints the JSON from `buildSummaryRecord`, handing on the band and the
 * two payload sizes it was given. Failed metrics get their explanation from one hint table, which
 * serves both the console error list and the JSON errors.
 */
#include "agent/summary.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/time_text.h"
#include "common/band.h"
#include "common/console.h"

namespace vela {

namespace {

// What to look at for a metric that failed; `known` tells a hint of this table from the
// general advice.
std::string hintOf(std::string_view metric, bool* known = nullptr) {
  // Each hint is wrapped in parentheses for the console list; `buildSummaryRecord` strips them, so
  // a new entry should keep that form. Names must match exactly.
  static const std::pair<std::string_view, std::string_view> hints[] = {
      {"checkpoint_performance", "(pg_stat_bgwriter may be missing)"},
      {"failed_queries", "(check permissions on pg_stat_activity)"},
      {"jit_stats", "(JIT disabled?)"},
      {"vacuum_stats", "(pg_monitor role required)"},
      {"shared_buffer_usage", "(pg_buffercache extension not installed)"},
      {"full_table_scans", "(no user tables)"},
      {"table_access_stats", "(no table activity)"},
      {"table_bloat_estimate", "(no tables with dead tuples)"},
      {"unused_indexes", "(all indexes in use)"},
      {"query_plan_cache_stats", "(no user functions)"},
  };
  for (const auto& [name, hint] : hints) {
    if (name == metric) {
      if (known) *known = true;
      return std::string(hint);
    }
  }
  // Written on a miss too, so the caller's flag is right whatever it held before.
  if (known) *known = false;
  return "(verificar logs do PostgreSQL)";
}

// A whole double is written as an integer, as the shortest form that reads back.
nlohmann::ordered_json number(double value) {
  // The finiteness test comes first because NaN and infinity have no integer form. Below 1e15 a
  // whole double converts to `int64_t` exactly, so 75.0 is written as 75, while 1.5 stays a
  // double.
  if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
    return static_cast<int64_t>(value);
  }
  return value;
}

// Reads the clock at each call, so two texts printed in one report can differ by a second.
std::string timeText(const char* format, bool utc) {
  return formatTime(std::time(nullptr), format, utc);
}

}  // namespace

std::string buildSummaryRecord(const RunContext& ctx, std::string_view band, size_t plainBytes,
                               size_t sealedBytes, std::string_view utcNow) {
  // `ordered_json` keeps keys in the order of insertion, so the order of these assignments is the
  // order in the output.
  nlohmann::ordered_json record;
  record["ts"] = utcNow;
  record["host"] = ctx.hostName;
  record["region"] = ctx.regionCode;
  record["pg"] = ctx.pgVersion;
  record["collector"] = kVersion;
  record["api"] = ctx.apiVersion;
  record["cycle_sec"] = freqToSeconds(band);
  // The key is left out, rather than written empty, when the run has no server ID.
  if (!ctx.serverID.empty()) record["server_id"] = ctx.serverID;
  int64_t total = ctx.successCount + ctx.failureCount;
  nlohmann::ordered_json metrics;
  metrics["total"] = total;
  metrics["ok"] = ctx.successCount;
  metrics["failed"] = ctx.failureCount;
  // With nothing collected the share is 0 instead of 0/0, which would be NaN. Three successes and
  // one failure give 75; two and one give 66.66…, unrounded.
  metrics["pct"] = number(total < 1 ? 0.0
                                    : static_cast<double>(ctx.successCount) /
                                          static_cast<double>(total) * 100);
  record["metrics"] = metrics;
  // A run without failures has no "errors" key at all, not an empty array.
  if (!ctx.failedMetrics.empty()) {
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (const auto& name : ctx.failedMetrics) {
      bool known = false;
      std::string hint = hintOf(name, &known);
      // "(JIT disabled?)" becomes "JIT disabled?": the substring starts after the first character
      // and is two shorter than the hint.
      if (startsWith(hint, "(") && endsWith(hint, ")")) hint = hint.substr(1, hint.size() - 2);
      nlohmann::ordered_json entry;
      entry["metric"] = name;
      // A metric found in the hint table counts as "environment"; one that fell through to the
      // general advice is "unknown".
      entry["class"] = known ? "environment" : "unknown";
      entry["reason"] = hint;
      errors.push_back(entry);
    }
    record["errors"] = errors;
  }
  // Sizes are divided as doubles, so 1536 bytes give 1.5 and 2048 bytes give 2.
  record["payload_kb"] = number(static_cast<double>(plainBytes) / 1024);
  record["sent_kb"] = number(static_cast<double>(sealedBytes) / 1024);
  record["trace"] = ctx.traceID;
  record["ack"] = ctx.ackID;
  record["hash"] = ctx.payloadHash;
  // With `replace`, bytes that are not valid UTF-8 come out as the replacement character; the
  // default handler would throw from `dump`.
  return record.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void printFinalSummary(const RunContext& ctx, std::string_view panelURL, std::string_view band,
                       size_t plainBytes, size_t sealedBytes,
                       const std::function<void()>& claimInfo) {
  out("\n" + formatSeparator("Summary:") + "\n");
  logInfo("💻 Host", ctx.hostName + " | " + timeText("%Y-%m-%d %H:%M:%S", false) + " | Freq: [" +
                         std::string(band) + "] | API v" + ctx.apiVersion + " | PG VELA v" +
                         kVersion);
  logInfo("🐘 PostgreSQL", ctx.pgVersion);
  int64_t total = ctx.successCount + ctx.failureCount;
  // The same guard against 0/0 as in the JSON record, but here the share is rounded to one decimal
  // when printed.
  double pct = total == 0 ? 0 : static_cast<double>(ctx.successCount) / static_cast<double>(total) * 100;
  logInfo("📊 Metrics", sprintf("%lld OK | Failures: %lld | Collected: %.1f%%",
                               static_cast<long long>(ctx.successCount),
                               static_cast<long long>(ctx.failureCount), pct));
  logInfo("🔑 Trace", ctx.traceID);
  logInfo("🔑   ACK", ctx.ackID);
  logInfo("🔑  Hash", ctx.payloadHash);
  logInfo("✅ Execution", "Completed successfully");
  // The address ends in the server ID, so without one there is no page to point to.
  if (!ctx.serverID.empty()) {
    logInfo("🌐 Dashboard", std::string(panelURL) + "/vla/server/" + ctx.serverID);
  }
  out(formatSeparator("") + "\n");
  if (ctx.verbose) {
    // The time is taken in UTC because the format ends in a literal "Z"; the Host line above shows
    // local time.
    std::string json = buildSummaryRecord(ctx, band, plainBytes, sealedBytes,
                                          timeText("%Y-%m-%dT%H:%M:%SZ", true));
    out("--- TESTE PASSO 1 SummaryRecord (JSON) ---\n" + json + "\n--- FIM TESTE PASSO 1 ---\n");
  }
  // `claimInfo` defaults to an empty function, and calling an empty `std::function` throws, so it
  // is tested along with the claim state.
  if (ctx.claimPending && !ctx.claimURL.empty() && claimInfo) claimInfo();
}

void printStatistics(RunContext& ctx, std::string_view freq, int64_t listLength,
                     size_t payloadBytes) {
  // A double, so that the success share and the average time below divide without truncation. The
  // share is taken of `listLength`, not of successes plus failures as in the final summary.
  const double n = static_cast<double>(listLength);
  out("\n" + formatSeparator("Statistics:") + "\n");
  logInfo("📊 Total metrics", sprintf("%lld", static_cast<long long>(listLength)));
  logInfo("✅ Success", sprintf("%lld (%.1f%%)", static_cast<long long>(ctx.successCount),
                               static_cast<double>(ctx.successCount) / n * 100));
  logInfo("❌ Failures", sprintf("%lld", static_cast<long long>(ctx.failureCount)));

  // A reference, so the new order stays in the context after the return. The slowest metric, the
  // top three and the cost table below all rely on it; the stable sort keeps metrics with equal
  // times in their earlier order.
  auto& times = ctx.metricTimes;
  std::stable_sort(times.begin(), times.end(),
                   [](const MetricTime& a, const MetricTime& b) { return a.Time > b.Time; });
  // After the sort the front entry is the longest. At 0.1 s or less the line is left out.
  if (!times.empty() && times.front().Time > 0.1) {
    logInfo("🐌 Slowest metric", sprintf("%s (%.3fs)", times.front().Name.c_str(), times.front().Time));
  }
  // Time since the collection started, not the sum of the metric times. 12 s over 40 metrics gives
  // an average of 0.300s/metric.
  double elapsed = secondsSince(ctx.collectionStart);
  logInfo("⏰ Total collection time", sprintf("%.2f seconds", elapsed));
  logInfo("⚡ Average speed", sprintf("%.3fs/metric", elapsed / n));
  logInfo("📦 Payload size", formatBytes(static_cast<int64_t>(payloadBytes)));
  out(formatSeparator("") + "\n");

  if (!ctx.failedMetrics.empty()) {
    out("\n");
    logWarn("🔴 METRICS WITH ERRORS:", "");
    for (const auto& name : ctx.failedMetrics) {
      out("- " + padRight(name, 30) + " " + hintOf(name) + "\n");
    }
  }
  // The loop reads entries 0 to 2 without a further check, so this test must guarantee at least
  // three. With one or two timings the block is skipped.
  if (times.size() > 2) {
    out("\n");
    logWarn("🔴 3 SLOWEST METRICS:", "");
    for (size_t i = 0; i < 3; ++i) {
      out("- " + padRight(times[i].Name, 30) + sprintf(" (%.3fs)\n", times[i].Time));
    }
  }
  if (freq == "all" && !times.empty()) {
    // Tells the operator what each metric costs, to spread them over the bands.
    out("\n" + formatSeparator("PARECER (-freq all) — distribua por banda conforme o custo") + "\n");
    // The "tempo" heading is 10 wide to match the rows, which pad the number to 9 and add an "s".
    // A change to one width needs the other changed as well.
    out("  " + padRight("#", 4) + " " + padRight("metrica", 36) + " " + padLeft("tempo", 10) +
        "  status\n");
    // The entries are already sorted, so row 1 is the costliest metric; failed metrics are listed
    // too, with their own mark.
    for (size_t i = 0; i < times.size(); ++i) {
      out("  " + padRight(std::to_string(i + 1), 4) + " " + padRight(times[i].Name, 36) + " " +
          padLeft(sprintf("%.3f", times[i].Time), 9) + "s  " + (times[i].Success ? "✅" : "❌") +
          "\n");
    }
    out("\n");
  }
}

}  // namespace vela
