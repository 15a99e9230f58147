/*
 * Holds a small stack of resumable TLS sessions for each server key and mirrors every stack to a
 * file of its own, so a later run can resume too. `loadAll` fills the map from the directory;
 * after that `Put` pushes and `Get` pops at the back, and both rewrite the key's file through
 * `persistLocked` before they return. `loadAll` takes no lock, so it has to finish before other
 * threads use the cache. Failures to write are only logged, and the sessions in memory stay
 * usable.
 */
#include "central/ticket_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/digest.h"
#include "base/fs.h"
#include "base/state_file.h"
#include "base/text.h"
#include "common/console.h"

namespace vela {

namespace {

constexpr std::string_view kMagic = "PGSV";
constexpr unsigned char kFormatVersion = 1;
// `Put` holds a stack to 4 sessions, while the reader accepts up to 8 and treats a higher count as
// corruption.
constexpr size_t kMaxPerKey = 4;
constexpr size_t kMaxReadCount = 8;

// Four bytes, highest first: 300 is written as 00 00 01 2C.
void appendLength(std::string& out, size_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xff));
  out.push_back(static_cast<char>((n >> 16) & 0xff));
  out.push_back(static_cast<char>((n >> 8) & 0xff));
  out.push_back(static_cast<char>(n & 0xff));
}

// `pos` must not lie beyond the end, or the unsigned subtraction wraps to a huge number. It moves
// only on success.
std::optional<size_t> readLength(std::string_view bytes, size_t& pos) {
  if (bytes.size() - pos < 4) return std::nullopt;
  size_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[pos + i]);
  pos += 4;
  return n;
}

}  // namespace

// The layout is magic, version, count, then ticket and state of each session, each behind its
// length. Sessions run from oldest to newest, and `decodeStack` keeps that order, so the back is
// still the newest after a reload.
Result<std::string> encodeStack(const SessionStack& stack) {
  // The count is stored in a single byte.
  if (stack.size() > 255) return fail(sprintf("stack too large: %zu", stack.size()));
  std::string out;
  out.reserve(4096);
  out.append(kMagic);
  out.push_back(static_cast<char>(kFormatVersion));
  out.push_back(static_cast<char>(stack.size()));
  for (const auto& session : stack) {
    appendLength(out, session.ticket.size());
    out.append(session.ticket);
    appendLength(out, session.state.size());
    out.append(session.state);
  }
  return out;
}

Result<SessionStack> decodeStack(std::string_view bytes) {
  // Six bytes are the fixed part: 4 of magic, 1 of version, 1 of count. An empty stack is exactly
  // that long.
  if (bytes.size() < 6) return fail("file too short");
  if (bytes.substr(0, 4) != kMagic) return fail("bad magic header");
  auto version = static_cast<unsigned char>(bytes[4]);
  if (version != kFormatVersion) return fail(sprintf("unsupported version: %d", version));
  auto count = static_cast<unsigned char>(bytes[5]);
  if (count > kMaxReadCount) return fail(sprintf("absurd count: %d", count));
  SessionStack stack;
  size_t pos = 6;
  for (unsigned i = 0; i < count; ++i) {
    ResumableSession session;
    auto ticketLength = readLength(bytes, pos);
    // The length comes from the file, so it is compared with what remains; adding it to `pos`
    // first could overflow. This check also keeps `pos` within the bytes for the next
    // `readLength`.
    if (!ticketLength || *ticketLength > bytes.size() - pos) return fail("unexpected EOF");
    session.ticket = std::string(bytes.substr(pos, *ticketLength));
    pos += *ticketLength;
    auto stateLength = readLength(bytes, pos);
    if (!stateLength || *stateLength > bytes.size() - pos) return fail("unexpected EOF");
    session.state = std::string(bytes.substr(pos, *stateLength));
    pos += *stateLength;
    stack.push_back(std::move(session));
  }
  return stack;
}

// Only the last underscore turns back into a colon, the one before the port: "my_host_443#ab"
// after the prefix becomes "my_host:443#ab". This works because neither the port nor the hex
// digest contains an underscore.
std::string filenameToKey(std::string_view filename) {
  std::string rest(filename.substr(startsWith(filename, kTicketFilePrefix)
                                       ? kTicketFilePrefix.size()
                                       : 0));
  auto underscore = rest.rfind('_');
  if (underscore != std::string::npos && underscore != 0) rest[underscore] = ':';
  return rest;
}

// Every colon becomes an underscore, but only one can be restored. The key "::1:443#ab" would load
// back as "__1:443#ab" and is therefore refused. Separators and ".." are refused because the name
// is appended to the directory path.
Result<std::string> keyToFilename(std::string_view key) {
  std::string name = std::string(kTicketFilePrefix) + replaceAll(key, ":", "_");
  bool unsafe = key.empty() || key.find('/') != std::string_view::npos ||
                key.find('\\') != std::string_view::npos ||
                key.find("..") != std::string_view::npos;
  // A key that would load back as another key could never be found again; it stays in memory.
  if (unsafe || filenameToKey(name) != key) return fail("invalid session key: " + quoted(key));
  return name;
}

