/*
 * Wraps shell, hashing, waiting and path lookup in small helpers that share no state;
 * executableDir builds on executablePath.
 */
#include "common/system.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "common/console.h"
#include "base/names.h"
#include "base/digest.h"
#include "base/text.h"

namespace vela {

Result<std::string> runCommand(ProcessRunner& runner, std::string_view commandLine) {
  // The whole line is one argument after -c, so pipes and quotes in it are handled by bash.
  return runChecked(runner, {"bash", "-c", std::string(commandLine)});
}

std::string getHostname() {
  std::string name = systemHostName();
  return name.empty() ? "unknown" : name;
}

std::string calculateHash(std::string_view bytes) { return sha256Hex(bytes); }

void applyJitter(int low, int high, bool verbose) {
  if (low >= high) return;
  std::random_device seed;
  std::mt19937 rng(seed());
  int draw = std::uniform_int_distribution<int>(low, high)(rng);
  // With a negative low, such as [-2, 3], three of the six draws mean no wait.
  if (draw < 1) return;
  if (verbose) out(sprintf("       Jitter: %ds\n", draw));
  std::this_thread::sleep_for(std::chrono::seconds(draw));
}

std::string executablePath(const char* argv0) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // A successful absolute() clears ec, so the last line judges the latest attempt; with a null
  // argv0 the symlink error remains.
  if (ec && argv0 != nullptr) exe = std::filesystem::absolute(argv0, ec);
  return ec ? std::string() : exe.string();
}

std::string executableDir(const char* argv0) {
  return std::filesystem::path(executablePath(argv0)).parent_path().string();
}

}  // namespace vela
