// General system collectors: uptime and boot time, kernel release, dirty-page settings,
// transparent huge pages, the operating-system identity and certificate expiry.
//
// Reads /proc/uptime, /proc/version, /proc/sys/kernel/hostname and /etc/os-release through
// the file-system root; runs `sysctl -a`, `cat`, `uname -m` and one shell script around
// `find` and `openssl`. Every failure gives a fallback value or an empty list; none of these
// collectors returns an error.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "collect/collector.h"

namespace vela {

std::string parseUptime(std::string_view procUptime);  // "ERROR" when empty
std::string parseKernelVersion(std::string_view procVersion);  // "ERROR" without a match
std::string parseDirtyPagesConfig(std::string_view sysctlOutput);
// host|PRETTY_NAME|VERSION_ID|kernel|machine from the texts of the sources (empty: unread).
std::string formatOSInfo(std::string_view hostname, std::string_view osRelease,
                         std::string_view procVersion, std::string_view machine);
// The boot-time line for an uptime file read at `now`; "unknown" when it has no field.
std::string parseSystemBootTime(std::string_view procUptime, std::time_t now);
Lines parseCertificateReport(std::string_view scriptOutput);

// The shell script behind ssl_certs_expiry.
extern const char* const kCertificateExpiryScript;

Result<Lines> collectUptime(CollectEnv& env);
Result<Lines> collectKernelVersion(CollectEnv& env);
Result<Lines> collectDirtyPagesConfig(CollectEnv& env);
Result<Lines> collectTHPStatus(CollectEnv& env);
Result<Lines> collectOSInfo(CollectEnv& env);
Result<Lines> collectSystemBootTime(CollectEnv& env);
Result<Lines> collectSSLCertsExpiry(CollectEnv& env);

}  // namespace vela
