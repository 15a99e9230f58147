// The figures of a payload: the handful of numbers the web panel charts over time (CPU usage,
// load, memory, connections, cache hit ratio, replication lag, transaction counters), taken
// from the payload's lines when it is received and stored with the payload row. Charting 10,000
// payloads then reads 10,000 small rows instead of scattered metric lines.
//
// A figure is the sum, over the payload's lines of one metric, of one field read as a decimal
// number (a metric with a line per database thus gives the total). Lines of a failed metric and
// fields that are not numbers count for nothing; a payload without a usable line, or whose sum
// is not finite, has no value for that figure. Nothing here fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "service/core/payload_lines.h"

namespace vela::central {

struct Figure {
  std::string_view metric;
  int field;  // 1-based, among the fields after the tag
};

// Payloads keep their figures by position in this table: only ever append to it.
inline constexpr Figure kFigures[] = {
    {"CPU_USAGE", 1},              // 0  user CPU, %
    {"LOAD_AVERAGE", 1},           // 1  1 min
    {"LOAD_AVERAGE", 2},           // 2  5 min
    {"LOAD_AVERAGE", 3},           // 3  15 min
    {"MEMORY_USAGE", 1},           // 4  total MB
    {"MEMORY_USAGE", 2},           // 5  used MB
    {"CONNECTION_COUNT", 2},       // 6  backends
    {"CONNECTION_COUNT", 3},       // 7  active backends
    {"CACHE_HIT", 1},              // 8  %
    {"REPLICATION_LAG", 1},        // 9  s
    {"CONNECTION_POOL_STATS", 3},  // 10 commits (cumulative)
    {"CONNECTION_POOL_STATS", 4},  // 11 rollbacks (cumulative)
};

// One value per entry of kFigures.
std::vector<std::optional<double>> payloadFigures(const PayloadContent& content);

// A decimal number, surrounding blanks allowed ("12.5", " -3", "1e3"); not "12%", "nan", "".
std::optional<double> decimalNumber(std::string_view text);

}  // namespace vela::central
