/*
 * Reads and edits the agent's settings and identity files as plain text, with a pattern per row
 * instead of a TOML parser, so comments and unknown rows survive an edit. Readers fall back to a
 * default when the file or the row is unusable. Edits hand editFileLocked a function from the old
 * text to the new, while a whole settings file is checked, rendered and then swapped in under the
 * lock. `row` builds the patterns and `tomlRow` the rendered rows, so a change to the layout has
 * to suit both.
 */
#include "enroll/settings_file.h"

#include <limits.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "common/console.h"
#include "base/names.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/state_file.h"

namespace vela {

namespace {

// Columns of a rendered row: the key is padded to 17 characters and, when a comment follows, the
// value to 34, so that the comments line up.
constexpr size_t kKeyWidth = 17;
constexpr size_t kValueWidth = 34;
// Read and write for the owner only, since the settings file holds the ingest keys.
constexpr mode_t kFileMode = 0600;

// A quoted value, captured; `kAnyQuoted` also takes an empty one.
constexpr std::string_view kQuoted = "\"([^\"\n]+)\"";
constexpr std::string_view kAnyQuoted = "\"([^\"\n]*)\"";
constexpr std::string_view kDigits = "(\\d+)";

// "key = value" as a pattern. The blanks around "=" never include a line feed, and neither does
// a quoted value: a row whose closing quote is missing must not reach into the next row, where
// an edit would destroy that row and a reader would take its key for the value.
std::string row(std::string_view key, std::string_view value) {
  return std::string(key) + "[\\t\\f\\r ]*=[\\t\\f\\r ]*" + std::string(value);
}

// The files are byte strings and the patterns are plain ASCII: matching byte by byte keeps a
// value in another encoding (a Latin-1 host name, say) from hiding its key.
const RE2::Options& bytewise() {
  static const RE2::Options options = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }();
  return options;
}

// Turns a read failure of any kind into "no text", so the readers below treat a missing and an
// unreadable file alike.
std::optional<std::string> readText(const std::string& path) {
  auto text = readStateFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// First capture of `re` anywhere in `text`, if it matches.
std::optional<std::string> firstCapture(const std::string& text, const RE2& re) {
  // `re` must have a capture group, or the match fails. With several matches in the text, the
  // leftmost one counts.
  std::string value;
  if (!RE2::PartialMatch(text, re, &value)) return std::nullopt;
  return value;
}

std::string quotedValue(std::string_view value) {
  return "\"" + std::string(value) + "\"";
}

}  // namespace

std::string getIngestkeyPath(std::string_view executableDir) {
  // Without a directory the bare name is returned, which the system resolves against the working
  // directory.
  if (executableDir.empty()) return kSettingsFileName;
  std::string path(executableDir);
  if (path.back() != '/') path += '/';
  return path + kSettingsFileName;
}

std::string idFilePathFor(std::string_view settingsPath) {
  // Beside the settings file; a bare name stays a bare name.
  if (settingsPath.find('/') == std::string_view::npos) return kIDFileName;
  // When the only slash is the leading one, the directory is the root and already ends in a slash,
  // so none is added.
  return directoryOf(settingsPath) + (settingsPath.rfind('/') == 0 ? "" : "/") + kIDFileName;
}

// Only a file that is certainly absent counts as missing. Another stat error, such as a denied
// permission, returns false, so a file that merely cannot be examined is not taken for a host
// without settings.
bool settingsFileMissing(const std::string& settingsPath) {
  struct stat st;
  if (::stat(settingsPath.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// `value` is written as given, so text must come with its quotes already on (see quotedValue),
// while numbers go in bare.
std::string tomlRow(std::string_view key, std::string_view value, std::string_view comment) {
  std::string row = padRight(key, kKeyWidth) + " = ";
  if (comment.empty()) return row + std::string(value) + "\n";
  return row + padRight(value, kValueWidth) + "     # " + std::string(comment) + "\n";
}

// Takes everything from the first quote to the last, including quotes in between. `x = ""` gives
// an empty text, which differs from the missing result for a line with fewer than two quotes.
std::optional<std::string> betweenQuotes(std::string_view line) {
  size_t first = line.find('"');
  size_t last = line.rfind('"');
  if (first == std::string_view::npos || last <= first) return std::nullopt;
  return std::string(line.substr(first + 1, last - first - 1));
}

Status checkFileValue(std::string_view what, std::string_view value) {
  // Read as unsigned char because bytes from 0x80 up would be negative in a signed char and count
  // as below 0x20; host names in UTF-8 or Latin-1 would then be refused.
  for (unsigned char c : value) {
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) {
      // The value itself stays out of the message: it may be a key.
      return fail(std::string(what) +
                  " refused: it holds a double quote, a backslash or a control character");
    }
  }
  return {};
}

Result<std::string> renderSettingsFile(const SettingsRecord& r, std::string_view supportURL) {
  const std::pair<const char*, const std::string*> values[] = {
      {"host name", &r.hostname},           {"server identifier", &r.serverID},
      {"machine identifier", &r.machineID}, {"region code", &r.region},
      {"main ingest key", &r.ingestKeyMain}, {"backup ingest key", &r.ingestKeyBack},
  };
  // The values are placed between quotes without escaping, so a quote or a line feed inside one
  // would end its row early. All are checked before any text is built; empty ones pass.
  for (const auto& [what, value] : values) {
    if (auto ok = checkFileValue(what, *value); !ok) return fail(ok.error());
  }

  const std::string rule = "# " + std::string(58, '=') + "\n";
  std::string text = rule;
  text += "# Dudido.Zizu Collector Configuration\n";
  text += "# This file is automatically managed by the Dudido.Zizu agent.\n";
  text += "# Manual changes may be overwritten by system updates.\n";
  text += "# For support: " + std::string(supportURL) + "\n";
  text += rule;
  text += "\n[server]\n";
  text += tomlRow("hostname", quotedValue(r.hostname), "Auto-detected from system (read-only)");
  text += tomlRow("server_id_ext", quotedValue(r.serverID),
                  "Unique server ID (assigned by Dudido.Zizu)");
  text += tomlRow("machine_id", quotedValue(r.machineID), "System unique identifier (read-only)");
  text += tomlRow("region", quotedValue(r.region), "Configured region");
  text += tomlRow("timeout", "55", "Max execution time, in seconds");
  text += "\n[auth]\n";
  text += tomlRow("ingestkey_main", quotedValue(r.ingestKeyMain),
                  "Available in your dashboard or ask support");
  text += tomlRow("ingestkey_back", quotedValue(r.ingestKeyBack), "Auto-managed backup ingestkey");
  // The rows from here on, like `timeout`, start from fixed values; nothing is carried over from
  // an earlier file. Rows for `last_update_check` and `jitter` are not rendered and are added by
  // sanitizeTOML.
  text += tomlRow("channel", "1", "Auto-managed: best channel for this server");
  text += tomlRow("delta", "\"S\"", "");
  text += tomlRow("auto_update", "\"yes\"", "Auto-update agent: yes | no");
  text += tomlRow("download_strategy", "\"region\"",
                  "Update mirror: region (your region) | fastest (closest)");
  return text;
}

Status writeSettingsFile(const std::string& settingsPath, const SettingsRecord& record,
                         std::string_view supportURL) {
  // A refused value returns here, before the existing file is touched.
  auto text = renderSettingsFile(record, supportURL);
  if (!text) return fail(text.error());
  // Under the lock, so an edit that read the older file cannot write it back over the new one.
  return replaceFileLocked(settingsPath, *text, kFileMode);
}

std::string readRegionFromTOML(const std::string& settingsPath) {
  // kQuoted needs at least one character, so `region = ""` does not match and gives the same empty
  // result as a missing row.
  static const RE2 re(row("region", kQuoted), bytewise());
  auto text = readText(settingsPath);
  if (!text) return "";
  return firstCapture(*text, re).value_or("");
}

// An empty result means no key is stored, which is also what a row emptied by
// clearIngestKeysInTOML gives. registerAgent then sends no credential.
std::string readMainKeyFromTOML(const std::string& settingsPath) {
  static const RE2 re(row("ingestkey_main", kQuoted), bytewise());
  auto text = readText(settingsPath);
  if (!text) return "";
  return firstCapture(*text, re).value_or("");
}

int64_t readChannelFromTOML(const std::string& settingsPath) {
  static const RE2 re(row("channel", kDigits), bytewise());
  auto text = readText(settingsPath);
  if (!text) return 1;
  auto digits = firstCapture(*text, re);
  if (!digits) return 1;
  int64_t channel = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), channel);
  // Channels count from 1. "3" gives 3, while "0" and a number too large for 64 bits give 1. A
  // minus sign does not fit the pattern, so "-2" ends in the default above.
  if (ec != std::errc() || end != digits->data() + digits->size() || channel < 1) return 1;
  return channel;
}

std::chrono::system_clock::time_point readLastUpdateCheckFromTOML(
    const std::string& settingsPath) {
  static const RE2 re(row("last_update_check", kDigits), bytewise());
  // The clock's epoch stands for "never". The row `last_update_check = 0` that sanitizeTOML adds
  // reads back as the same value.
  const std::chrono::system_clock::time_point never{};
  auto text = readText(settingsPath);
  if (!text) return never;
  auto digits = firstCapture(*text, re);
  if (!digits) return never;
  // The clock counts nanoseconds in 64 bits: seconds past about the year 2262 would wrap into
  // the past, so they count as unusable, like digits that fit no integer at all.
  constexpr int64_t kLatest = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::duration::max())
                                  .count();
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), seconds);
  if (ec != std::errc() || end != digits->data() + digits->size() || seconds > kLatest) {
    return never;
  }
  return std::chrono::system_clock::time_point{std::chrono::seconds(seconds)};
}

