#include "common/band.h"

#include <charconv>

namespace vela {

int64_t freqToSeconds(std::string_view band) {
  constexpr int64_t kDefault = 180;
  if (band.size() < 2) return kDefault;
  std::string_view digits = band.substr(0, band.size() - 1);
  // Digits only: from_chars would also take a sign.
  if (digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return kDefault;
  char unit = band.back();
  if ((unit == 'm' || unit == 'M') && n <= INT64_MAX / 60) return n * 60;
  if ((unit == 'h' || unit == 'H') && n <= INT64_MAX / 3600) return n * 3600;
  return kDefault;
}

}  // namespace vela
