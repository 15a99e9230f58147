/*
 * Stores undelivered payloads as self-describing text files in one private directory and hands
 * them back in order of age. `keep` formats a payload, writes it and then trims the directory;
 * `load` parses what is there and discards what fails; `remove` deletes a payload by the name that
 * `load` filled in. No list is held in memory: the directory is read again for each question, so
 * changes by other runs show up. The order rests on the file names alone, which begin with a
 * zero-padded time. Only `lockForResend` takes the resend lock, so a resending run must hold it
 * itself from `load` through its last `remove`.
 */
#include "central/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "base/digest.h"
#include "base/text.h"
#include "central/client.h"
#include "common/console.h"

namespace vela {

namespace {

constexpr std::string_view kMagic = "PGVSPOOL 1";
constexpr std::string_view kSuffix = ".sealed";
constexpr const char* kResendLock = "resend.lock";
constexpr auto kStaleTemporary = std::chrono::seconds(60);

// The whole text must be one number: "12x" fails because parsing stops before the end, and "-5"
// parses but fails the sign test.
bool parseSize(std::string_view text, int64_t& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty() && value >= 0;
}

// Sealed text is standard base64: anything else was not written by `keep`.
bool isBase64(std::string_view text) {
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') return false;
  }
  return !text.empty();
}

// The time is padded to 17 digits so that sorting names as text sorts them by time:
// 1700000000000000 becomes "p-01700000000000000-4242.sealed" for process 4242. The process id
// keeps two runs apart that keep a payload in the same microsecond.
std::string payloadFileName(int64_t micros) {
  return sprintf("p-%017lld-%d", static_cast<long long>(micros), static_cast<int>(::getpid())) +
         std::string(kSuffix);
}

}  // namespace

std::string spoolDirIn(const std::string& stateDir) {
  return (stateDir.empty() ? std::string(".") : stateDir) + "/" + kSpoolDirName;
}

// `parseSpoolFile` reads this layout back, so the two change together. An empty value still leaves
// its "region=" on the line, so the first blank line is the end of the header.
std::string formatSpoolFile(const SpooledPayload& p) {
  return std::string(kMagic) + "\n" + "region=" + p.region + "\n" + "band=" + p.band + "\n" +
         "original_size=" + std::to_string(p.originalSize) + "\n" +
         "collector_id=" + p.collectorID + "\n" + "kept_at=" + std::to_string(p.keptAt) + "\n" +
         "sha256=" + sha256Hex(p.sealed) + "\n\n" + p.sealed;
}

// Header lines may come in any order. An unknown key is ignored once its value passes the check,
// and of a repeated key the last value counts.
Result<SpooledPayload> parseSpoolFile(std::string_view content) {
  size_t headerEnd = content.find("\n\n");
  if (headerEnd == std::string_view::npos) return fail("no end of header");
  std::vector<std::string> lines = split(content.substr(0, headerEnd), '\n');
  if (lines.empty() || lines.front() != kMagic) return fail("not a spool file");
  SpooledPayload p;
  std::optional<std::string> digest;
  // -1 marks a number that has not been seen; `parseSize` accepts nothing below zero, so the two
  // cannot be confused.
  int64_t size = -1;
  int64_t keptAt = -1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // The split is at the first '=', so a value may itself contain one.
    auto eq = line.find('=');
    if (eq == std::string::npos) return fail("malformed header line");
    std::string_view key = std::string_view(line).substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (!safeServiceValue(value, 1024)) return fail("unusable header value");
    if (key == "region") {
      p.region = value;
    } else if (key == "band") {
      p.band = value;
    } else if (key == "original_size") {
      if (!parseSize(value, size)) return fail("bad original_size");
    } else if (key == "collector_id") {
      p.collectorID = value;
    } else if (key == "kept_at") {
      if (!parseSize(value, keptAt)) return fail("bad kept_at");
    } else if (key == "sha256") {
      digest = value;
    }
  }
  // Region and collector id may be missing and then stay empty; the other fields are required.
  if (p.band.empty() || size < 0 || keptAt < 0 || !digest) return fail("header incomplete");
  p.originalSize = static_cast<size_t>(size);
  p.keptAt = keptAt;
  p.sealed = std::string(content.substr(headerEnd + 2));
  if (!isBase64(p.sealed)) return fail("sealed text damaged");
  if (sha256Hex(p.sealed) != *digest) return fail("digest mismatch");
  return p;
}

