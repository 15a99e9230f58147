/*
 * Connects a run's platform, context and settings file to the updater and to the audit report.
 * `makeUpdater` copies the build values into the updater's platform record and wraps the settings
 * file in callbacks. `runAudit` fills one report step by step, probing PostgreSQL before the steps
 * that depend on it, and prints it at the end. The probe's results stay in the context afterwards.
 */
#include "agent/update_step.h"

#include <sys/stat.h>

#include "agent/run_cycle.h"
#include "base/fs.h"
#include "base/text.h"
#include "collect/psql.h"
#include "collect/schedule.h"
#include "common/console.h"
#include "common/run_context.h"
#include "enroll/regions.h"
#include "enroll/settings_file.h"
#include "update/audit_report.h"

namespace vela {

std::unique_ptr<Updater> makeUpdater(const RunPlatform& platform, RunContext& ctx,
                                     const std::string& settingsPath) {
  UpdatePlatform up{platform.runner};
  up.exePath = platform.exePath;
  // Mirrors are added in this fixed order, and a code the catalogue does not hold is skipped
  // before `lookup` is called for it.
  for (const char* code : {"br", "au", "ca", "eu"}) {
    if (platform.catalogue.contains(code)) {
      up.mirrors.push_back({code, platform.catalogue.lookup(code).DownloadURL});
    }
  }
  up.releaseKey = platform.settings.releaseKey;
  up.releaseKeyFingerprint = platform.settings.releaseKeyFingerprint;
  up.caBundle = platform.settings.caBundle;
  up.plainHTTPAllowed = platform.settings.plainHTTPFallback;
  // Each callback holds its own copy of the path, so it does not depend on the caller's string.
  // The file is read when a callback runs, not here, and the result of recording a check is
  // dropped.
  UpdateSettings settings{
      .autoUpdate = [settingsPath] { return readAutoUpdateFromTOML(settingsPath); },
      .lastCheck = [settingsPath] { return readLastUpdateCheckFromTOML(settingsPath); },
      .recordCheck = [settingsPath](auto now) { (void)updateLastUpdateCheckInTOML(settingsPath, now); },
      .downloadStrategy = [settingsPath] { return readDownloadStrategyFromTOML(settingsPath); },
  };
  return std::make_unique<Updater>(std::move(up), std::move(settings), ctx);
}

namespace {

// The settings file's mode when it holds a non-empty main key, as the settings check reads it.
std::string storedKeyFileMode(const std::string& settingsPath) {
  auto text = readWholeFile(settingsPath);
  if (!text) return "";
  std::string key;
  for (const auto& line : split(*text, '\n')) {
    std::string_view row = trimSpace(line);
    // Rows are trimmed first, so indented ones count, while a row starting with "#" does not
    // match. If several rows match, the last quoted value wins, even an empty one.
    if (!startsWith(row, "ingestkey_main")) continue;
    if (auto value = betweenQuotes(row)) key = *value;
  }
  struct stat st;
  if (key.empty() || ::stat(settingsPath.c_str(), &st) != 0) return "";
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits:
  // 0100600 becomes "0600".
  return sprintf("%04o", static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

void runAudit(const RunPlatform& platform, RunContext& ctx, Psql& psql,
              const std::string& settingsPath, std::string_view freq) {
  AuditReport report;
  report.language = ctx.displayLanguage;
  report.serverID = ctx.serverID;
  const RegionConfig& region = platform.catalogue.lookup(ctx.regionCode);
  report.regionCode = region.Code;
  report.regionName = region.Name;
  report.apiURLs = region.APIURLs;
  report.panelURL = region.PanelURL;
  report.freq = std::string(freq);

  ctx.psqlPath = psql.findPsqlPath();
  // The connection is tried only if the command check succeeds.
  ctx.pgAvailable = psql.checkPsqlCommand() && psql.testPostgreSQLConnection();
  if (ctx.pgAvailable) {
    // Run directly rather than through executeQuery, whose progress line would land inside the
    // report.
    auto rows = runChecked(platform.runner, psql.commandFor("psql", kAuditRoleQuery));
    // A failed query or one without output leaves `pgUserLine` as it was, and the report is still
    // printed.
    if (rows) {
      if (auto lines = nonEmptyLines(*rows); !lines.empty()) report.pgUserLine = lines.front();
    }
  }
  // The list of names is asked for with `pgAvailable`, so the probe above has to come first.
  report.metricsAvailable = static_cast<int64_t>(getAllMetricNames(ctx.pgAvailable).size());
  report.ingestKeyFileMode = storedKeyFileMode(settingsPath);
  addHostFacts(report, platform.exePath);
  out(renderAudit(report));
}

}  // namespace vela
