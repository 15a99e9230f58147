// Small host helpers of the run cycle: the shell command runner, the host name, the payload
// hash, the start-up jitter and where the executable lives.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/process.h"

namespace vela {

// Runs one command line with `bash -c` and returns its standard output; a command that cannot
// start or exits non-zero gives the error (standard error is not shown).
Result<std::string> runCommand(ProcessRunner& runner, std::string_view commandLine);

// The machine's host name, or "unknown".
std::string getHostname();

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string calculateHash(std::string_view bytes);

// Sleeps a whole number of seconds drawn uniformly from [low, high]; prints the draw when
// verbose. Returns at once when low >= high or the draw is 0.
void applyJitter(int low, int high, bool verbose);

// Directory of the running executable (from /proc/self/exe, else argv[0] made absolute).
std::string executableDir(const char* argv0);
// The running executable's path, found the same way; empty when neither way gives one.
std::string executablePath(const char* argv0);

}  // namespace vela