// A missing file or row means yes, but a row with a value has to say so: " Yes " turns updates on,
// while "true" or "on" turns them off.
bool readAutoUpdateFromTOML(const std::string& settingsPath) {
  static const RE2 re(row("auto_update", kQuoted), bytewise());
  auto text = readText(settingsPath);
  if (!text) return true;
  auto value = firstCapture(*text, re);
  if (!value) return true;
  return toLower(trimSpace(*value)) == "yes";
}

std::string readDownloadStrategyFromTOML(const std::string& settingsPath) {
  static const RE2 re(row("download_strategy", kQuoted), bytewise());
  auto text = readText(settingsPath);
  if (!text) return "region";
  auto value = firstCapture(*text, re);
  // Only "fastest", in any letter case, selects the other strategy; a misspelled value falls back
  // to "region".
  if (value && toLower(trimSpace(*value)) == "fastest") return "fastest";
  return "region";
}

Status updateChannelInTOML(const std::string& settingsPath, int64_t channel) {
  // The pattern ends with the digits, so a comment behind them stays on its row. Without a
  // matching row the replacement does nothing and the text comes back as it was; no row is added.
  static const RE2 re(row("channel", "\\d+"), bytewise());
  const std::string replacement = padRight("channel", kKeyWidth) + " = " + std::to_string(channel);
  return editFileLocked(
      settingsPath,
      [&](const std::string& text) -> std::optional<std::string> {
        std::string edited = text;
        RE2::GlobalReplace(&edited, re, replacement);
        return edited;
      },
      kFileMode, false);
}

