// Whether a Debian package owns the running executable.
//
// An executable that dpkg installed must be upgraded by dpkg: a self-update would replace a file
// the package database still describes, and the next package upgrade would silently put the old
// release back. The self-update asks `dpkg-query -S` about the executable's path through the
// program runner and, when a package names it, leaves the file alone and tells the operator the
// command that upgrades it. A host without dpkg, or a path no package lists (an install.sh
// install), is not package-owned: the self-update goes on as before.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/process.h"

namespace vela {

// The package that lists `exePath` in dpkg's database, read from `dpkg-query -S` output; none
// when no package lists it, dpkg is missing, or the output does not name the path exactly.
std::optional<std::string> owningPackage(ProcessRunner& runner, const std::string& exePath);

// The package name from dpkg-query -S output for exactly `exePath`; pure, for the above.
std::optional<std::string> packageFromSearch(std::string_view output, std::string_view exePath);

// The command that upgrades the package: "apt-get install --only-upgrade <package>".
std::string packageUpgradeCommand(std::string_view package);

}  // namespace vela
