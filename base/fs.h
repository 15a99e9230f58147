// Reading the host's pseudo-files and configuration under an injectable root.
//
// Collectors name absolute paths as the kernel exposes them ("/proc/meminfo", "/sys/block");
// `FileSystem` resolves them under its root, which is "/" in production and a fixture
// directory in tests. Files under /proc and /sys report wrong sizes, so reads go to the end of
// the stream instead of trusting the size.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vela {

class FileSystem {
 public:
  explicit FileSystem(std::string root = "/");

  // The real path of an absolute host path under this root.
  std::string path(std::string_view hostPath) const;
  Result<std::string> readFile(std::string_view hostPath) const;
  bool exists(std::string_view hostPath) const;
  // Entry names of a directory (no "." or ".."), sorted byte-wise.
  Result<std::vector<std::string>> listDir(std::string_view hostPath) const;
  // Host paths matching a shell pattern such as "/sys/block/*/stat", sorted byte-wise.
  std::vector<std::string> glob(std::string_view hostPattern) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Reads a real file, whatever size it reports.
Result<std::string> readWholeFile(const std::string& path);

}  // namespace vela