Status updateLastUpdateCheckInTOML(const std::string& settingsPath,
                                   std::chrono::system_clock::time_point now) {
  static const RE2 existing(row("last_update_check", "\\d+"), bytewise());
  // The outer parentheses make the whole `jitter` row group 1, which the replacement puts back
  // before the new line: "jitter = 5" becomes "jitter = 5", a line feed and "last_update_check =
  // 1000" for a time of 1000 seconds.
  static const RE2 anchor("(" + row("jitter", "\\d+") + ")", bytewise());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string checkRow = "last_update_check = " + std::to_string(seconds);
  return editFileLocked(
      settingsPath,
      [&](const std::string& text) -> std::optional<std::string> {
        std::string edited = text;
        if (RE2::PartialMatch(edited, existing)) {
          RE2::GlobalReplace(&edited, existing, checkRow);
        } else if (RE2::PartialMatch(edited, anchor)) {
          // Without a row of its own the time goes on the line after `jitter`.
          RE2::GlobalReplace(&edited, anchor, "\\1\n" + checkRow);
        } else {
          // With neither row present there is no place to put the time, so no new text is offered.
          // sanitizeTOML adds both rows.
          return std::nullopt;
        }
        return edited;
      },
      kFileMode, false);
}

// Adds the missing ones of three rows at the end of the file and leaves existing values alone, so
// a second run adds nothing. A file fresh from renderSettingsFile already has `auto_update` and
// gets the other two, which fall under [auth], its last table.
Status sanitizeTOML(const std::string& settingsPath) {
  static const RE2 jitter(row("jitter", ""), bytewise());
  return editFileLocked(
      settingsPath,
      [&](const std::string& text) -> std::optional<std::string> {
        std::string edited = text;
        // A hand-edited file may lack its final line feed; appending right behind it would glue
        // the new row onto the last existing one.
        auto startLine = [&] {
          if (!edited.empty() && edited.back() != '\n') edited += '\n';
        };
        // The name is searched as plain text, so a mention anywhere, even in a comment, counts as
        // present.
        if (edited.find("auto_update") == std::string::npos) {
          // The leading line feed does the work of startLine here: it ends an unfinished last row,
          // or leaves an empty line when the last row was complete.
          edited += "\nauto_update = \"yes\"" + std::string(29, ' ') +
                    "# Auto-update agent: yes | no\n";
        }
        if (edited.find("last_update_check") == std::string::npos) {
          startLine();
          edited += "last_update_check = 0\n";
        }
        // Unlike the two checks above, this one asks for the name followed by "=", so a mere
        // mention of the word does not count. The value does not matter.
        if (!RE2::PartialMatch(edited, jitter)) {
          startLine();
          edited += "jitter     = 0\n";
        }
        return edited;
      },
      kFileMode, false);
}

