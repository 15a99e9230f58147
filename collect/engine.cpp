/*
 * Frames collector results as payload text and keeps the run's counters in step with it.
 * `collectAllMetrics` looks each name up in the table and hands it to `collectMetricWithIndex`,
 * which times the collector, updates the `RunContext` and passes the outcome to
 * `writeMetricLines`. The footer prints those counters, so it has to be written after the metrics.
 * All text goes through `PayloadWriter`, whose last bytes stay in its buffer until `flush`.
 */
#include "collect/engine.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>

#include "common/console.h"
#include "base/time_text.h"
#include "common/run_context.h"
#include "base/names.h"
#include "base/digest.h"
#include "base/text.h"
#include "collect/outside_text.h"
#include "collect/registry.h"
#include "collect/schedule.h"

namespace vela {

// Flushes before a text that would not fit, so no text is split across the buffer's end. With 4000
// bytes buffered, a text of 100 makes 4100, more than 4096: the 4000 move out and the text starts
// again at offset 0.
void PayloadWriter::write(std::string_view text) {
  if (used_ + text.size() > kBufferSize) flush();
  // The buffer is empty here: even one buffered byte plus 4096 exceeds the limit and was flushed
  // above. Appending directly therefore keeps the order.
  if (text.size() >= kBufferSize) {
    bytes_.append(text);
    return;
  }
  std::memcpy(buffer_ + used_, text.data(), text.size());
  used_ += text.size();
}

void PayloadWriter::flush() {
  bytes_.append(buffer_, used_);
  used_ = 0;
}

std::string metricTag(std::string_view name) {
  return toUpper(replaceFirst(name, "pg_", ""));
}

namespace {

std::string versionDigits() { return replaceAll(kVersion, ".", ""); }

// Day, month, two-digit year, hour, minute, second in local time.
std::string stamp() {
  return formatTime(std::time(nullptr), "%d%m%y%H%M%S");
}

}  // namespace

// The system host name stands in only when the command fails. A command that succeeds with blank
// output gives the hash of "unknown".
std::string getFQDNHash(ProcessRunner& runner) {
  std::string name;
  if (auto fqdn = runChecked(runner, {"hostname", "-f"})) {
    name = trimSpace(*fqdn);
  } else {
    name = systemHostName();
  }
  if (name.empty()) name = "unknown";
  return md5Hex(name).substr(0, 12);
}

void writeHeader(PayloadWriter& writer, std::string_view freq, ProcessRunner& runner) {
  (void)freq;
  writer.write("#AALL" + stamp() + versionDigits() + getFQDNHash(runner) + "SN\n");
}

void writeFooter(PayloadWriter& writer, std::string_view freq, const RunContext& ctx,
                 ProcessRunner& runner) {
  double elapsed = secondsSince(ctx.collectionStart);
  // The counters are padded to at least three digits: 7 prints as 007, 1234 stays as it is.
  // Unknown names are not in them, since `collectAllMetrics` only logs those.
  writer.write(sprintf("#F%s%s%s%sSN|%03lld|%03lld|%03lld|%.4f|%03lld|%.3f|0.000|0%%\n",
                       toUpper(freq).c_str(), stamp().c_str(), versionDigits().c_str(),
                       getFQDNHash(runner).c_str(), static_cast<long long>(ctx.attemptedCount),
                       static_cast<long long>(ctx.successCount),
                       static_cast<long long>(ctx.failureCount), elapsed,
                       static_cast<long long>(ctx.queryCount), ctx.slowestSeconds));
}

// An error's text does not reach the payload, only the word ERROR. A single line with fewer than
// three bars takes the duration as its last field: "a|b" becomes "TAG|a|b|0.012". Otherwise the
// duration follows on a line of its own, which is all that an empty result leaves.
void writeMetricLines(PayloadWriter& writer, std::string_view tag, const Result<Lines>& outcome,
                      double seconds) {
  std::string t(tag);
  if (!outcome) {
    writer.write(sprintf("%s|ERROR|%.3f\n", t.c_str(), seconds));
    return;
  }
  // Whatever a collector took from outside, one of its lines stays one payload line.
  Lines lines;
  for (const auto& line : *outcome) lines.push_back(flattenLineBreaks(line));
  if (lines.size() == 1 && std::count(lines[0].begin(), lines[0].end(), '|') < 3) {
    writer.write(t + "|" + lines[0] + sprintf("|%.3f\n", seconds));
    return;
  }
  for (const auto& line : lines) writer.write(t + "|" + line + "\n");
  writer.write(sprintf("%.3f\n", seconds));
}

void collectMetricWithIndex(PayloadWriter& writer, std::string_view name,
                            const Collector& collector, int64_t index, int64_t total,
                            CollectEnv& env) {
  RunContext& ctx = env.ctx;
  ++ctx.attemptedCount;
  // Entries of the expired list from this index on belong to this metric. With 2 before and 3
  // after, entry [2] is the one reported below.
  size_t expiredBefore = env.watch ? env.watch->expired().size() : 0;
  auto start = std::chrono::steady_clock::now();
  Result<Lines> outcome = collector(env);
  double seconds = secondsSince(start);
  // A program killed at its time limit fails the metric, even where the collector would have
  // answered a missing program with a fallback value: a hung tool is not an absent one.
  if (outcome && env.watch && env.watch->expired().size() > expiredBefore) {
    outcome = fail(env.watch->expired()[expiredBefore]);
  }
  // Recorded after the time-limit check, so that this record, the counters and the payload agree
  // on the outcome.
  ctx.metricTimes.push_back({std::string(name), seconds, outcome.has_value()});
  if (seconds > ctx.slowestSeconds) ctx.slowestSeconds = seconds;

  // Without PostgreSQL, its metrics get the ND console line whatever their outcome; the counters
  // below still follow the outcome.
  if (ctx.pgAvailable || !isPostgreSQLMetric(name)) {
    outLine(formatCollectionLine(index, total, name, outcome.has_value(), seconds));
  } else {
    outLine(formatCollectionLineND(index, total, name, seconds));
  }

  if (outcome) {
    ++ctx.successCount;
  } else {
    ++ctx.failureCount;
    ctx.failedMetrics.emplace_back(name);
  }
  writeMetricLines(writer, metricTag(name), outcome, seconds);
}

void collectAllMetrics(PayloadWriter& writer, const std::vector<std::string>& metrics,
                       CollectEnv& env, const CollectorTable& table) {
  auto loopStart = std::chrono::steady_clock::now();
  const int64_t total = static_cast<int64_t>(metrics.size());
  for (int64_t i = 0; i < total; ++i) {
    const std::string& name = metrics[static_cast<size_t>(i)];
    if (const Collector* collector = table.find(name)) {
      collectMetricWithIndex(writer, name, *collector, i + 1, total, env);
    } else {
      // An unknown name uses up its position in the list but leaves no payload line.
      logInfo("Warning", "Unknown metric: " + name);
    }
  }
  // Stored only after the loop, so collectors still read the earlier value while they run; a
  // footer written afterwards measures from the start of the loop.
  env.ctx.collectionStart = loopStart;
}

Result<Lines> collectRandomPad30k(CollectEnv&) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // Both bounds are inclusive: 26 + 26 + 10 characters have indices 0 to 61, and index 62 is the
  // terminating null, which must not be picked.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string pad(30000, ' ');
  for (auto& c : pad) c = kAlphabet[pick(rng)];
  return Lines{std::move(pad)};
}

}  // namespace vela