std::string serverKey(std::string_view host, int port, std::string_view digest) {
  return std::string(host) + ":" + std::to_string(port) + "#" + std::string(digest);
}

// Both the bundle's path and its content enter the hash, so a change to either gives new server
// keys and old sessions are no longer found. The zero byte keeps path and content apart: "/a" with
// "bc" differs from "/ab" with "c". A bundle that cannot be read still gives a digest, from its
// path alone.
std::string trustDigest(const std::string& caBundle) {
  std::string material = caBundle;
  material.push_back('\0');
  if (!caBundle.empty()) {
    if (auto content = readWholeFile(caBundle)) material += *content;
  }
  return sha256Hex(material).substr(0, 16);
}

FileSessionCache::FileSessionCache(std::string dir) : dir_(std::move(dir)) {}

void FileSessionCache::loadAll(std::string_view keepDigest) {
  // Left over by a run that ended between write and rename; younger ones may be in flight.
  removeStaleTemporariesIn(dir_, [](std::string_view target) {
    return startsWith(target, kTicketFilePrefix);
  });
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_.empty() ? "." : dir_, ec);
  // A directory that cannot be read leaves the cache empty, which costs only full handshakes.
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!startsWith(name, kTicketFilePrefix)) continue;
    std::string path = entry.path().string();
    // This comes before the decoding, since a half-written file would look corrupt and be deleted
    // under its writer.
    if (isTemporaryName(name)) continue;  // a write in flight, or one a crash interrupted
    auto bytes = readWholeFile(path);
    if (!bytes) continue;
    auto stack = decodeStack(*bytes);
    if (!stack) {
      logWarn("TLS", "corrupt ticket file " + name + ", removing: " + stack.error().message());
      ::unlink(path.c_str());
      continue;
    }
    std::string key = filenameToKey(name);
    // Sessions made under another trust digest are deleted, not just skipped. An empty
    // `keepDigest` turns this filter off.
    bool otherTrust = !keepDigest.empty() && !endsWith(key, "#" + std::string(keepDigest));
    if (stack->empty() || otherTrust) {
      ::unlink(path.c_str());
      continue;
    }
    tickets_[key] = std::move(*stack);
  }
}

// The session leaves the memory and the file before the caller offers it, so a later run does not
// load it and offer it again. A caller that finds it unusable simply calls again for the next
// older one.
std::optional<ResumableSession> FileSessionCache::Get(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = tickets_.find(key);
  if (it == tickets_.end() || it->second.empty()) return std::nullopt;
  // The session is moved out first because `persistLocked` erases the map entry once its stack is
  // empty.
  ResumableSession newest = std::move(it->second.back());
  it->second.pop_back();
  persistLocked(key);
  return newest;
}

void FileSessionCache::Put(const std::string& key, ResumableSession session) {
  // Without its state a session cannot be resumed, so it would only take a place in the stack.
  if (session.state.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto& stack = tickets_[key];
  stack.push_back(std::move(session));
  // A fifth session pushes out the one at the front, the oldest.
  if (stack.size() > kMaxPerKey) stack.erase(stack.begin());
  persistLocked(key);
}

size_t FileSessionCache::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& [key, stack] : tickets_) n += stack.size();
  return n;
}

size_t FileSessionCache::Hosts() const {
  std::lock_guard<std::mutex> lock(mu_);
  // This counts server keys, so one host on two ports counts twice.
  return tickets_.size();
}

// The caller must hold `mu_`. It is not locked here because a std::mutex cannot be locked twice by
// the same thread.
void FileSessionCache::persistLocked(const std::string& key) {
  auto name = keyToFilename(key);
  if (!name) {
    logWarn("TLS", "persist skip: " + name.error().message());
    return;
  }
  std::string path = (dir_.empty() ? std::string() : dir_ + "/") + *name;
  auto it = tickets_.find(key);
  // An emptied stack is shown by a missing file, so the old one is deleted and its last session
  // cannot come back on the next load.
  if (it == tickets_.end() || it->second.empty()) {
    ::unlink(path.c_str());
    tickets_.erase(key);
    return;
  }
  auto bytes = encodeStack(it->second);
  if (!bytes) {
    logWarn("TLS", "encode stack for " + key + ": " + bytes.error().message());
    return;
  }
  // Mode 0600 matters because a serialised session contains the secret needed to resume it.
  if (auto written = replaceFileAtomic(path, *bytes, 0600, ModeRule::Always); !written) {
    logWarn("TLS", written.error().message());
  }
}

}  // namespace vela
