// Helpers shared by the enrollment tests: file access with modes and inodes, a test catalogue.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/build_settings.h"
#include "enroll/regions.h"
#include "base/fs.h"
#include "support/collect_env.h"
#include "support/scratch.h"

namespace vela::enroll_test {

using vela::testing::ScratchDir;

// The mode is set by chmod because a new file's mode is cut by the umask. The temporary stream is
// destroyed at the end of its statement, so the content is flushed and the file closed before
// that.
inline void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// A file that cannot be read and an empty one both give "".
inline std::string readFile(const std::string& path) { return readWholeFile(path).value_or(""); }

inline std::string fixture(const std::string& name) { return testing::fixture("enroll/" + name); }

inline mode_t fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits along with the permissions.
  return st.st_mode & 07777;
}

// The inode changes with every atomic replacement, so it tells whether a write happened.
inline ino_t inodeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Built on the first call and then shared, so the returned reference stays valid for the rest of
// the program.
inline const RegionCatalogue& testCatalogue() {
  static const RegionCatalogue catalogue([] {
    BuildSettings s;
    for (const char* code : {"br", "au", "ca", "eu"}) {
      std::string c = code;
      // The three endpoints travel as one semicolon-separated string in channel order: stored
      // channel 2 leads to api2.
      s.regions.push_back({c,
                           "https://api1." + c + ".test/vla/v3x/ingest;https://api2." + c +
                               ".test/vla/v3x/ingest;https://api3." + c + ".test/vla/v3x/ingest",
                           "https://panel." + c + ".test/", "https://admin." + c + ".test",
                           "https://dl." + c + ".test/pg_vela/latest"});
    }
    return s;
  }());
  return catalogue;
}

}  // namespace vela::enroll_test
