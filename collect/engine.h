// The collection engine: turns one band's metric list into the payload.
//
// The payload is line-oriented text built in memory: a header line, the lines of every
// collected metric framed with its tag and duration, and a footer of counters. Collectors run
// one after another in list order; each is timed, its failure becomes an ERROR line and never
// ends the run, and one console line reports it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collect/collector.h"

namespace vela {

class CollectorTable;

// A write buffer of 4096 bytes over an in-memory byte buffer.
class PayloadWriter {
 public:
  void write(std::string_view text);
  void flush();
  // The bytes written so far; call flush() first.
  const std::string& bytes() const { return bytes_; }

 private:
  static constexpr size_t kBufferSize = 4096;
  char buffer_[kBufferSize];
  size_t used_ = 0;
  std::string bytes_;
};

// The name under which a metric's lines appear: its first "pg_" removed, upper-cased.
std::string metricTag(std::string_view name);

// First 12 hex digits of the MD5 of the host's fully qualified name.
std::string getFQDNHash(ProcessRunner& runner);

void writeHeader(PayloadWriter& writer, std::string_view freq, ProcessRunner& runner);
void writeFooter(PayloadWriter& writer, std::string_view freq, const RunContext& ctx,
                 ProcessRunner& runner);

// Runs the collectors of `metrics` (the band's names, as the schedule file lists them) into the
// writer, updating the run context's counters and records.
void collectAllMetrics(PayloadWriter& writer, const std::vector<std::string>& metrics,
                       CollectEnv& env, const CollectorTable& table);
// Runs one metric at 1-based position `index` of a list of `total` names.
void collectMetricWithIndex(PayloadWriter& writer, std::string_view name,
                            const Collector& collector, int64_t index, int64_t total,
                            CollectEnv& env);

// Writes one metric's payload lines for a collector outcome and its duration.
void writeMetricLines(PayloadWriter& writer, std::string_view tag, const Result<Lines>& outcome,
                      double seconds);

// 30,000 random letters and digits: pads the payload of band 01m.
Result<Lines> collectRandomPad30k(CollectEnv& env);

}  // namespace vela
