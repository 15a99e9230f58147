// Two names every part of the agent needs: the host name the kernel reports and the directory
// part of a path (state files, locks and audit logs live beside the executable).
//
// Neither touches the file system; the host name is read with gethostname and is empty when
// the call fails, so each caller picks its own fallback.
#pragma once

#include <string>
#include <string_view>

namespace vela {

// The host name as the kernel reports it; empty when it cannot be read.
std::string systemHostName();

// The directory part of `path` without a trailing slash: "." for a bare name, "/" for a file
// in the root directory.
std::string directoryOf(std::string_view path);

}  // namespace vela
