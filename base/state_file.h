// The agent's own files beside its executable (settings, identity, schedule and the files of
// later runs): reading them safely, replacing them whole, creating them without clobbering, and
// serialising read-modify-write cycles between the runs of different bands.
//
// Reads open without blocking and refuse anything but a regular file, so a FIFO or a device put
// in place of a state file fails the read instead of hanging every run. A replacement writes a
// temporary file "<name>.tmp-XXXXXX" beside the target, gives it the target's owner and mode,
// flushes it and renames it over the target; a reader sees the old or the new content, never a
// mix. A creation publishes its temporary with link(), which never replaces an existing file.
// A run killed between those steps leaves its temporary behind; `removeStaleTemporaries` clears
// such leftovers, which may hold keys.
//
// Failure cases: every function reports an error value with the path and the system's reason;
// none leaves a temporary file behind when it fails in the normal way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vela {

// The whole content of a regular file. A FIFO, socket, device or directory is refused at once.
Result<std::string> readStateFile(const std::string& path);

// Whether a replaced file keeps the permission bits it had, or always gets the given mode (files
// whose mode is part of their contract, such as those that hold session secrets).
enum class ModeRule { KeepExisting, Always };

// Replaces `path` atomically. An existing regular file keeps its owner and group, and its
// permission bits under ModeRule::KeepExisting; a new file gets `mode`. When the owner cannot be
// kept (a non-root run replacing another account's file) nothing is written.
Status replaceFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600,
                         ModeRule rule = ModeRule::KeepExisting);

// Creates `path` with `content` and `mode` only when nothing is there yet. A dangling symbolic
// link is followed and the file is created where it points. Returns true when this call
// created the file, false when some file was already there (a concurrent run's copy stands).
Result<bool> createFileExclusive(const std::string& path, std::string_view content, mode_t mode);

// An exclusive advisory lock on a lock file, held until the object goes away. Runs of other
// bands that take the same lock wait for it; a lock still held after `wait` is an error, so a
// run never hangs on it.
class FileLock {
 public:
  // Locks `lockPath`, creating it with mode 0600 when needed. A lock file created by root takes
  // the owner of `ownerLike` (when that file exists), so the account that owns the guarded file
  // can take the lock on its own runs.
  static Result<FileLock> acquire(const std::string& lockPath, const std::string& ownerLike,
                                  std::chrono::milliseconds wait = std::chrono::seconds(10));

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock file that guards `path`: "<path>.lock".
std::string lockPathFor(const std::string& path);

// What an edit makes of a file's text; nullopt leaves the file as it is.
using TextEdit = std::function<std::optional<std::string>(const std::string& text)>;

// One read-modify-write cycle of `path` under its lock: reads the file, applies `edit` and
// replaces the file when the text changed. The lock is taken only when there is something to
// change. An unreadable file is not touched; it is an error when `unreadableIsError` is set.
Status editFileLocked(const std::string& path, const TextEdit& edit, mode_t newFileMode = 0600,
                      bool unreadableIsError = true);

// Replaces `path` whole under its lock, so no concurrent edit of an older text can undo it.
Status replaceFileLocked(const std::string& path, std::string_view content,
                         mode_t newFileMode = 0600);

// Deletes `path` under its lock, so an edit in flight cannot write the file back afterwards. A
// file that is already gone is no error.
Status removeFileLocked(const std::string& path);

// Removes the temporaries that writes of the files in `statePaths` left behind and that are at
// least `minAge` old (younger ones may belong to a run writing right now). Returns how many
// were removed; entries that cannot be removed are skipped.
int removeStaleTemporaries(const std::vector<std::string>& statePaths,
                           std::chrono::seconds minAge = std::chrono::seconds(60));

// The same rule for a directory of many files: removes the temporaries in `dir` whose target
// name `owns` accepts and that are at least `minAge` old.
int removeStaleTemporariesIn(const std::string& dir,
                             const std::function<bool(std::string_view target)>& owns,
                             std::chrono::seconds minAge = std::chrono::seconds(60));

// Whether `name` is the name of a temporary of replaceFileAtomic ("<target>.tmp-XXXXXX"), which
// no reader of a directory should take for one of its files.
bool isTemporaryName(std::string_view name);

}  // namespace vela
