// Keeping the agent current: where updates come from, the daily version check, and the
// self-update that replaces the running executable with a signed release.
//
// A mirror serves, under its base URL, "/pg_vela.version", "/pg_vela_linux_amd64.version", the
// executable "/pg_vela_linux_amd64" and its detached signature "/pg_vela_linux_amd64.asc". The
// download base is chosen once per process: the operator's -source, the region's mirror when it
// answers, or the first of the four regional mirrors to answer (probed concurrently).
//
// The self-update downloads the executable and its signature beside the running one, checks
// the signature with gpg in a private keyring that holds only the release key, sets the old
// executable aside as ".bak", renames the new one into place and starts it once with -help;
// when it does not start, the backup is renamed back. The executable path therefore always
// names a whole, verified executable. Every verified outcome is appended to the update audit
// log. An exclusive lock file beside the executable keeps two runs from updating at once.
//
// Everything this reads from a mirror is outside input: downloads are capped in size and time,
// version texts must look like versions before they are printed or compared, and only https://
// sources are accepted unless the build allows plain HTTP.
//
// Failures never end the process: `doSelfUpdate` prints what went wrong and returns false.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/http.h"
#include "base/process.h"

namespace vela {

struct RunContext;

inline constexpr const char* kPlatformExecutable = "pg_vela_linux_amd64";

using HttpTransport = std::function<Result<HttpResponse>(const HttpRequest&)>;

struct Mirror {
  std::string code;     // region code
  std::string baseURL;  // ends in "/pg_vela/latest", no trailing slash
};

struct UpdateLimits {
  std::chrono::milliseconds mirrorProbe{5000};
  std::chrono::milliseconds versionFile{10000};
  std::chrono::milliseconds download{60000};
  std::chrono::milliseconds gpg{60000};
  std::chrono::milliseconds validate{30000};
  // Far above a real release; a mirror that sends more is cut off.
  size_t maxDownloadBytes = size_t{64} << 20;
};

// What the update needs from outside the process.
struct UpdatePlatform {
  ProcessRunner& runner;
  std::string exePath{};        // the running executable; empty when it cannot be determined
  std::vector<Mirror> mirrors{};  // the regional mirrors in the order br, au, ca, eu
  std::string releaseKey{};  // armored public key block
  std::string releaseKeyFingerprint{};
  std::string caBundle{};          // HTTPS trust; empty: the system store
  bool plainHTTPAllowed = false;   // the build accepts http:// sources
  HttpTransport http = httpRequest;
  std::function<std::chrono::system_clock::time_point()> clock = std::chrono::system_clock::now;
  UpdateLimits limits{};
};

// The settings-file values of the daily check, read and written by the caller's functions.
struct UpdateSettings {
  std::function<bool()> autoUpdate;
  std::function<std::chrono::system_clock::time_point()> lastCheck;  // epoch: never
  std::function<void(std::chrono::system_clock::time_point)> recordCheck;
  std::function<std::string()> downloadStrategy;  // "fastest" or "region"
};

// A version text as mirrors and releases write it: digits and dots, at most 32 characters,
// beginning with a digit.
bool plausibleVersion(std::string_view text);

// Whether a source URL may be used: https://, or http:// when the build allows plain HTTP; no
// white space or control characters.
Status checkSourceURL(std::string_view url, bool plainHTTPAllowed);

class Updater {
 public:
  Updater(UpdatePlatform platform, UpdateSettings settings, RunContext& ctx);
  // Waits for mirror probes still in flight (each is bounded by its time limit).
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Once a day at most: asks the mirror for its version and updates when it differs.
  void checkVersionAndUpdate();

  // The download base, resolved on first use and then kept; an error when -source is refused.
  Result<std::string> resolveDownloadBase();
  // The executables to try: -source as given, or the base's platform executable.
  std::vector<std::string> updateSources();
  // Whether the base answers its version file with status 200.
  bool mirrorReachable(const std::string& baseURL);
  // The first regional mirror to answer its version file with 200, or the first mirror when
  // none does. The remaining probes run on after the answer.
  std::string fastestMirror();

  // Runs the self-update; every printed line starts with `tag`. True when the agent is up to
  // date or was updated.
  bool doSelfUpdate(std::string_view tag);

  // Downloads `url` into `destination` (created or truncated, mode 0666 before the umask) when
  // the answer is 200 and arrived whole; "HTTP <code>" for another status.
  Status downloadFile(const std::string& url, const std::string& destination);

 private:
  // GET through the transport, with the build's CA bundle and a cap on the answer's size.
  Result<HttpResponse> fetch(const std::string& url, std::chrono::milliseconds timeout,
                             size_t maxBytes);
  // The remote version of the base's version file, or empty when unknown or implausible.
  std::string remoteVersion(const std::string& url);

  UpdatePlatform platform_;
  UpdateSettings settings_;
  RunContext& ctx_;
  bool baseResolved_ = false;
  Result<std::string> base_{std::string()};
  std::vector<std::thread> probes_;
};

}  // namespace vela
