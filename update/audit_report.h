// `-audit`: an attestation of the installed agent for its operator or an auditor — which
// executable is installed and how it was verified, where its data goes, what it collects, with
// which privileges it runs, and which updates it has recorded.
//
// The report sends nothing and changes nothing. The run gathers what it knows into an
// `AuditReport` (region, band, metric count, PostgreSQL role, stored key); `addHostFacts` adds
// what the host says (time, host name, executable digest, user, update history), and
// `renderAudit` lays it out, in Portuguese for a display language beginning with "pt" and in
// English otherwise. Nothing in it fails: unknown values show as "n/a", "-" or a count of 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/audit_log.h"

namespace vela {

struct AuditReport {
  std::string language;
  std::chrono::system_clock::time_point now{};
  std::string hostName;
  std::string serverID;
  std::string binarySHA256 = "n/a";
  std::string regionCode;
  std::string regionName;
  std::vector<std::string> apiURLs;
  std::string panelURL;
  std::string freq;
  int64_t metricsAvailable = 0;
  // The first line of the role query ("role|YES"), or nullopt when PostgreSQL was not reached.
  std::optional<std::string> pgUserLine;
  std::string osUser;  // "name (uid=N)", or "uid=N" without a user database entry
  // The settings file's mode in octal ("0600") when it holds a main ingest key; empty: no key.
  // The report says where and how the key is kept, never the key.
  std::string ingestKeyFileMode;
  UpdateHistory history;
};

// The statement whose first line fills `pgUserLine`.
inline constexpr const char* kAuditRoleQuery =
    "SELECT current_user || '|' || (SELECT CASE WHEN rolsuper THEN 'YES' ELSE 'no' END FROM "
    "pg_roles WHERE rolname=current_user)";

// The URL without "https://" or "http://", cut before the first "/" after that; a port stays.
std::string hostFromURL(std::string_view url);

// The user the process runs as: "name (uid=N)", or "uid=N" when the user database has no entry.
std::string processUserText();

// Fills the time, host name, executable digest, process user and update history.
void addHostFacts(AuditReport& report, const std::string& exePath);

// The whole report, every line ended by a line feed.
std::string renderAudit(const AuditReport& report);

}  // namespace vela
