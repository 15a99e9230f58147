#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "common/run_context.h"
#include "common/system.h"
#include "collect/ha/external.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixturePath;
using testing::TestEnv;

BuildSettings backupSettings() {
  BuildSettings s;
  s.backupHost = "bkp01";
  // Comma, semicolon and blank all separate names, so this yields the four stanzas alpha, beta,
  // gamma and delta.
  s.backupStanzas = "alpha,beta;gamma delta";
  s.backupRepoDir = "/srv/backup";
  return s;
}

TEST(PGBouncerStats, RunningOrNot) {
  TestEnv t;
  EXPECT_EQ(collectPGBouncerStats(t.env), Lines{"pgbouncer_not_running"});  // no pgrep
  // pgrep exits with 1 when no process matches, which must read the same as a pgrep that cannot be
  // run.
  t.runner.serve("pgrep -f pgbouncer", "", 1);
  EXPECT_EQ(collectPGBouncerStats(t.env), Lines{"pgbouncer_not_running"});
  t.runner.serve("pgrep -f pgbouncer", "4242\n");
  EXPECT_EQ(collectPGBouncerStats(t.env), Lines{"pgbouncer_running"});
}

TEST(KelvaneBackup, StanzaStatusFromTheReport) {
  struct Case {
    const char* report;
    const char* want;
  } cases[] = {
      {"stanza: alpha\n    status: ok\n    cipher: none\n", "ok"},
      {"stanza: alpha\n    status: ok (backup/expire running)\n", "running"},
      {"stanza: alpha\n    status: error (missing stanza path)\n", "error"},
      {"", "unknown"},
  };
  // The word "running" in the brackets outranks the leading "ok", and a report without a status
  // line gives "unknown".
  for (const auto& c : cases) EXPECT_EQ(parseStanzaStatus(c.report), c.want) << c.report;
}

TEST(KelvaneBackup, EightLinesOnTheBackupHostOnly) {
  TestEnv t(fixturePath("ha/backup_host"), backupSettings());
  t.runner.serve("pgbackrest --stanza=alpha info", "stanza: alpha\n    status: ok\n")
      .serve("pgbackrest --stanza=beta info", "stanza: beta\n    status: error (no backups)\n")
      .serve("pgbackrest --stanza=gamma info", "", 1)
      .serve("pgbackrest --stanza=delta info", "stanza: delta\n    status: ok (running)\n")
      .serve("du -sh /srv/backup/*", "1.2G\t/srv/backup/archive\n3.4G\t/srv/backup/backup\n")
      .serve("ps aux | grep pgbackrest | grep -v grep | wc -l", "1\n")
      .serve("df -h /srv/backup | tail -1 | awk '{print $2\"|\"$3\"|\"$4\"|\"$5}'",
             "493G|301G|167G|65%\n");
  // Lower-case "error" comes from a report that says so, upper-case "ERROR" from a command that
  // failed: gamma exits with 1, and no reply is served for the locks command. The lines of du are
  // joined with a "|" after each one, including the last.
  Lines want = {"backup_stanza_alpha|ok",
                "backup_stanza_beta|error",
                "backup_stanza_gamma|ERROR",
                "backup_stanza_delta|running",
                "backup_disk_usage|1.2G\t/srv/backup/archive|3.4G\t/srv/backup/backup|",
                "backup_processes|1",
                "backup_locks|ERROR",
                "backup_repo_space|493G|301G|167G|65%"};
  EXPECT_EQ(collectKelvaneBackup(t.env), want);

  TestEnv other(fixturePath("os/os_info"), backupSettings());  // host "db1"
  EXPECT_EQ(collectKelvaneBackup(other.env), Lines{});
  EXPECT_TRUE(other.runner.calls.empty()) << "nothing runs on another host";
}

TEST(CollectorTelemetry, TwelveLinesFromTheRunContext) {
  TestEnv t(fixturePath("os/os_info"), backupSettings());
  // 90 seconds give the 1.5 in uptime_minutes.
  t.ctx.collectionStart = std::chrono::steady_clock::now() - std::chrono::seconds(90);
  t.ctx.queryCount = 17;
  t.ctx.successCount = 40;
  t.ctx.failureCount = 2;
  t.ctx.hostName = "db1.example";

  // The hash of this very test binary, computed by another program.
  char exe[4096] = {};
  // readlink adds no terminating zero; the zeroed buffer and the size reduced by one provide it.
  ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  SystemProcessRunner real;
  auto sum = runChecked(real, {"sha256sum", exe});
  ASSERT_TRUE(sum.has_value());

  // Local mode: no keys at all, and empty equals empty.
  auto local = collectCollectorTelemetry(t.env);
  Lines want = {"version|3.16.131",
                "binary_hash|" + sum->substr(0, 16),
                "uptime_minutes|1.5",
                "postgres_connections_used|17",
                "metrics_success|40",
                "metrics_failed|2",
                "api_errors|0",
                "ingestkey_in_use|secondary",
                "ingestkey_set|false",
                "secondary_ingestkey_set|false",
                "compress_encrypt|aes-256-gcm-zstd22",
                "hostname|db1.example"};
  EXPECT_EQ(local, want);

  // Enrolled: collection runs before any delivery sets the accepted key.
  t.ctx.ingestKey = "main-key";
  t.ctx.ingestKeyBack = "backup-key";
  auto enrolled = collectCollectorTelemetry(t.env);
  ASSERT_TRUE(enrolled.has_value());
  // The accepted key is still empty and differs from the backup key, so the main key counts as in
  // use.
  EXPECT_EQ((*enrolled)[7], "ingestkey_in_use|primary");
  EXPECT_EQ((*enrolled)[8], "ingestkey_set|true");
  EXPECT_EQ((*enrolled)[9], "secondary_ingestkey_set|true");
  t.ctx.acceptedIngestKey = "backup-key";
  EXPECT_EQ((*collectCollectorTelemetry(t.env))[7], "ingestkey_in_use|secondary");

  // A file that cannot be read gives an empty hash, not an error.
  EXPECT_EQ(fileHashPrefix("/nonexistent/pg_vela"), "");
}

TEST(CollectorTelemetry, BackupLinesFollowOnTheBackupHost) {
  TestEnv t(fixturePath("ha/backup_host"), backupSettings());
  auto lines = collectCollectorTelemetry(t.env);
  ASSERT_TRUE(lines.has_value());
  // The 12 telemetry lines come first, then the 8 backup lines at indexes 12 to 19. No command is
  // served here, yet the failures show up only as ERROR values and no line is dropped.
  ASSERT_EQ(lines->size(), 20u);
  EXPECT_EQ((*lines)[12], "backup_stanza_alpha|ERROR");
  EXPECT_EQ((*lines)[19], "backup_repo_space|ERROR");
}

}  // namespace
}  // namespace vela
