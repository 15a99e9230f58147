// The TLS session-ticket cache that lets a run resume the TLS sessions of an earlier run.
//
// Every run is a new process, so the session tickets that ingest endpoints hand out are kept on
// disk beside the executable: one file "pg_vela.tls.<key>" per server key, holding a stack of
// at most four resumable sessions, oldest first. A ticket is used once: `Get` takes the newest
// and removes it. Files are replaced whole (temporary file, then rename, mode 0600), so a
// concurrent run of another band sees the old or the new stack, never a torn one.
//
// A server key names the host, the port and a digest of the trust settings in force
// ("127.0.0.2:443#<digest>"): a resumed session skips certificate verification, so a ticket
// obtained under one CA bundle must never resume under another.
//
// Failures never stop a run: a missing, unreadable or corrupt file means a full handshake
// (corrupt files are reported once with a "TLS" warning and removed), a failed write leaves
// the previous file. `FileSessionCache` only frames and stores the sessions' bytes; the
// TLS library parses them when a handshake asks for one (central/ticket_binding.h), so loading
// the cache costs no TLS library in runs that send nothing.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vela {

inline constexpr std::string_view kTicketFilePrefix = "pg_vela.tls.";

// One resumable session: the server's ticket and the session state in the TLS library's own
// serialisation (which, for OpenSSL, carries the ticket too).
struct ResumableSession {
  std::string ticket;
  std::string state;
  bool operator==(const ResumableSession&) const = default;
};

using SessionStack = std::vector<ResumableSession>;

// The file bytes of a stack: "PGSV", version 1, the count, then per entry the ticket and the
// state, each behind a 4-byte big-endian length. Fails beyond 255 entries.
Result<std::string> encodeStack(const SessionStack& stack);
// The stack of a file; fails on a short file, a wrong magic or version, more than 8 entries or
// an entry cut short. Bytes after the last entry are ignored.
Result<SessionStack> decodeStack(std::string_view bytes);

// "pg_vela.tls." and the key with every ":" as "_"; fails for a key that is empty, holds a
// path separator or "..", or would not map back to itself.
Result<std::string> keyToFilename(std::string_view key);
// The key of a ticket file name: the prefix removed and the last "_" (unless first) as ":".
std::string filenameToKey(std::string_view filename);

// The server key of a connection under the given trust settings.
std::string serverKey(std::string_view host, int port, std::string_view trustDigest);
// A short digest of a CA bundle setting: its path and the file's content ("" for the system
// trust store).
std::string trustDigest(const std::string& caBundle);

class FileSessionCache {
 public:
  explicit FileSessionCache(std::string dir);

  // Fills the map from the ticket files of the directory; removes left-over temporary files,
  // corrupt files and files of other trust settings than `keepDigest` (when not empty).
  // Called once, before the cache is shared.
  void loadAll(std::string_view keepDigest = {});

  // Takes the newest session of a key (a ticket is used once) and persists the key.
  std::optional<ResumableSession> Get(const std::string& key);
  // Pushes a session on the key's stack (at most four kept, the oldest dropped) and persists
  // the key. An empty session is ignored.
  void Put(const std::string& key, ResumableSession session);

  size_t Entries() const;
  size_t Hosts() const;
  const std::string& dir() const { return dir_; }

 private:
  void persistLocked(const std::string& key);

  mutable std::mutex mu_;
  std::string dir_;
  std::map<std::string, SessionStack> tickets_;
};

}  // namespace vela
