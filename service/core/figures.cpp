#include "service/core/figures.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace vela::central {

std::optional<double> decimalNumber(std::string_view text) {
  text = trimSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                   std::chars_format::general);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::optional<double>> payloadFigures(const PayloadContent& content) {
  std::vector<std::optional<double>> out(std::size(kFigures));
  for (const auto& line : content.lines) {
    // A failed metric's line is its tag, "ERROR" and the duration: no value, however numeric.
    if (line.fields.size() == 2 && line.fields[0] == "ERROR") continue;
    for (size_t i = 0; i < std::size(kFigures); ++i) {
      const Figure& figure = kFigures[i];
      if (line.metric != figure.metric || static_cast<size_t>(figure.field) > line.fields.size()) continue;
      if (auto v = decimalNumber(line.fields[figure.field - 1])) out[i] = out[i].value_or(0) + *v;
    }
  }
  // Two finite lines can still add up to infinity (1e308 + 1e308): no value then.
  for (auto& figure : out) {
    if (figure && !std::isfinite(*figure)) figure.reset();
  }
  return out;
}

}  // namespace vela::central
