// The spool: sealed payloads that a run could not deliver, kept beside the executable until a
// later run's delivery is accepted and sends them after its own.
//
// The directory "pg_vela.spool" (mode 0700) holds one file per payload (mode 0600): a few
// header lines with what the ingest request needs besides the body (region, band, plain size,
// collector identifier), the time it was kept and the SHA-256 of the sealed text, then the
// sealed text itself, which stays sealed at rest. Each file is written to a temporary name and
// renamed, so a crash leaves either the whole file or none; file names sort oldest first. The
// spool is bounded by a number of payloads and a number of bytes: keeping a new payload drops
// the oldest ones beyond either bound.
//
// Failure cases: a spool that cannot be created or written is reported as an error, and the
// payload is lost as it would be without a spool. A file that does not read back (wrong
// header, digest mismatch, truncated) is removed with a warning and never blocks the others.
// Runs of different bands may keep payloads at the same moment; only one run at a time
// resends (`lockForResend`), so no payload is sent twice by two runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/state_file.h"

namespace vela {

inline constexpr const char* kSpoolDirName = "pg_vela.spool";

// The spool directory beside the agent's other state files in `stateDir`.
std::string spoolDirIn(const std::string& stateDir);

struct SpoolLimits {
  size_t maxPayloads = 60;
  size_t maxBytes = size_t{8} << 20;
};

struct SpooledPayload {
  std::string name;  // file name inside the spool; set by `keep` and `load`
  std::string region;
  std::string band;
  size_t originalSize = 0;
  std::string collectorID;
  int64_t keptAt = 0;  // Unix seconds
  std::string sealed;
};

// The file content of one kept payload, and its reverse; `parseSpoolFile` fails on anything
// that is not a whole, unaltered file.
std::string formatSpoolFile(const SpooledPayload& payload);
Result<SpooledPayload> parseSpoolFile(std::string_view content);

class Spool {
 public:
  Spool(std::string dir, SpoolLimits limits) : dir_(std::move(dir)), limits_(limits) {}

  const std::string& dir() const { return dir_; }

  // Keeps a payload as the newest and drops the oldest beyond the bounds. Returns how many
  // payloads the spool holds afterwards.
  Result<size_t> keep(SpooledPayload payload);
  // The kept payloads, oldest first. Corrupt files are removed with a warning; temporary files
  // that a crash left behind are removed once they are a minute old.
  std::vector<SpooledPayload> load();
  // Removes one kept payload by its file name.
  Status remove(const std::string& name);
  // How many payloads the spool holds.
  size_t count() const;
  // The lock that one resending run holds; an error when another run holds it right now.
  Result<FileLock> lockForResend();

 private:
  Status ensureDir();
  std::vector<std::string> names() const;  // payload files, oldest first

  std::string dir_;
  SpoolLimits limits_;
};

}  // namespace vela
