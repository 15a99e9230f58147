// Reading an opened payload into what the service stores: the header line (the collector
// identifier), the footer line of counters, and one record per metric line, its tag and its
// "|"-separated fields, with the collector output it belongs to.
//
// A collector writes either one line that ends in its duration, or its lines followed by a
// line that holds only its duration (a number alone). Duration lines are not records; they give
// the duration of the run of lines of one tag before them. Text that is not valid UTF-8, or holds
// NUL bytes, is repaired with U+FFFD so that one odd byte in a process name cannot make a whole
// payload unstorable.
//
// Failures: no header line (400); more lines than `PayloadLimits::maxLines`, or a line longer
// than `maxLineBytes` (413): a small sealed body can carry millions of short lines.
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
  int output = -1;  // 0-based collector output of the payload; -1 when not known
  // The duration line after a multi-line output; empty when the duration is the last field.
  std::optional<std::string> duration;
};

struct PayloadLimits {
  size_t maxLines = 20000;        // the largest band sends a few thousand
  size_t maxLineBytes = 256 << 10;  // the widest line the agent writes is about 30,000 bytes
};

struct PayloadContent {
  std::string header;  // first line without its "#"
  std::string footer;  // last line beginning with "#F", without the "#"; empty when absent
  std::vector<MetricLine> lines;
  int lineCount = 0;  // lines of the text, header and footer included
};

// Fails when the payload is empty or does not begin with a "#" header line.
Checked<PayloadContent> parsePayload(std::string_view text, const PayloadLimits& limits = {});

// Valid UTF-8 without NUL bytes; anything else becomes U+FFFD.
std::string repairUtf8(std::string_view text);

}  // namespace vela::central
