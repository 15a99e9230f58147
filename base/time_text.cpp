/*
 * Breaks a time into calendar fields, then formats them into a fixed buffer holding at most 63
 * characters.
 */
#include "base/time_text.h"

namespace vela {

std::string formatTime(std::time_t when, const char* format, bool utc) {
  std::tm parts{};
  if (utc) {
    ::gmtime_r(&when, &parts);
  } else {
    ::localtime_r(&when, &parts);
  }
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &parts);
  return std::string(buf, n);
}

}  // namespace vela
