#include "enroll/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vela {

namespace {

std::string errnoText(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
  // The temporary name must live in the same directory: rename() is atomic only within one
  // file system.
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoText("create temporary file for", path));

  auto abandon = [&](std::string message) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::move(message));
  };

  if (::fchmod(fd, mode) != 0) return abandon(errnoText("chmod", temp));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon(errnoText("write", temp));
    done += static_cast<size_t>(n);
  }
  // Without the flush a crash right after the rename could leave an empty file under the
  // target's name on some file systems.
  if (::fsync(fd) != 0) return abandon(errnoText("fsync", temp));
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return fail(errnoText("close", temp));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string message = errnoText("rename " + temp + " to", path);
    ::unlink(temp.c_str());
    return fail(message);
  }
  // Make the rename itself durable; failing here changes nothing a reader could see.
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace vela
