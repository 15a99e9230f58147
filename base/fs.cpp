/*
 * Reads files and directories, mapping absolute host paths to real ones below a root. The
 * `FileSystem` methods all go through `path`, and `glob` undoes that mapping on its results so
 * callers see host paths again.
 */
#include "base/fs.h"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vela {

// Trailing slashes go, so "/tmp/fx/" becomes "/tmp/fx" and joins cleanly with "/proc"; a lone "/"
// is kept.
FileSystem::FileSystem(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string FileSystem::path(std::string_view hostPath) const {
  if (root_ == "/" || root_.empty()) return std::string(hostPath);
  // Plain concatenation, so `hostPath` must begin with "/".
  return root_ + std::string(hostPath);
}

Result<std::string> readWholeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
  // `fread` returns 0 both at the end and on an error; `ferror` tells them apart. `errno` is saved
  // before `fclose` can change it.
  bool bad = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (bad) return fail("read " + path + ": " + std::strerror(err));
  return content;
}

Result<std::string> FileSystem::readFile(std::string_view hostPath) const {
  return readWholeFile(path(hostPath));
}

bool FileSystem::exists(std::string_view hostPath) const {
  struct stat st;
  return ::stat(path(hostPath).c_str(), &st) == 0;
}

Result<std::vector<std::string>> FileSystem::listDir(std::string_view hostPath) const {
  std::string real = path(hostPath);
  DIR* dir = ::opendir(real.c_str());
  if (!dir) return fail("open " + real + ": " + std::strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // `readdir` returns entries in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> FileSystem::glob(std::string_view hostPattern) const {
  std::string pattern = path(hostPattern);
  glob_t g{};
  std::vector<std::string> matches;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // With root "/tmp/fx" the first 7 characters are skipped, turning "/tmp/fx/sys/block" into
    // "/sys/block".
    size_t strip = (root_ == "/" || root_.empty()) ? 0 : root_.size();
    for (size_t i = 0; i < g.gl_pathc; ++i) matches.emplace_back(g.gl_pathv[i] + strip);
  }
  globfree(&g);
  // `glob` sorts by the locale's collation; this makes the order byte-wise.
  std::sort(matches.begin(), matches.end());
  return matches;
}

}  // namespace vela
