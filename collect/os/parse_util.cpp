/*
 * Converts text to numbers with std::from_chars, giving 0 when characters are left over or the
 * value is out of range.
 */
#include "collect/os/parse_util.h"

#include <charconv>
#include <cmath>


namespace vela::osparse {

int64_t toInt(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

double toFloat(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  // "inf" and "nan" parse successfully, so they are turned away here.
  if (!std::isfinite(value)) return 0;
  return value;
}

}  // namespace vela::osparse
