// Frequency bands: the cycle length of a band name such as "03m" or "01h".
//
// A pure function shared by the agent (its summary and delivery) and the central service (the
// staleness of a server's bands), so both read a band the same way and neither can overflow.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vela {

// "NNm" gives NN × 60 seconds, "NNh" NN × 3600 (NN > 0, digits only); nullopt for any other
// name ("all", "man", "-5m") and for a count whose seconds do not fit in 64 bits.
inline std::optional<int64_t> bandCycleSeconds(std::string_view band) {
  if (band.size() < 2) return std::nullopt;
  const std::string_view digits = band.substr(0, band.size() - 1);
  // Digits only: from_chars would also take a sign.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return std::nullopt;
  const char unit = band.back();
  if ((unit == 'm' || unit == 'M') && n <= INT64_MAX / 60) return n * 60;
  if ((unit == 'h' || unit == 'H') && n <= INT64_MAX / 3600) return n * 3600;
  return std::nullopt;
}

}  // namespace vela
