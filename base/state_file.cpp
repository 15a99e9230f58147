#include "base/state_file.h"
#include "base/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vela {

namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr size_t kTempSuffixLength = 6;  // the XXXXXX of mkostemp

std::string errnoText(std::string_view what, const std::string& path, int err = errno) {
  return std::string(what) + " " + path + ": " + std::strerror(err);
}

std::string baseNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void syncDirectoryOf(const std::string& path) {
  int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

Status writeAll(int fd, std::string_view content, const std::string& path) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errnoText("write", path));
    done += static_cast<size_t>(n);
  }
  return {};
}

// A temporary file beside `target`, already holding `content` on disk, closed. `prepare` sets
// its owner and mode before any byte is written.
Result<std::string> writeTemporary(const std::string& target, std::string_view content,
                                   const std::function<Status(int fd, const std::string&)>& prepare) {
  std::string temp = target + std::string(kTempInfix) + std::string(kTempSuffixLength, 'X');
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(errnoText("create temporary file for", target));
  auto abandon = [&](const Error& error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error);
  };
  if (auto ok = prepare(fd, temp); !ok) return abandon(ok.error());
  if (auto ok = writeAll(fd, content, temp); !ok) return abandon(ok.error());
  // Without the flush a crash right after the rename could leave an empty file under the
  // target's name on some file systems.
  if (::fsync(fd) != 0) return abandon(Error(errnoText("fsync", temp)));
  if (::close(fd) != 0) {
    std::string message = errnoText("close", temp);
    ::unlink(temp.c_str());
    return fail(message);
  }
  return temp;
}

// Where a file named `path` would be created: the path itself, or the end of the chain of
// symbolic links it starts. Nothing when a file (or a directory) already stands there.
Result<std::optional<std::string>> creationTarget(const std::string& path) {
  std::string target = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::string>(target);
      return fail(errnoText("stat", target));
    }
    if (!S_ISLNK(st.st_mode)) return std::optional<std::string>();
    char buf[PATH_MAX];
    ssize_t n = ::readlink(target.c_str(), buf, sizeof buf);
    if (n < 0) return fail(errnoText("readlink", target));
    if (static_cast<size_t>(n) == sizeof buf) return fail(errnoText("readlink", target, ENAMETOOLONG));
    std::string link(buf, static_cast<size_t>(n));
    if (link.empty()) return fail(errnoText("readlink", target, ENOENT));
    target = link.front() == '/' ? link : directoryOf(target) + "/" + link;
  }
  return fail(errnoText("resolve", path, ELOOP));
}

bool isTempSuffix(std::string_view suffix) {
  return suffix.size() == kTempSuffixLength &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace

Result<std::string> readStateFile(const std::string& path) {
  // The status first, so a device is never even opened; O_NONBLOCK covers a FIFO swapped in
  // between the two calls, whose open would otherwise wait for a writer.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(errnoText("open", path));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(errnoText("open", path));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open " + path + ": not a regular file");
  }
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return fail(errnoText("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status replaceFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode,
                         ModeRule rule) {
  struct stat st;
  bool existing = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // The temporary must live in the same directory: rename() is atomic only within one file
  // system. It takes the target's owner and mode before the rename, so a root run that
  // rewrites the file of the scheduler's account leaves it usable by that account.
  auto prepare = [&](int fd, const std::string& temp) -> Status {
    if (existing && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      return fail(errnoText("keep the owner of " + path + " on", temp));
    }
    mode_t mode = existing && rule == ModeRule::KeepExisting ? (st.st_mode & 0777) : newFileMode;
    if (::fchmod(fd, mode) != 0) return fail(errnoText("chmod", temp));
    return {};
  };
  auto temp = writeTemporary(path, content, prepare);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    std::string message = errnoText("rename " + *temp + " to", path);
    ::unlink(temp->c_str());
    return fail(message);
  }
  // Make the rename itself durable; failing here changes nothing a reader could see.
  syncDirectoryOf(path);
  return {};
}

Result<bool> createFileExclusive(const std::string& path, std::string_view content, mode_t mode) {
  auto target = creationTarget(path);
  if (!target) return fail(target.error());
  if (!*target) return false;
  auto temp = writeTemporary(**target, content, [&](int fd, const std::string& name) -> Status {
    if (::fchmod(fd, mode) != 0) return fail(errnoText("chmod", name));  // the umask must not narrow it
    return {};
  });
  if (!temp) return fail(temp.error());
  // link() publishes the whole file under the name and never replaces one: when a concurrent
  // run got there first, its copy stands and ours is dropped.
  bool created = ::link(temp->c_str(), (*target)->c_str()) == 0;
  int err = errno;
  ::unlink(temp->c_str());
  if (!created && err != EEXIST) return fail(errnoText("link " + *temp + " to", **target, err));
  if (created) syncDirectoryOf(**target);
  return created;
}

Result<FileLock> FileLock::acquire(const std::string& lockPath, const std::string& ownerLike,
                                   std::chrono::milliseconds wait) {
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0600);
  bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(lockPath.c_str(), O_RDWR | kFlags);
  // flock needs no write access: a lock file that is only readable still serves.
  if (fd < 0 && errno == EACCES) fd = ::open(lockPath.c_str(), O_RDONLY | kFlags);
  if (fd < 0) return fail(errnoText("open lock file", lockPath));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("open lock file " + lockPath + ": not a regular file");
  }
  if (created) {
    ::fchmod(fd, 0600);
    struct stat owner;
    if (::geteuid() == 0 && ::stat(ownerLike.c_str(), &owner) == 0 &&
        (owner.st_uid != st.st_uid || owner.st_gid != st.st_gid)) {
      // Best effort: without it only root could take the lock later, and the edit then fails
      // with a clear error instead of losing data.
      (void)::fchown(fd, owner.st_uid, owner.st_gid);
    }
  }

  auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      int err = errno;
      ::close(fd);
      return fail(errnoText("lock", lockPath, err));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return fail("lock " + lockPath + ": still held by another run after " +
                  std::to_string(wait.count()) + " ms");
    }
    std::this_thread::sleep_for(pause);
    // Short pauses: a run that slept long would keep missing the moments the lock is free.
    pause = std::min(pause * 2, std::chrono::milliseconds(2));
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

