/*
 * Asks the kernel for its host name and splits paths as plain text.
 */
#include "base/names.h"

#include <limits.h>
#include <unistd.h>

namespace vela {

std::string systemHostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte is never written, so buf stays terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

std::string directoryOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace vela
