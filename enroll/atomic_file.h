// Whole-file replacement that no reader can catch half-done.
//
// Runs of different frequency bands are separate processes that may rewrite the settings file
// in the same instant, and they take no lock. Every rewrite therefore writes a temporary file in
// the target's directory, gives it the target's mode, flushes it to disk and renames it over the
// target: a reader sees either the old content or the new, never a truncated or mixed file.
// Fails when the directory is not writable or the disk is full; the target is then unchanged
// and no temporary file is left behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace vela {

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

}  // namespace vela