std::string lockPathFor(const std::string& path) { return path + ".lock"; }

Status editFileLocked(const std::string& path, const TextEdit& edit, mode_t newFileMode,
                      bool unreadableIsError) {
  auto changes = [&](const std::string& text) -> std::optional<std::string> {
    auto edited = edit(text);
    if (!edited || *edited == text) return std::nullopt;
    return edited;
  };
  // A first look without the lock: most runs find nothing to change and never take it (nor
  // create the lock file beside a settings file that does not exist).
  auto text = readStateFile(path);
  if (!text) return unreadableIsError ? fail(text.error()) : Status{};
  if (!changes(*text)) return {};

  auto lock = FileLock::acquire(lockPathFor(path), path);
  if (!lock) return fail(lock.error());
  // Another run may have written between the first look and the lock: edit what is there now.
  text = readStateFile(path);
  if (!text) return unreadableIsError ? fail(text.error()) : Status{};
  auto edited = changes(*text);
  if (!edited) return {};
  return replaceFileAtomic(path, *edited, newFileMode);
}

Status replaceFileLocked(const std::string& path, std::string_view content, mode_t newFileMode) {
  auto lock = FileLock::acquire(lockPathFor(path), path);
  if (!lock) return fail(lock.error());
  return replaceFileAtomic(path, content, newFileMode);
}

Status removeFileLocked(const std::string& path) {
  auto lock = FileLock::acquire(lockPathFor(path), path);
  if (!lock) return fail(lock.error());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoText("remove", path));
  return {};
}

bool isTemporaryName(std::string_view name) {
  size_t at = name.rfind(kTempInfix);
  return at != std::string_view::npos && at > 0 &&
         isTempSuffix(name.substr(at + kTempInfix.size()));
}

int removeStaleTemporariesIn(const std::string& dirPath,
                             const std::function<bool(std::string_view target)>& owns,
                             std::chrono::seconds minAge) {
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  int removed = 0;
  DIR* dir = ::opendir(dirPath.empty() ? "." : dirPath.c_str());
  if (!dir) return 0;
  int dirFd = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!isTemporaryName(name) ||
        !owns(name.substr(0, name.size() - kTempInfix.size() - kTempSuffixLength))) {
      continue;
    }
    struct stat st;
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    auto modified = std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    if (modified > cutoff) continue;
    if (::unlinkat(dirFd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int removeStaleTemporaries(const std::vector<std::string>& statePaths,
                           std::chrono::seconds minAge) {
  int removed = 0;
  for (const auto& statePath : statePaths) {
    const std::string base = baseNameOf(statePath);
    if (base.empty()) continue;
    removed += removeStaleTemporariesIn(
        directoryOf(statePath), [&](std::string_view target) { return target == base; }, minAge);
  }
  return removed;
}

}  // namespace vela
