// The built agent in a scratch directory: the settings check, the settings repair and `-info`,
// with the settings and identity files beside the binary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/text.h"
#include "collect/schedule.h"
#include "enroll/enroll_test_util.h"
#include "support/scratch.h"

namespace vela {
namespace {

using enroll_test::fileMode;
using enroll_test::fixture;
using enroll_test::writeFile;
using testing::BinaryRun;
using testing::runAgentIn;
using testing::ScratchDir;

// The settings check appends these rows when the file lacks them; the spacing counts, since whole
// files are compared.
const std::string kRepairRows = "last_update_check = 0\njitter     = 0\n";

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string systemHostname() {
  // The zeroed buffer is one byte longer than the size passed on, so a name that fills it still
  // ends in a null byte.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

TEST(EnrollBinary, ScheduledRunWithSettingsFilePassesTheCheckAndRepairsIt) {
  ScratchDir dir;
  // The name must differ from the machine's own, or there would be no sync to observe.
  std::string registered = replaceFirst(fixture("registered.toml"), "\"db-01\"", "\"old-host\"");
  writeFile(dir.file("pg_vela.toml"), registered);
  writeFile(dir.file("pg_vela.id"), "server_id_ext = \"srvE0123456789\"\nregion        = \"eu\"\n");

  BinaryRun run = runAgentIn(dir, {"-freq", "01m"}, {"LOCAL_ONLY=", "SEND_TO_API="});
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("select your region"), std::string::npos);
  EXPECT_NE(run.out.find("\nRegion: Europa (EU) — full instance"), std::string::npos) << run.out;
  const std::string host = systemHostname();
  EXPECT_NE(run.out.find("hostname sync: 'old-host' (toml) → '" + host + "' (SO)"),
            std::string::npos)
      << run.out;
  // It got through to collection.
  EXPECT_NE(run.out.find("[001/001]"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Statistics:"), std::string::npos);

  // The host name is replaced where it stands and the missing rows go to the end; the other bytes
  // have to stay as they were.
  std::string want = replaceFirst(registered, "\"old-host\"", "\"" + host + "\"") + kRepairRows;
  EXPECT_EQ(dir.read("pg_vela.toml"), want);
  // The file holds the ingest keys, so the rewrite has to leave it readable by its owner alone.
  EXPECT_EQ(fileMode(dir.file("pg_vela.toml")), 0600u);

  // A second run has nothing to repair or sync.
  BinaryRun again = runAgentIn(dir, {"-freq", "05m"}, {"LOCAL_ONLY=", "SEND_TO_API="});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out.find("hostname sync"), std::string::npos);
  EXPECT_EQ(dir.read("pg_vela.toml"), want);
}

// A FIFO where the settings file should be, a schedule file that is a dangling link, and the
// keys left in a temporary copy by a run killed mid-write: the run neither hangs nor fails.
TEST(EnrollBinary, SpecialAndLeftOverStateFilesDoNotStopALocalRun) {
  ScratchDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain read of the
  // settings would hang here.
  ASSERT_EQ(::mkfifo(dir.file("pg_vela.toml").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.file("conf"));
  // The target is relative to the link's own directory. conf exists but schedule does not, so the
  // run has to create the file through the link.
  std::filesystem::create_symlink("conf/schedule", dir.file("pg_vela.onconfig"));
  const std::string leftover = "pg_vela.toml.tmp-Ab12Cd";
  writeFile(dir.file(leftover), fixture("registered.toml"));
  // The array holds access time and modification time. Both lie well in the past, so the copy
  // looks abandoned rather than still being written.
  struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(leftover).c_str(), old, 0), 0);

  BinaryRun run;
  EXPECT_TRUE(testing::finishesInTime(
      [&] {
        // The assignment takes effect in the child's memory only, so the parent learns the outcome
        // through the returned bool and cannot print run.out.
        run = runAgentIn(dir, {"-local-only", "-freq", "05m"}, {"LOCAL_ONLY=", "SEND_TO_API="});
        return run.status == 0;
      },
      120));
  // The run happened in a child; its effects are on disk.
  EXPECT_EQ(dir.read("conf/schedule"), defaultScheduleText());
  EXPECT_FALSE(std::filesystem::exists(dir.file(leftover)));
  struct stat st {};
  // lstat looks at the entry itself, so a link put in place of the FIFO would not pass.
  ASSERT_EQ(::lstat(dir.file("pg_vela.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// With both keys blank the run must stop with status 1 before collecting, which the missing
// statistics confirm.
TEST(EnrollBinary, SettingsFileWithoutKeysEndsTheRun) {
  ScratchDir dir;
  writeFile(dir.file("pg_vela.toml"), "[auth]\ningestkey_main = \"\"\ningestkey_back = \"\"\n");
  BinaryRun run = runAgentIn(dir, {"-freq", "01m"}, {"LOCAL_ONLY=", "SEND_TO_API="});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("ERROR: Config file has invalid or corrupted format"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Statistics:"), std::string::npos);
}

TEST(EnrollBinary, Info) {
  ScratchDir dir;
  const std::string head =
      "hostname      : db-01\nserver_id     : srvE0123456789\nregion        : eu\n"
      "version       : 3.16.131\n";
  writeFile(dir.file("pg_vela.toml"), fixture("registered.toml"));

  // -info takes effect between other options: -v before it and -version after it leave the output
  // unchanged.
  BinaryRun masked = runAgentIn(dir, {"-v", "--info", "-version"});
  EXPECT_EQ(masked.status, 0);
  // A masked key shows its first and last four characters, so ik_main_0123456789abcdef becomes
  // ik_m…cdef.
  EXPECT_TRUE(startsWith(masked.out, head + "ingestkey_main    : ik_m…cdef\n"
                                            "ingestkey_back    : ik_b…3210\nclaim_url     : "))
      << masked.out;
  // Seven lines are the four of head, the two keys and claim_url.
  EXPECT_EQ(count(masked.out, "\n"), 7u);
  // The whole output is searched, so the key may not slip out through claim_url either.
  EXPECT_EQ(masked.out.find("0123456789abcdef"), std::string::npos);

  BinaryRun shown = runAgentIn(dir, {"-info", "--show-keys"});
  EXPECT_EQ(shown.status, 0);
  EXPECT_TRUE(startsWith(shown.out, head + "ingestkey_main    : ik_main_0123456789abcdef\n"
                                           "ingestkey_back    : ik_back_fedcba9876543210\n"))
      << shown.out;
  EXPECT_EQ(count(shown.out, "\n"), 7u);

  // --show-keys counts only after -info: before it the keys stay masked.
  BinaryRun before = runAgentIn(dir, {"--show-keys", "-info"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out.find("ik_main_0123456789abcdef"), std::string::npos);

  std::filesystem::remove(dir.file("pg_vela.toml"));
  BinaryRun none = runAgentIn(dir, {"-info"});
  EXPECT_EQ(none.status, 1);
  // The comparison is exact, so the error has to be the only output, with the system's reason at
  // its end.
  EXPECT_EQ(none.out, "erro: sem " + dir.file("pg_vela.toml") + " (agente nao registrado?): open " +
                          dir.file("pg_vela.toml") + ": No such file or directory\n");
}

}  // namespace
}  // namespace vela
