// Whole-file replacement that no reader can catch half-done, for the settings and identity
// files (see base/state_file.h for how it is done).
//
// An existing file keeps its owner, group and mode; a new one gets `mode`. Fails when the
// directory is not writable, the disk is full or the owner cannot be kept; the target is then
// unchanged and no temporary file is left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vela {

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

}  // namespace vela
