// Reading an opened payload into what the service stores: the header line (the collector
// identifier), the footer line of counters, and one record per metric line, its tag and its
// "|"-separated fields.
//
// Lines that hold only a duration (a number alone, written after a multi-line metric) carry no
// metric and are not records. Text that is not valid UTF-8, or holds NUL bytes, is repaired with
// U+FFFD so that one odd byte in a process name cannot make a whole payload unstorable.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/rejection.h"

namespace vela::central {

struct MetricLine {
  int lineNumber = 0;  // 1-based position in the payload
  std::string metric;
  std::vector<std::string> fields;
};

struct PayloadContent {
  std::string header;  // first line without its "#"
  std::string footer;  // last line beginning with "#F", without the "#"; empty when absent
  std::vector<MetricLine> lines;
  int lineCount = 0;  // lines of the text, header and footer included
};

// Fails when the payload is empty or does not begin with a "#" header line.
Checked<PayloadContent> parsePayload(std::string_view text);

// Valid UTF-8 without NUL bytes; anything else becomes U+FFFD.
std::string repairUtf8(std::string_view text);

}  // namespace vela::central
