// The update audit log "pg_vela-update.audit" beside the executable: one line per verified
// update outcome, appended and never truncated, read back by the audit report.
//
// A line reads "<time> event=self-update result=OK|FAIL from=<version> to=<version> host=<name>
// server=<id> source=<url> details=<quoted text>". A log that cannot be opened or written is
// reported to the caller, which tells the operator and fails the update's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vela {

inline constexpr const char* kUpdateAuditFile = "pg_vela-update.audit";

// Local time in RFC 3339 form with seconds and the zone offset, "Z" for UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point when);

struct UpdateAuditEvent {
  std::string result;  // "OK" or "FAIL"
  std::string from;
  std::string to;
  std::string host;
  std::string server;
  std::string source;
  std::string details;
};

// One audit line, line feed included.
std::string formatUpdateAuditLine(std::chrono::system_clock::time_point when,
                                  const UpdateAuditEvent& event);

// Appends one line to the audit log in the executable's directory (created 0644). An error
// when the log cannot be opened or the whole line was not written: the caller reports it.
[[nodiscard]] Status writeUpdateAudit(const std::string& exePath, std::chrono::system_clock::time_point when,
                      const UpdateAuditEvent& event);

struct UpdateHistory {
  std::string last;  // the last recorded event, trimmed; empty when none
  int64_t count = 0;
};

// The recorded events of the audit log in the executable's directory: every line that is not
// blank counts. Reading stops at a line longer than 1 MiB.
UpdateHistory lastUpdateAudit(const std::string& exePath);

// SHA-256 of a file's content as 64 lower-case hex digits, or "n/a" when it cannot be read.
std::string fileSHA256(const std::string& path);

}  // namespace vela
