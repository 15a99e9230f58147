/*
 * Turns facts about the host into payload lines: collectors read files or run programs through
 * CollectEnv, and parse or format functions shape the text. Uptime and boot time share
 * /proc/uptime and the same helpers, and the range test has to come before the conversion to whole
 * numbers. Certificates work differently, because the shell script does the classification and
 * prints finished lines, from which the C++ side only removes empty ones.
 */
#include "collect/os/system.h"

#include <re2/re2.h>

#include <cmath>

#include "common/system.h"
#include "base/time_text.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

using osparse::toFloat;

namespace {

// Seconds that can be an uptime: anything past 2^62 (about 10^11 years) is garbage, and could
// not be converted to a whole count of seconds or subtracted from the clock without overflow.
bool plausibleSeconds(double seconds) { return std::fabs(seconds) < 0x1p62; }

// Days, hours and minutes of an uptime in seconds, each quotient truncated before the modulus.
std::string daysHoursMinutes(double seconds) {
  // 93784 seconds hold 26 whole hours and 1563 whole minutes, so the result is 1d_2h_3m. Callers
  // check plausibleSeconds first, since converting a double that does not fit long long is
  // undefined.
  auto whole = [](double v) { return static_cast<long long>(v); };
  return sprintf("%lldd_%lldh_%lldm", whole(seconds / 86400), whole(seconds / 3600) % 24,
                 whole(seconds / 60) % 60);
}

std::string stripQuotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// Prints name|status|days lines. The branches run from the smallest limit up, so the first match
// is the tightest: 20 days fail the tests for 0 and 7 and give WARNING. Certificates with more
// than 90 days left print nothing, files that openssl cannot read as a certificate are skipped,
// and head ends the report at 20 lines.
const char* const kCertificateExpiryScript = R"SH(
now=$(date +%s)
find /etc /opt /usr/local -type f \( -name '*.pem' -o -name '*.crt' -o -name '*.cer' \) 2>/dev/null |
while IFS= read -r cert; do
  openssl x509 -in "$cert" -noout >/dev/null 2>&1 || continue
  enddate=$(openssl x509 -in "$cert" -noout -enddate 2>/dev/null)
  expiry=$(date -d "${enddate#*=}" +%s 2>/dev/null) || continue
  days=$(( (expiry - now) / 86400 ))
  name=$(basename "$cert")
  name=${name//|/ }
  if [ "$days" -le 0 ]; then echo "${name}|EXPIRED|${days}_days"
  elif [ "$days" -le 7 ]; then echo "${name}|CRITICAL|${days}_days"
  elif [ "$days" -le 30 ]; then echo "${name}|WARNING|${days}_days"
  elif [ "$days" -le 90 ]; then echo "${name}|OK|${days}_days"
  fi
done | head -20
)SH";

std::string parseUptime(std::string_view procUptime) {
  auto f = fields(procUptime);
  if (f.empty()) return "ERROR";
  double seconds = toFloat(f[0]);
  if (!plausibleSeconds(seconds)) return "ERROR";
  return daysHoursMinutes(seconds);
}

std::string parseKernelVersion(std::string_view procVersion) {
  // Compiled once, on the first call. \S+ stops at the blank after the release, so "Linux version
  // 6.1.0-18-amd64 (...)" gives 6.1.0-18-amd64.
  static const RE2 kRelease(R"(Linux version (\S+))");
  std::string release;
  if (!RE2::PartialMatch(procVersion, kRelease, &release)) return "ERROR";
  return flattenField(release);
}

std::string parseDirtyPagesConfig(std::string_view sysctlOutput) {
  // These values are reported for a setting that is not found, so empty input still gives a full
  // line; collectDirtyPagesConfig relies on that when sysctl fails.
  std::string ratio = "20", background = "10", expire = "3000";
  for (const auto& line : split(sysctlOutput, '\n')) {
    std::string* target = nullptr;
    // None of the three names contains another, so the order of these tests does not matter.
    if (line.find("vm.dirty_ratio") != std::string::npos) {
      target = &ratio;
    } else if (line.find("vm.dirty_background_ratio") != std::string::npos) {
      target = &background;
    } else if (line.find("vm.dirty_expire_centisecs") != std::string::npos) {
      target = &expire;
    }
    if (target == nullptr) continue;
    auto parts = split(line, '=');
    if (parts.size() >= 2) *target = flattenField(trimSpace(parts[1]));
  }
  return "dirty_ratio=" + ratio + "|dirty_background_ratio=" + background +
         "|dirty_expire_centisecs=" + expire;
}

std::string formatOSInfo(std::string_view hostname, std::string_view osRelease,
                         std::string_view procVersion, std::string_view machine) {
  std::string prettyName, versionID;
  for (const auto& line : split(osRelease, '\n')) {
    // 12 and 11 are the lengths of the two prefixes and must change with them.
    if (startsWith(line, "PRETTY_NAME=")) prettyName = stripQuotes(line.substr(12));
    if (startsWith(line, "VERSION_ID=")) versionID = stripQuotes(line.substr(11));
  }
  std::string kernel(trimSpace(procVersion));
  auto f = fields(kernel);
  // "Linux version 6.1.0 (...)" is cut to its first three words; a shorter text stays whole.
  if (f.size() > 2) kernel = f[0] + " " + f[1] + " " + f[2];
  return flattenField(trimSpace(hostname)) + "|" + flattenField(prettyName) + "|" +
         flattenField(versionID) + "|" + flattenField(kernel) + "|" +
         flattenField(trimSpace(machine));
}

std::string parseSystemBootTime(std::string_view procUptime, std::time_t now) {
  auto f = fields(procUptime);
  if (f.empty()) return "unknown";
  double uptime = toFloat(f[0]);
  if (!plausibleSeconds(uptime)) return "unknown";
  // An uptime of 93784.60 is cut to 93784 here, while %.0f below rounds it to 93785, so the last
  // field can be one more than the seconds subtracted.
  std::time_t boot = now - static_cast<std::time_t>(uptime);
  std::string stamp = formatTime(boot, "%Y-%m-%d_%H:%M:%S");
  return sprintf("%s|%s|%.0f", stamp.c_str(), daysHoursMinutes(uptime).c_str(), uptime);
}

Lines parseCertificateReport(std::string_view scriptOutput) {
  Lines out = nonEmptyLines(scriptOutput);
  if (out.empty()) out.push_back("no_certificates_found");
  return out;
}

Result<Lines> collectUptime(CollectEnv& env) {
  auto text = env.fs.readFile("/proc/uptime");
  if (!text) return Lines{"ERROR"};
  return Lines{parseUptime(*text)};
}

Result<Lines> collectKernelVersion(CollectEnv& env) {
  auto text = env.fs.readFile("/proc/version");
  if (!text) return Lines{"ERROR"};
  return Lines{parseKernelVersion(*text)};
}

Result<Lines> collectDirtyPagesConfig(CollectEnv& env) {
  auto out = runChecked(env.runner, {"sysctl", "-a"});
  if (!out) return Lines{parseDirtyPagesConfig("")};
  return Lines{parseDirtyPagesConfig(*out)};
}

Result<Lines> collectTHPStatus(CollectEnv& env) {
  auto out = runChecked(env.runner, {"cat", "/sys/kernel/mm/transparent_hugepage/enabled"});
  if (!out) return Lines{"thp_status_unknown"};
  // The file lists the modes with the active one in brackets, as in "always [madvise] never", and
  // is passed on whole.
  return Lines{std::string(trimSpace(*out))};
}

Result<Lines> collectOSInfo(CollectEnv& env) {
  auto hostname = env.fs.readFile("/proc/sys/kernel/hostname");
  auto osRelease = env.fs.readFile("/etc/os-release");
  auto version = env.fs.readFile("/proc/version");
  auto machine = runChecked(env.runner, {"uname", "-m"});
  // A source that cannot be read leaves its field empty, so the record keeps its five fields.
  return Lines{formatOSInfo(hostname.value_or(""), osRelease.value_or(""), version.value_or(""),
                            machine.value_or(""))};
}

Result<Lines> collectSystemBootTime(CollectEnv& env) {
  auto text = env.fs.readFile("/proc/uptime");
  if (!text) return Lines{};
  // The clock is read straight after the file, because the boot time is the difference between the
  // two.
  return Lines{parseSystemBootTime(*text, std::time(nullptr))};
}

Result<Lines> collectSSLCertsExpiry(CollectEnv& env) {
  auto out = runCommand(env.runner, kCertificateExpiryScript);
  if (!out) return Lines{"no_certificates_found"};
  return parseCertificateReport(trimSpace(*out));
}

}  // namespace vela
