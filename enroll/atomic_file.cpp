/*
 * Forwards to replaceFileAtomic, which does the replacement and reports its failures.
 */
#include "enroll/atomic_file.h"

#include "base/state_file.h"

namespace vela {

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  return replaceFileAtomic(path, content, mode);
}

}  // namespace vela
