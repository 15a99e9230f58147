/*
 * Writes and reads the log of update outcomes kept beside the executable. writeUpdateAudit formats
 * an event into one line and appends it; lastUpdateAudit scans the same file for the number of
 * events and the last one. Both derive the path from the executable's path, so they must be given
 * the same one.
 */
#include "update/audit_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>

#include "base/names.h"
#include "base/time_text.h"
#include "base/digest.h"
#include "base/fs.h"
#include "base/text.h"

namespace vela {

std::string rfc3339Local(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // "%z" is "+hhmm"; RFC 3339 wants "+hh:mm", and "Z" for UTC.
  std::string offset = formatTime(t, "%z");
  std::string stamp = formatTime(t, "%Y-%m-%dT%H:%M:%S");
  if (offset == "+0000" || offset.size() != 5) return stamp + "Z";
  // For example, "-0300" is split after three characters and becomes "-03:00".
  return stamp + offset.substr(0, 3) + ":" + offset.substr(3);
}

// Only details is quoted, being free text; the other values must hold no spaces or line feeds, or
// the fields could not be told apart.
std::string formatUpdateAuditLine(std::chrono::system_clock::time_point when,
                                  const UpdateAuditEvent& e) {
  return rfc3339Local(when) + " event=self-update result=" + e.result + " from=" + e.from +
         " to=" + e.to + " host=" + e.host + " server=" + e.server + " source=" + e.source +
         " details=" + quoted(e.details) + "\n";
}

Status writeUpdateAudit(const std::string& exePath, std::chrono::system_clock::time_point when,
                        const UpdateAuditEvent& event) {
  std::string path = directoryOf(exePath) + "/" + kUpdateAuditFile;
  // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW makes the open fail if
  // the log's name is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  std::string line = formatUpdateAuditLine(when, event);
  // One write of the whole line: concurrent appenders cannot interleave inside it.
  ssize_t written = ::write(fd, line.data(), line.size());
  // Saved because close may overwrite errno. Closing before the checks releases the descriptor on
  // the error paths too.
  int writeErrno = errno;
  bool closed = ::close(fd) == 0;
  if (written != static_cast<ssize_t>(line.size())) {
    return fail("write " + path + ": " +
                (written < 0 ? std::strerror(writeErrno) : std::string("short write")));
  }
  if (!closed) return fail("close " + path + ": " + std::strerror(errno));
  return {};
}

UpdateHistory lastUpdateAudit(const std::string& exePath) {
  UpdateHistory history;
  std::ifstream in(directoryOf(exePath) + "/" + kUpdateAuditFile, std::ios::binary);
  if (!in) return history;
  constexpr size_t kMaxLine = size_t{1} << 20;
  std::string line;
  while (true) {
    line.clear();
    bool ended = false;
    char c;
    // Read byte by byte so that the length limit applies before an endless line can fill memory.
    while (in.get(c)) {
      if (c == '\n') {
        ended = true;
        break;
      }
      if (line.size() >= kMaxLine) return history;  // a line too long to read ends the count
      line += c;
    }
    if (!ended && line.empty()) break;
    std::string_view trimmed = trimSpace(line);
    if (!trimmed.empty()) {
      history.last = std::string(trimmed);
      ++history.count;
    }
    // A last line without a line feed has been counted above; there is nothing after it.
    if (!ended) break;
  }
  return history;
}

std::string fileSHA256(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return "n/a";
  return sha256Hex(*content);
}

}  // namespace vela
