#include "update/package_owner.h"

#include "base/text.h"

namespace vela {

namespace {

// Debian package names: lower-case letters, digits and + - . , at least two characters,
// beginning with a letter or digit. Anything else is not printed as a command to run.
bool packageName(std::string_view name) {
  if (name.size() < 2) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.front() != '+' && name.front() != '-' && name.front() != '.';
}

}  // namespace

std::optional<std::string> packageFromSearch(std::string_view output, std::string_view exePath) {
  // Lines read "pkg[:arch][, pkg2...]: /path"; diversion lines ("diversion by ...") are skipped.
  const std::string suffix = ": " + std::string(exePath);
  for (const auto& line : split(output, '\n')) {
    std::string_view row = trimSpace(line);
    if (startsWith(row, "diversion ") || !endsWith(row, suffix)) continue;
    std::string_view packages = row.substr(0, row.size() - suffix.size());
    std::string_view first = packages.substr(0, packages.find(','));
    first = first.substr(0, first.find(':'));
    if (packageName(first)) return std::string(first);
  }
  return std::nullopt;
}

std::optional<std::string> owningPackage(ProcessRunner& runner, const std::string& exePath) {
  if (exePath.empty()) return std::nullopt;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(10);
  auto answer = runChecked(runner, {"dpkg-query", "-S", exePath}, options);
  if (!answer) return std::nullopt;
  return packageFromSearch(*answer, exePath);
}

std::string packageUpgradeCommand(std::string_view package) {
  return "apt-get install --only-upgrade " + std::string(package);
}

}  // namespace vela
