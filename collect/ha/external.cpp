/*
 * Turns the output of external programs and the run's own state into "name|value" lines.
 * `getKelvaneMetrics` serves two collectors: it is the whole result of `collectKelvaneBackup` and
 * the tail of `collectCollectorTelemetry`. It compares the kernel's host name with the build
 * setting before it starts any program, so on other hosts the first returns no lines and the
 * second only its own fields.
 */
#include "collect/ha/external.h"

#include <cstdio>
#include <memory>

#include "common/run_context.h"
#include "common/system.h"
#include "base/digest.h"
#include "base/text.h"
#include "collect/outside_text.h"

namespace vela {

namespace {

// The host name the kernel reports, read through the file-system root.
std::string kernelHostname(const FileSystem& fs) {
  if (auto name = fs.readFile("/proc/sys/kernel/hostname")) return std::string(trimSpace(*name));
  return getHostname();
}

std::string trimmedOrError(const Result<std::string>& out) {
  return out ? std::string(trimSpace(*out)) : std::string("ERROR");
}

}  // namespace

// The order decides when a report holds several states: one "status: ok" anywhere outweighs a
// "status: error". "running" is looked for in the whole report, but only once an ok was found.
std::string parseStanzaStatus(std::string_view report) {
  if (report.find("status: ok") != std::string_view::npos) {
    return report.find("running") != std::string_view::npos ? "running" : "ok";
  }
  if (report.find("status: error") != std::string_view::npos) return "error";
  return "unknown";
}

// Turns the other separators into blanks so that one split handles them all: "main,db2;db3" gives
// main, db2 and db3, in the order of the setting.
std::vector<std::string> backupStanzaNames(std::string_view setting) {
  std::string spaced(setting);
  for (char& c : spaced) {
    if (c == ',' || c == ';') c = ' ';
  }
  return fields(spaced);
}

std::string fileHashPrefix(const std::string& path) {
  // The deleter closes the file on every return path and is not called for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return {};
  Sha256 sha;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) sha.update({buf, n});
  // `fread` returns 0 at the end of the file and on an error alike. Without this test a read that
  // broke off would yield the hash of a part of the file.
  if (std::ferror(file.get())) return {};
  unsigned char digest[Sha256::kSize];
  sha.finish(digest);
  return hexLower(digest, sizeof digest).substr(0, 16);
}

Lines getKelvaneMetrics(CollectEnv& env) {
  const BuildSettings& settings = env.settings;
  // The names must match exactly; a short name does not equal the fully qualified one.
  if (kernelHostname(env.fs) != settings.backupHost) return {};

  Lines out;
  for (const auto& stanza : backupStanzaNames(settings.backupStanzas)) {
    auto report = runCommand(env.runner, "pgbackrest --stanza=" + stanza + " info");
    out.push_back("backup_stanza_" + stanza + "|" +
                  (report ? parseStanzaStatus(*report) : std::string("ERROR")));
  }
  // du's output is kept as it is, tabs and the final line feed included.
  auto usage = runCommand(env.runner, "du -sh " + settings.backupRepoDir + "/*");
  // Line feeds become bars so that all entries share one line: two entries "1G a" and "2G b" give
  // "1G a|2G b|", with a bar at the end from the final line feed.
  out.push_back("backup_disk_usage|" + (usage ? replaceAll(*usage, "\n", "|") : "ERROR"));
  // `grep -v grep` removes the search itself, whose command line also holds the word.
  out.push_back("backup_processes|" +
                trimmedOrError(runCommand(env.runner,
                                          "ps aux | grep pgbackrest | grep -v grep | wc -l")));
  // When nothing matches, the complaint of `ls` is dropped and `wc` prints 0.
  out.push_back("backup_locks|" + trimmedOrError(runCommand(
                                      env.runner, "ls -la /tmp/pgbackrest* 2>/dev/null | wc -l")));
  // `tail -1` skips the title row, and awk joins columns 2 to 5 with bars, so this line has five
  // fields with its name.
  out.push_back("backup_repo_space|" +
                trimmedOrError(runCommand(
                    env.runner, "df -h " + settings.backupRepoDir +
                                    " | tail -1 | awk '{print $2\"|\"$3\"|\"$4\"|\"$5}'")));
  return out;
}

Result<Lines> collectPGBouncerStats(CollectEnv& env) {
  // `pgrep` fails when nothing matches, so every failure reads as not running. If it ran into its
  // time limit and a watch is set, `collectMetricWithIndex` turns that answer into an error.
  if (runChecked(env.runner, {"pgrep", "-f", "pgbouncer"})) return Lines{"pgbouncer_running"};
  return Lines{"pgbouncer_not_running"};
}

Result<Lines> collectKelvaneBackup(CollectEnv& env) { return getKelvaneMetrics(env); }

Result<Lines> collectCollectorTelemetry(CollectEnv& env) {
  // These are the counters so far: metrics later in the list are missing, and so is this one,
  // which is counted after it returns.
  const RunContext& ctx = env.ctx;
  auto count = [](int64_t v) { return std::to_string(v); };
  Lines out = {
      std::string("version|") + kVersion,
      "binary_hash|" + fileHashPrefix("/proc/self/exe"),
      sprintf("uptime_minutes|%.1f", secondsSince(ctx.collectionStart) / 60.0),
      "postgres_connections_used|" + count(ctx.queryCount),
      "metrics_success|" + count(ctx.successCount),
      "metrics_failed|" + count(ctx.failureCount),
      // Nothing counts API errors during collection; the field stays for the payload's readers.
      "api_errors|0",
      std::string("ingestkey_in_use|") +
          (ctx.acceptedIngestKey == ctx.ingestKeyBack ? "secondary" : "primary"),
      std::string("ingestkey_set|") + (ctx.ingestKey.empty() ? "false" : "true"),
      std::string("secondary_ingestkey_set|") + (ctx.ingestKeyBack.empty() ? "false" : "true"),
      "compress_encrypt|aes-256-gcm-zstd22",
      "hostname|" + flattenField(ctx.hostName),
  };
  for (auto& line : getKelvaneMetrics(env)) out.push_back(std::move(line));
  return out;
}

}  // namespace vela
