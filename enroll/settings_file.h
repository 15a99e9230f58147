// The settings file `pg_vela.toml` and the identity file `pg_vela.id`, beside the executable.
//
// The settings file looks like TOML but is never parsed as such: each reader picks its own key
// out of the whole text with one regular expression, and after its creation every change is a
// targeted regular-expression edit of one key, so comments, alignment and keys the agent does
// not know survive. Every write replaces the file atomically (base/state_file.h): a new file gets
// mode 0600, an existing one keeps its owner and mode. Runs of different bands may edit the
// file at the same moment; each read-modify-write, and the registration's whole write, holds
// the lock file "pg_vela.toml.lock" beside it, so no run writes back a text that another run
// has changed in the meantime. No pattern reaches across a line end: a row with a missing
// closing quote is left alone rather than merged with the next row.
//
// Failure cases: readers treat an unreadable file as absent and return their default; editors
// of an unreadable file do nothing. Values from outside (host names, server identifiers, keys,
// region codes) holding a double quote, a backslash or a control character are refused before
// anything is written, since they would break the quoted layout or smuggle in another key.
// All functions take the settings file's path, so tests work in a scratch directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vela {

inline constexpr const char* kSettingsFileName = "pg_vela.toml";
inline constexpr const char* kIDFileName = "pg_vela.id";

// The settings file in `executableDir`; the bare relative name when the directory is unknown.
std::string getIngestkeyPath(std::string_view executableDir);
// The identity file beside a settings file.
std::string idFilePathFor(std::string_view settingsPath);
// True only when the file system says the settings file is not there (an unreadable file is
// not missing).
bool settingsFileMissing(const std::string& settingsPath);

// One "key = value   # comment" row, line feed included; no comment gives "key = value".
std::string tomlRow(std::string_view key, std::string_view value, std::string_view comment);

// The text between the first and the last double quote of a line, when it holds two; the
// line-wise readers of the settings check and of -info take values this way.
std::optional<std::string> betweenQuotes(std::string_view line);

// Refuses a value that cannot be written between double quotes of either file. The error names
// `what`, never the value, which may be a key.
Status checkFileValue(std::string_view what, std::string_view value);

// What the registration writes into a new settings file.
struct SettingsRecord {
  std::string hostname;
  std::string serverID;
  std::string machineID;
  std::string region;
  std::string ingestKeyMain;
  std::string ingestKeyBack;
};

// The whole settings file as the registration writes it (header and rows up to
// `download_strategy`), or the error naming the first unusable value.
Result<std::string> renderSettingsFile(const SettingsRecord& record, std::string_view supportURL);
// Renders and replaces the settings file.
Status writeSettingsFile(const std::string& settingsPath, const SettingsRecord& record,
                         std::string_view supportURL);

// Readers: the first match in the whole file counts.
std::string readRegionFromTOML(const std::string& settingsPath);  // empty: none
int64_t readChannelFromTOML(const std::string& settingsPath);     // at least 1
std::string readMainKeyFromTOML(const std::string& settingsPath); // empty: none stored
// The instant of the last update check; the Unix epoch stands for "never".
std::chrono::system_clock::time_point readLastUpdateCheckFromTOML(const std::string& settingsPath);
bool readAutoUpdateFromTOML(const std::string& settingsPath);
std::string readDownloadStrategyFromTOML(const std::string& settingsPath);  // "fastest" | "region"

// Editors. They write only when the text changes, and report a failed write as an error that
// callers are free to ignore.
Status updateChannelInTOML(const std::string& settingsPath, int64_t channel);
Status updateLastUpdateCheckInTOML(const std::string& settingsPath,
                                   std::chrono::system_clock::time_point now =
                                       std::chrono::system_clock::now());
// Appends the rows a settings file may lack: auto_update, last_update_check, jitter.
Status sanitizeTOML(const std::string& settingsPath);
// Empties both ingest keys; the re-registration then registers anew.
Status clearIngestKeysInTOML(const std::string& settingsPath);

// Rewrites the `hostname` value when the host was renamed, and logs what it did under the tag
// "Config". An empty host name, a missing row or an unchanged name writes nothing.
void syncTomlHostname(const std::string& settingsPath, std::string_view hostname);
// The same with the name the operating system reports.
void syncTomlHostname(const std::string& settingsPath);

struct IDFile {
  std::string serverID;  // empty: none
  std::string region;    // empty: none recorded (always so for the older one-line layout)
};

IDFile readIDFile(const std::string& idPath);
Status writeIDFile(const std::string& idPath, std::string_view serverID, std::string_view region,
                   int64_t createdAt);

// Removes what interrupted writes of the settings and identity files beside `settingsPath` left
// behind (temporary copies that may hold the keys), when at least `minAge` old. The start of a
// run calls it; the revocation cleanup calls it with no minimum age.
int removeStaleSettingsTemporaries(const std::string& settingsPath,
                                   std::chrono::seconds minAge = std::chrono::seconds(60));

}  // namespace vela