Status clearIngestKeysInTOML(const std::string& settingsPath) {
  // Built on kAnyQuoted so that rows already empty match too. The match ends at the closing quote,
  // which keeps a comment behind it.
  static const RE2 mainKey(row("ingestkey_main", kAnyQuoted), bytewise());
  static const RE2 backKey(row("ingestkey_back", kAnyQuoted), bytewise());
  return editFileLocked(
      settingsPath,
      [&](const std::string& text) -> std::optional<std::string> {
        std::string edited = text;
        RE2::GlobalReplace(&edited, mainKey, "ingestkey_main = \"\"");
        RE2::GlobalReplace(&edited, backKey, "ingestkey_back = \"\"");
        return edited;
      },
      kFileMode, true);
}

void syncTomlHostname(const std::string& settingsPath, std::string_view hostname) {
  // Tied to the start of a line, so a longer key that ends in "hostname" or a commented-out row is
  // not taken for this one. An empty old value matches and can be filled in.
  static const RE2 current("(?m)^" + row("hostname", kAnyQuoted), bytewise());
  // Here ")" stands where `row` expects a value: group 1 thus holds the key, the "=" and the
  // blanks, and the quoted old name lies outside it. Putting group 1 back keeps the row's own
  // spacing.
  static const RE2 hostRow("(?m)(^" + row("hostname", ")") + std::string(kAnyQuoted),
                           bytewise());
  // An unknown host name must not overwrite the one on file.
  if (hostname.empty()) return;
  // Set by the last look at the file, the one made under the lock when there was a change.
  std::optional<std::string> renamedFrom;
  std::optional<Error> refused;
  auto edit = [&](const std::string& text) -> std::optional<std::string> {
    // The edit may run more than once, so each run discards what the previous one noted. Otherwise
    // a rename that the last look no longer finds necessary would still be logged.
    renamedFrom.reset();
    refused.reset();
    auto old = firstCapture(text, current);
    if (!old || *old == hostname) return std::nullopt;
    // Needed for the replacement below as well as for the file: a backslash in the name would be
    // read there as a group reference.
    if (auto ok = checkFileValue("host name", hostname); !ok) {
      refused = ok.error();
      return std::nullopt;
    }
    renamedFrom = *old;
    std::string edited = text;
    RE2::GlobalReplace(&edited, hostRow, "\\1\"" + std::string(hostname) + "\"");
    return edited;
  };
  Status written = editFileLocked(settingsPath, edit, kFileMode, false);
  // A failed write takes the place of any earlier refusal and also keeps the rename from being
  // logged as done. The caller is not told; the log is the only report.
  if (!written) refused = written.error();
  if (refused) {
    logError("Config", "sync hostname falhou: " + refused->message());
    return;
  }
  if (renamedFrom) {
    logInfo("Config",
            "hostname sync: '" + *renamedFrom + "' (toml) → '" + std::string(hostname) + "' (SO)");
  }
}

