/*
 * Turns orders of the central API into local effects and into a Flow value that tells the caller
 * whether the run goes on. A pause lives in a small key=value file: writePauseFile creates it,
 * checkPauseActive reads it back and removes it once it no longer applies, and performCleanup
 * deletes it with the rest of the state. All three take its path from LocalState, so they agree on
 * one file. The profile upload is separate: collectPgProfile gathers what the database answers,
 * and sendPgProfile posts it.
 */
#include "central/commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.h"
#include "base/state_file.h"
#include "base/text.h"
#include "central/health.h"
#include "central/spool.h"
#include "common/console.h"

namespace vela {

namespace {

void printLine(std::string_view text) { out(std::string(text) + "\n"); }

// The character takes three bytes in UTF-8, so the line is built by appending strings rather than
// with a repeated char.
std::string rule() {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "═";
  return line;
}

}  // namespace

// An empty directory gives a bare file name, which resolves against the working directory.
std::string LocalState::pausePath() const {
  return (dir.empty() ? std::string() : dir + "/") + kPauseFileName;
}

Flow processCommand(RunContext& ctx, std::string_view word, const CommandHooks& hooks) {
  const std::string& lang = ctx.displayLanguage;
  if (word == "rotate") {
    printLine(i18n("cmd_rotating_back", lang));
    // The slot moves only when a back key exists; otherwise the run keeps the key it was using.
    if (!ctx.ingestKeyBack.empty()) {
      ctx.activeKeySlot = 2;
      printLine(i18n("cmd_rotate_ok", lang));
    } else {
      printLine(i18n("cmd_no_back", lang));
    }
  } else if (word == "update") {
    if (hooks.selfUpdate) hooks.selfUpdate();
  } else if (word == "profile") {
    // Only a message is printed here; the upload is done by sendPgProfile, which this function
    // does not call.
    printLine(i18n("cmd_pgprofile", lang));
  } else if (word == "suspend") {
    out("\n" + rule() + "\n" + i18n("suspend_title", lang) + "\n" + rule() + "\n\n" +
        i18n("suspend_msg", lang) + "\n" + rule() + "\n\n");
    // No pause file is written in this branch, so by itself it ends only the current run.
    return Flow::EndRun;
  } else if (word == "reregister") {
    // Without a hook the order is skipped and the run continues; only a hook that ran and failed
    // gives Fail.
    if (hooks.reregister && !hooks.reregister()) return Flow::Fail;
  } else if (word == "full") {
    printLine(i18n("cmd_full_collection", lang));
  } else if (word == "reconfig") {
    printLine(i18n("cmd_config_reload", lang));
  } else {
    // The catalogue text is a format with one "%s"; the word is inserted, never used as one.
    printLine(replaceFirst(i18n("cmd_unknown", lang), "%s", printable(word, 128)));
  }
  return Flow::Continue;
}

// Refused values, including ones over the 256-byte default of safeServiceValue, return an error
// before anything is written, so an existing pause file stays as it was.
Status writePauseFile(const LocalState& state, std::string_view serverID, int64_t seconds,
                      std::string_view reason, int64_t nowUnix) {
  std::string id(serverID);
  if (id.empty() && state.identityServerID) id = state.identityServerID();
  // One value per line: a line feed in either would forge another line of the file.
  if (!safeServiceValue(id) || !safeServiceValue(reason)) {
    return fail("pause file: refusing a server identifier or reason with control characters");
  }
  // The resume time is absolute: with nowUnix 1000 and 600 seconds the line reads resume_at=1600.
  // The keys must match the prefixes checkPauseActive looks for.
  std::string content = "resume_at=" + std::to_string(nowUnix + seconds) + "\n" +
                        "server_id_ext=" + id + "\n" + "reason=" + std::string(reason) + "\n";
  return replaceFileAtomic(state.pausePath(), content, 0644, ModeRule::Always);
}

PauseCheck checkPauseActive(const LocalState& state, int64_t nowUnix) {
  PauseCheck check;
  const std::string path = state.pausePath();
  auto content = readWholeFile(path);
  // A file that is missing or cannot be read counts as no pause, and nothing is deleted.
  if (!content) return check;
  int64_t resumeAt = 0;
  std::string fileID;
  std::string reason;
  // Unknown lines are ignored, and when a key occurs twice the last one wins.
  for (const auto& raw : split(*content, '\n')) {
    std::string_view line = trimSpace(raw);
    if (line.size() >= 10 && startsWith(line, "resume_at=")) {
      std::string digits(line.substr(10));
      char* end = nullptr;
      // strtoll sets errno only on failure, so an older error must be cleared first to tell
      // overflow from a valid number.
      errno = 0;
      long long value = std::strtoll(digits.c_str(), &end, 10);
      // The whole rest of the line must be a number: "1600" is taken, while "1600x", an empty
      // value or an overflow becomes 0, which counts as expired and gets the file removed below.
      resumeAt = (errno == 0 && end != digits.c_str() && *end == '\0') ? value : 0;
    } else if (line.size() >= 14 && startsWith(line, "server_id_ext=")) {
      fileID = std::string(line.substr(14));
    } else if (line.size() >= 7 && startsWith(line, "reason=")) {
      reason = std::string(line.substr(7));
    }
  }
  std::string identityID = state.identityServerID ? state.identityServerID() : std::string();
  // The identifiers are compared only when both are known; if either is empty the pause is judged
  // by its time alone.
  if (!fileID.empty() && !identityID.empty() && fileID != identityID) {
    ::unlink(path.c_str());  // the pause of an earlier registration of this host
    return check;
  }
  // The resume second itself is no longer paused: with resume_at=1600 a run at 1599 is silenced
  // and one at 1600 goes on.
  if (nowUnix < resumeAt) {
    check.active = true;
    check.resumeAt = resumeAt;
    check.reason = printable(reason, 256);
    return check;
  }
  ::unlink(path.c_str());
  return check;
}

// Each step goes on after a failure of the one before, so one stubborn file does not keep the
// others on disk.
void performCleanup(const LocalState& state, std::string_view reason) {
  logInfo("CLEANUP", "Server revoked (" + std::string(reason) +
                         "). Removing config + id + tls cache. Reinstall via install.sh.");
  for (const std::string& path : {state.settingsPath, state.idPath, state.pausePath()}) {
    // Under the file's lock: an edit that read the file before this point writes it back only
    // while holding the same lock, and then finds it gone.
    // When the lock cannot be had the file goes all the same: revoked keys must not stay.
    if (auto removed = removeFileLocked(path);
        !removed && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
      logError("CLEANUP", "failed to remove " + path + ": " + std::strerror(errno));
      continue;
    }
    // The lock file goes only after the file it guards; when that file could not be removed, the
    // continue above leaves its lock in place.
    const std::string lock = lockPathFor(path);
    if (::unlink(lock.c_str()) != 0 && errno != ENOENT) {
      logError("CLEANUP", "failed to remove " + lock + ": " + std::strerror(errno));
    }
  }
  std::error_code ec;
  // The error_code overload keeps an unreadable directory from throwing; the ticket files are then
  // skipped and the spool is still removed.
  std::filesystem::directory_iterator it(state.dir.empty() ? "." : state.dir, ec);
  if (!ec) {
    for (const auto& entry : it) {
      if (startsWith(entry.path().filename().string(), "pg_vela.tls.")) {
        std::filesystem::remove(entry.path(), ec);
      }
    }
  }
  // Payloads kept for a later delivery belong to the revoked registration.
  const std::string spool = spoolDirIn(state.dir);
  // remove_all clears the error code on success and does not treat a missing spool as an error, so
  // only real failures are logged.
  if (std::filesystem::remove_all(spool, ec); ec) {
    logError("CLEANUP", "failed to remove " + spool + ": " + ec.message());
  }
  // Temporary files of interrupted rewrites would otherwise keep old keys on disk.
  if (state.removeStaleTemporaries) state.removeStaleTemporaries();
  logInfo("CLEANUP", "Cleanup done.");
}

nlohmann::json collectPgProfile(bool pgAvailable, const ProfileSource& source) {
  nlohmann::json profile = nlohmann::json::object();
  if (!pgAvailable || !source.query) return profile;

  // A missing statement, a failed query and a result of blank lines all come back as an empty
  // list, so one bad query costs only its own member. Kept lines are not trimmed.
  auto lines = [&](std::string_view label, std::string_view sql) -> std::vector<std::string> {
    if (sql.empty()) return {};
    auto result = source.query(label, sql);
    if (!result) return {};
    std::vector<std::string> kept;
    for (const auto& line : *result) {
      if (!trimSpace(line).empty()) kept.push_back(line);
    }
    return kept;
  };
  auto first = [&](const char* member, std::string_view label, std::string_view sql) {
    auto got = lines(label, sql);
    if (!got.empty()) profile[member] = got.front();
  };
  auto all = [&](const char* member, std::string_view label, std::string_view sql) {
    auto got = lines(label, sql);
    if (!got.empty()) profile[member] = got;
  };
  // Without a catalogue callback the statement is empty, and the lines helper then returns nothing
  // without querying.
  auto catalogue = [&](std::string_view operation) {
    return source.catalogueStatement ? source.catalogueStatement(operation) : std::string();
  };

  first("server_version", "pg_profile_version", "SHOW server_version");
  first("port", "pg_profile_port", "SHOW port");
  first("data_directory", "pg_profile_datadir", "SHOW data_directory");
  all("extensions", "pg_profile_extensions", "SELECT extname FROM pg_extension ORDER BY extname");

  static const char* const kMainSettings[] = {
      "shared_buffers", "work_mem",        "max_connections",  "effective_cache_size",
      "maintenance_work_mem", "wal_level", "archive_mode",     "max_wal_senders",
      "listen_addresses", "password_encryption", "ssl"};
  static const char* const kLateSettings[] = {"data_checksums", "log_destination",
                                              "autovacuum_max_workers"};
  nlohmann::json settings = nlohmann::json::object();
  // The name is pasted into the SHOW statement unquoted, so it must come from the constant lists
  // above.
  auto setting = [&](const char* name) {
    auto got = lines(std::string("pg_profile_") + name, std::string("SHOW ") + name);
    if (!got.empty()) settings[name] = got.front();
  };
  for (const char* name : kMainSettings) setting(name);
  // Taken before the late settings are read: if no main setting answered, the settings member is
  // left out even when a late one did.
  bool anyMain = !settings.empty();

  first("replication_role", "pg_profile_repl",
        "SELECT CASE WHEN pg_is_in_recovery() THEN 'standby' ELSE 'primary' END");
  // A count of "0" is dropped, so replica_count appears only when replicas are connected.
  if (auto got = lines("pg_profile_replicas", "SELECT count(*) FROM pg_stat_replication");
      !got.empty() && got.front() != "0") {
    profile["replica_count"] = got.front();
  }
  first("total_db_size", "pg_profile_dbsize",
        "SELECT pg_size_pretty(sum(pg_database_size(datname))) FROM pg_database WHERE NOT "
        "datistemplate");
  first("db_count", "pg_profile_dbcount",
        "SELECT count(*) FROM pg_database WHERE NOT datistemplate");
  // Each line joins type, method and number of rules, as in "host:scram-sha-256:3". Lines
  // PostgreSQL could not parse have a null type and are filtered out.
  all("hba_summary", "pg_profile_hba",
      "SELECT type || ':' || auth_method || ':' || count(*) FROM pg_hba_file_rules WHERE type IS "
      "NOT NULL GROUP BY type, auth_method ORDER BY count(*) DESC");
  // The member depends on the extension being installed in the connected database, since
  // pg_extension is kept per database; when it is not, the member is absent rather than false.
  if (!lines("pg_profile_patroni",
             "SELECT 1 FROM pg_extension WHERE extname = 'pg_stat_statements'")
           .empty()) {
    profile["pg_stat_statements"] = true;
  }
  // PostgreSQL shows "(disabled)" when archive_mode is off; an empty command is already dropped as
  // a blank line.
  if (auto got = lines("pg_profile_archive", "SHOW archive_command");
      !got.empty() && got.front() != "(disabled)") {
    profile["archive_command"] = got.front();
  }
  first("largest_db", "pg_database_size", catalogue("collectPGDatabaseSize"));
  first("active_connections", "pg_connection_count", catalogue("collectConnectionCount"));
  first("cache_hit_ratio", "pg_buffer_hit_ratio", catalogue("collectBufferHitRatio"));
  first("deadlocks_total", "pg_deadlocks", catalogue("collectDeadlocks"));
  if (source.uptime) {
    if (auto uptime = source.uptime(); uptime && !uptime->empty() && !uptime->front().empty()) {
      profile["uptime_hours"] = uptime->front();
    }
  }
  first("oldest_xid_age", "txid_wraparound", catalogue("collectTxidWraparound"));
  all("long_queries_5min", "long_running_queries", catalogue("collectLongRunningQueries"));
  first("temp_files", "temp_files", catalogue("collectTempFiles"));
  first("table_count", "pg_profile_tablecount",
        "SELECT count(*) FROM information_schema.tables WHERE table_schema NOT IN "
        "('pg_catalog','information_schema')");
  // Rows returned per row written, to one decimal: 1000 returned and 40 written give 25.0. The
  // CASE avoids dividing by zero when nothing was written.
  first("read_write_ratio", "pg_profile_rwratio",
        "SELECT CASE WHEN (tup_inserted+tup_updated+tup_deleted) > 0 THEN "
        "round(tup_returned::numeric / (tup_inserted+tup_updated+tup_deleted), 1) ELSE 0 END FROM "
        "pg_stat_database WHERE datname = current_database()");
  first("tps_estimate", "pg_profile_tps",
        "SELECT xact_commit + xact_rollback FROM pg_stat_database WHERE datname = "
        "current_database()");
  for (const char* name : kLateSettings) setting(name);
  if (anyMain) profile["settings"] = settings;
  return profile;
}

void sendPgProfile(const RunContext& ctx, CentralClient& client, const ProfileSource& source,
                   const std::vector<std::string>& apiURLs) {
  // Checked before collecting, so a run without a key or database issues no profile queries.
  if (ctx.ingestKey.empty() || !ctx.pgAvailable) return;
  nlohmann::json profile = collectPgProfile(ctx.pgAvailable, source);
  if (profile.empty()) return;
  nlohmann::json body = {{"pg_profile", profile}};
  HttpRequest request{.method = "POST",
                      .url = reachableAPIBase(client, apiURLs) + "/vla/v3x/auth/profile",
                      .headers = {{"Content-Type", "application/json"},
                                  {"Authorization", "Bearer " + ctx.ingestKey}},
                      // Text from the database may hold any byte; replaced, never refused.
                      .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      .timeout = std::chrono::seconds(10),
                      // The upload goes the way the host's other outgoing traffic goes.
                      .environmentProxy = true};
  // Stops when the base yields no usable http or https URL, before a request is tried.
  if (!parseURL(request.url)) return;
  auto response = client.sendAlone(request);
  if (!response) {
    if (ctx.verbose) out("[WARN] pg_profile send failed: " + response.error().message() + "\n");
    return;
  }
  // Any other status is passed over without a message, even in a verbose run.
  if (response->status == 200) out("[OK] pg_profile enviado com sucesso\n");
}

}  // namespace vela