Status Spool::ensureDir() {
  // An existing entry is accepted here only because the checks below decide whether it is a usable
  // directory.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("create " + dir_ + ": " + std::strerror(errno));
  }
  struct stat st;
  // A link or a file in its place is not followed: the payloads go nowhere but here.
  if (::lstat(dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(dir_ + ": not a directory");
  }
  // The mask includes the setuid, setgid and sticky bits, so a directory with any of these is also
  // brought back to plain 0700.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0) {
    return fail("chmod " + dir_ + ": " + std::strerror(errno));
  }
  return {};
}

// A directory that does not exist or cannot be opened counts as an empty spool. The resend lock
// lies in the same directory, but its name matches neither the prefix nor the suffix.
std::vector<std::string> Spool::names() const {
  std::vector<std::string> found;
  DIR* dir = ::opendir(dir_.c_str());
  if (!dir) return found;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (startsWith(name, "p-") && endsWith(name, kSuffix)) found.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

size_t Spool::count() const { return names().size(); }

Result<size_t> Spool::keep(SpooledPayload payload) {
  std::string content = formatSpoolFile(payload);
  // The header counts towards the byte bound too. A payload that could never fit is refused before
  // anything is written, so it pushes out no older one.
  if (content.size() > limits_.maxBytes || limits_.maxPayloads == 0) {
    return fail(sprintf("payload of %zu bytes does not fit the spool", content.size()));
  }
  if (auto ready = ensureDir(); !ready) return fail(ready.error());
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string name = payloadFileName(micros);
  // The new file is written before old ones are dropped, so a failed write costs none of the
  // payloads already kept.
  if (auto written = replaceFileAtomic(dir_ + "/" + name, content, 0600); !written) {
    return fail(written.error());
  }

  // Newest first, the payloads that fit both bounds stay.
  std::vector<std::string> all = names();
  size_t kept = 0;
  uintmax_t bytes = 0;
  // With a bound of 8 MiB and files of 3, 4, 2 and 1 MiB from newest to oldest, the first two stay
  // at 7 MiB and the third would make 9, so it goes. The last would have fitted but goes as well.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    struct stat st;
    std::string path = dir_ + "/" + *it;
    // A file that another run removed meanwhile adds no bytes, though it still takes one of the
    // places.
    uintmax_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<uintmax_t>(st.st_size) : 0;
    if (kept < limits_.maxPayloads && bytes + size <= limits_.maxBytes) {
      ++kept;
      bytes += size;
      continue;
    }
    // Once one is dropped, every older one goes too: the spool keeps an unbroken recent span.
    kept = limits_.maxPayloads;
    bytes = limits_.maxBytes;
    (void)::unlink(path.c_str());
  }
  return count();
}

// Payloads that parse stay on disk; each goes only through `remove` or when a later `keep` drops
// it.
std::vector<SpooledPayload> Spool::load() {
  std::vector<SpooledPayload> payloads;
  // A write that a crash interrupted leaves a temporary; an older one than any write takes goes.
  removeStaleTemporariesIn(
      dir_, [](std::string_view target) { return startsWith(target, "p-") && endsWith(target, kSuffix); },
      kStaleTemporary);

  for (const auto& name : names()) {
    const std::string path = dir_ + "/" + name;
    auto content = readStateFile(path);
    if (!content) continue;  // gone meanwhile, or not a regular file
    auto parsed = parseSpoolFile(*content);
    if (!parsed) {
      logWarn("SPOOL", "corrupt spool file " + name + " dropped: " + parsed.error().message());
      (void)::unlink(path.c_str());
      continue;
    }
    // The file does not contain its own name, and `remove` needs it.
    parsed->name = name;
    payloads.push_back(std::move(*parsed));
  }
  return payloads;
}

Status Spool::remove(const std::string& name) {
  std::string path = dir_ + "/" + name;
  // A payload that is already gone, for instance dropped by another run's `keep`, counts as
  // removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail("remove " + path + ": " + std::strerror(errno));
  }
  return {};
}

Result<FileLock> Spool::lockForResend() {
  // The lock file lives inside the spool, so the directory must exist first, even when nothing was
  // ever kept.
  if (auto ready = ensureDir(); !ready) return fail(ready.error());
  std::string lock = dir_ + "/" + kResendLock;
  return FileLock::acquire(lock, lock, std::chrono::milliseconds(0));
}

}  // namespace vela