void syncTomlHostname(const std::string& settingsPath) {
  syncTomlHostname(settingsPath, systemHostName());
}

IDFile readIDFile(const std::string& idPath) {
  // Tries the current layout with quoted rows first, then the older one. An empty `serverID` is
  // the sign for "no identity"; `region` stays empty for the older layout, which holds none.
  static const RE2 serverID(row("server_id_ext", kQuoted), bytewise());
  static const RE2 region(row("region", kQuoted), bytewise());
  static const RE2 emptyServerID("^" + row("server_id_ext", ""), bytewise());
  IDFile id;
  auto text = readText(idPath);
  if (!text) return id;
  if (auto value = firstCapture(*text, serverID)) {
    id.serverID = *value;
    id.region = firstCapture(*text, region).value_or("");
    return id;
  }
  // The older layout: the identifier alone on the first line, maybe followed by a comment.
  std::string_view line = *text;
  // Without a line feed, find gives npos and the whole text is the line. "srvB12 # note" ends as
  // "srvB12".
  line = line.substr(0, line.find('\n'));
  line = trimSpace(line);
  line = trimSpace(line.substr(0, line.find('#')));
  // A current-layout file whose identifier is empty is not an identifier of the old layout.
  if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), emptyServerID)) return id;
  id.serverID = std::string(line);
  return id;
}

Status writeIDFile(const std::string& idPath, std::string_view serverID, std::string_view region,
                   int64_t createdAt) {
  // readIDFile takes a value up to the next quote or line feed, so a value holding one would be
  // read back shortened or not at all. Both are checked before the old file is replaced.
  if (auto ok = checkFileValue("server identifier", serverID); !ok) return ok;
  if (auto ok = checkFileValue("region code", region); !ok) return ok;
  std::string text = "server_id_ext = " + quotedValue(serverID) + "\n";
  text += "created_at    = " + std::to_string(createdAt) + "\n";
  text += "region        = " + quotedValue(region) + "\n";
  return replaceFileAtomic(idPath, text, kFileMode);
}

int removeStaleSettingsTemporaries(const std::string& settingsPath, std::chrono::seconds minAge) {
  // The identity file is included because it is replaced through a file operation of its own.
  return removeStaleTemporaries({settingsPath, idFilePathFor(settingsPath)}, minAge);
}

}  // namespace vela
