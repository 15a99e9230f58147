// The loopback build of the agent updating itself from the reference central service over HTTPS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "support/central_service.h"
#include "support/scratch.h"
#include "update/audit_log.h"
#include "update/release_support.h"

namespace vela {
namespace {

using testing::CentralOptions;
using testing::CentralService;
using testing::Fault;
using testing::GpgHome;
using testing::ScratchDir;

// The port built into the loopback agent, needed to spell out the source URLs that its output must
// contain.
const std::string kPort = std::to_string(VELA_LOOPBACK_PORT);

std::string loopbackBinary() { return readWholeFile(PG_VELA_LOOPBACK_BINARY).value(); }

// A release directory as a mirror serves it.
struct Release {
  ScratchDir dir;
  // Replaces the whole release, so one directory can serve several cases in turn. An empty
  // signature publishes an executable without one.
  void publish(const std::string& version, const std::string& binary, const std::string& signature) {
    dir.write("pg_vela.version", version + "\n");
    dir.write("pg_vela_linux_amd64.version", version + "\n");
    dir.write("pg_vela_linux_amd64", binary);
    // Removed first, or a case without a signature would be served the one left by the case
    // before. Removing a file that is not there is no error.
    std::filesystem::remove(dir.file("pg_vela_linux_amd64.asc"));
    if (!signature.empty()) dir.write("pg_vela_linux_amd64.asc", signature);
  }
};

// An installed agent: the loopback build copied into a scratch directory.
struct Installed {
  ScratchDir dir;
  // Kept in memory so that a failed update can be compared byte for byte with what was installed.
  std::string original = loopbackBinary();
  Installed() {
    dir.write("pg_vela", original);
    ::chmod(exe().c_str(), 0755);
  }
  std::string exe() const { return dir.file("pg_vela"); }
  ProcessOutput run(const std::vector<std::string>& args) const {
    SystemProcessRunner runner;
    std::vector<std::string> argv{exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    // Error output is merged in, so a message is found whichever stream the agent chose.
    options.mergeStderr = true;
    options.timeout = std::chrono::seconds(120);
    return runner.run(argv, options).value();
  }
  std::vector<std::string> auditLines() const { return nonEmptyLines(dir.read(kUpdateAuditFile)); }
  // Looks for the working files an update puts beside the executable: the download, its signature
  // and the backup. The tests expect none of them after success or failure.
  bool leftovers() const {
    for (const char* suffix : {".new", ".sig.tmp", ".bak"}) {
      if (std::filesystem::exists(exe() + suffix)) return true;
    }
    return false;
  }
};

class UpdateBinaryTest : public ::testing::Test {
 protected:
  // Created on first use and shared by the tests of this class, so the good signatures all come
  // from one key.
  static const GpgHome& releaseKey() {
    static GpgHome home = GpgHome::releaseKey();
    return home;
  }
  // The loopback build with a marker appended: it still starts, and it differs from the agent.
  const std::string newBuild = loopbackBinary() + "\n# release 3.17.0\n";
  Release release;
};

TEST_F(UpdateBinaryTest, UpdateFlagInstallsOnlyAVerifiedExecutableThatStarts) {
  CentralService central(CentralOptions{.releaseDir = release.dir.path()});
  // A valid key that is not the release key: its signature matches the file, so only the check of
  // who signed can refuse it.
  GpgHome stranger = GpgHome::freshKey("stranger <stranger@example.invalid>");
  const std::string goodSignature = releaseKey().sign(newBuild);
  // Signed with the release key below, so it passes verification and fails only when started. That
  // is the way to reach the rollback.
  const std::string broken = "#!/bin/sh\nexit 1\n";
  struct Case {
    const char* name;
    std::string binary;
    std::string signature;
    int status;
    const char* printed;
    const char* audited;  // details of the one audit line; nullptr: none
  };
  // The tampered and truncated executables keep the signature of the intact build, so the mismatch
  // lies in the content. A missing signature ends the run at the download, before any verification
  // outcome exists, and so leaves no audit line.
  const Case cases[] = {
      {"signature by another key", newBuild, stranger.sign(newBuild), 1,
       "Verify signature: ❌ FAILED  (gpg verify falhou: ", "signature verification FAILED: gpg verify falhou"},
      {"tampered executable", newBuild + "tampered", goodSignature, 1,
       "Verify signature: ❌ FAILED  (gpg verify falhou: ", "signature verification FAILED: gpg verify falhou"},
      {"truncated executable", newBuild.substr(0, newBuild.size() / 2), goodSignature, 1,
       "Verify signature: ❌ FAILED  (gpg verify falhou: ", "signature verification FAILED: gpg verify falhou"},
      {"missing signature", newBuild, "", 1, "Download signat.: ❌ FAILED  (HTTP 404)", nullptr},
      {"executable that does not start", broken, releaseKey().sign(broken), 1,
       "Rollback binary : ✅ OK  (restored from pg_vela.bak)", "new binary failed to validate, rolled back"},
      {"good release", newBuild, goodSignature, 0, "[UPDT] ✅ Updated 3.16.131 → 3.17.0\n",
       "signature verified (Dudidozizu Release Signing)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release.publish("3.17.0", c.binary, c.signature);
    // A new installation for each case, so its audit log starts empty and exactly one line can be
    // demanded.
    Installed agent;
    ProcessOutput run = agent.run({"-update", "-region", "br"});
    EXPECT_EQ(run.exitStatus, c.status) << run.out;
    EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[UPDT]   Source          : https://127.0.0.2:" + kPort +
                           "/pg_vela/latest/pg_vela_linux_amd64\n"),
              std::string::npos)
        << run.out;
    // Exit status 0 must mean the new bytes are in place, and a failure must leave the original
    // ones, including after the rollback.
    EXPECT_EQ(agent.dir.read("pg_vela"), c.status == 0 ? newBuild : agent.original);
    EXPECT_FALSE(agent.leftovers());
    auto lines = agent.auditLines();
    if (c.audited == nullptr) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string(c.status == 0 ? " result=OK" : " result=FAIL") +
                              " from=3.16.131 to=3.17.0 "),
                std::string::npos)
          << lines[0];
      // The opening quote ties the expected text to the start of the details; what follows, such
      // as gpg's own message, is left open.
      EXPECT_NE(lines[0].find(std::string("details=\"") + c.audited), std::string::npos) << lines[0];
    }
  }
}

TEST_F(UpdateBinaryTest, TwoRunsUpdatingAtOnceTakeTurns) {
  CentralService central(CentralOptions{.releaseDir = release.dir.path()});
  release.publish("3.17.0", newBuild, releaseKey().sign(newBuild));
  Installed agent;
  // The first run holds the update lock for as long as the test says, rather than for as long
  // as a slow mirror happens to keep it: the second run meets the held lock every time.
  const std::string lockPath = agent.dir.file("pg_vela-update.lock");
  // The lock belongs to this open file description, so the agent's own open of the same path
  // conflicts with it. O_CLOEXEC keeps the child from inheriting the descriptor.
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  // LOCK_NB makes the test fail at once if the lock is taken, instead of hanging.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ProcessOutput b = agent.run({"-update", "-region", "br"});
  ::close(held);
  // Closing the descriptor released the lock, so this run can take it. It runs after b on purpose;
  // a and b name the roles, not the order.
  ProcessOutput a = agent.run({"-update", "-region", "br"});

  const std::string skipped =
      "[UPDT] Another update is in progress (pg_vela-update.lock is held); skipping this one.\n";
  EXPECT_NE(b.out.find(skipped), std::string::npos) << b.out;
  EXPECT_EQ(b.out.find("✅ Updated"), std::string::npos) << b.out;
  EXPECT_EQ(a.out.find(skipped), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("✅ Updated 3.16.131 → 3.17.0"), std::string::npos) << a.out;
  // One run exits with 0 and the other with 1: being skipped is reported as a failure to whoever
  // started the run.
  EXPECT_EQ(a.exitStatus + b.exitStatus, 1);
  EXPECT_EQ(agent.dir.read("pg_vela"), newBuild);
  // The skipped run writes no audit line; the one line belongs to the run that installed.
  EXPECT_EQ(agent.auditLines().size(), 1u);
  EXPECT_FALSE(agent.leftovers());
}

TEST_F(UpdateBinaryTest, FastestMirrorBeatsASlowFirstMirror) {
  // br's mirror (127.0.0.2) comes first but holds every request, au's (127.0.0.3) answers at
  // once; ca's and eu's do not listen.
  CentralService central(
      CentralOptions{.httpsAddresses = {"127.0.0.2", "127.0.0.3"}, .releaseDir = release.dir.path()});
  // The release carries the running version, so the agent names its source and stops at "Already
  // up to date". The mirror choice is tested without an installation.
  release.publish("3.16.131", newBuild, releaseKey().sign(newBuild));
  central.setFault("127.0.0.2", Fault{.kind = Fault::Hold});
  Installed agent;
  agent.dir.write("pg_vela.toml", "region            = \"br\"\ndownload_strategy = \"fastest\"\n");

  // The run is read as it prints: br's mirror is let go once the agent has named its source, so
  // it answers only after the race is decided, however slowly the machine runs.
  FILE* run = ::popen(("exec '" + agent.exe() + "' -update 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  const std::string sourceLine = "[UPDT]   Source          : ";
  std::string out;
  char buffer[4096];
  // The search comes before the read, so the loop stops at the source line and does not block
  // waiting for output that may come only after the hold is lifted.
  while (out.find(sourceLine) == std::string::npos && std::fgets(buffer, sizeof buffer, run)) {
    out += buffer;
  }
  // Must come before the rest is read: the updater waits for its slow probe, so with br still held
  // the agent could not finish promptly.
  central.setFault("127.0.0.2", Fault{});
  while (std::fgets(buffer, sizeof buffer, run)) out += buffer;
  // The command used exec, so the shell was replaced and this wait status is the agent's own.
  const int status = ::pclose(run);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find(sourceLine + "https://127.0.0.3:" + kPort +
                     "/pg_vela/latest/pg_vela_linux_amd64\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Already up to date"), std::string::npos) << out;
}

TEST_F(UpdateBinaryTest, DailyCheckRunsOncePerDayAcrossRuns) {
  CentralService central(CentralOptions{.releaseDir = release.dir.path()});
  release.publish("3.17.0", newBuild, releaseKey().sign(newBuild));
  // The agent does a full run here, not just an update, so it needs an identity and keys that the
  // central service knows.
  testing::Registered server = central.registerServer();
  Installed agent;
  // Rewrites the whole settings file, which is also where the agent records its check. Calling it
  // again therefore sets the clock of the daily check back or forward.
  auto settings = [&](const std::string& lastCheck) {
    agent.dir.write("pg_vela.toml",
                    "hostname          = \"fixture-host\"\n"
                    "server_id_ext     = \"" + server.serverId + "\"\n"
                    "region            = \"br\"\n"
                    "ingestkey_main    = \"" + server.mainKey + "\"\n"
                    "ingestkey_back    = \"" + server.backKey + "\"\n"
                    "auto_update       = \"yes\"\n"
                    "download_strategy = \"region\"\n"
                    "last_update_check = " + lastCheck + "\n"
                    "jitter     = 0\n");
    ::chmod(agent.dir.file("pg_vela.toml").c_str(), 0600);
  };
  // Reads back what the agent recorded. A missing entry gives -1, which fails the comparisons with
  // now instead of passing unnoticed.
  auto lastCheck = [&] {
    for (const auto& line : split(agent.dir.read("pg_vela.toml"), '\n')) {
      if (startsWith(line, "last_update_check")) return std::stoll(std::string(trimSpace(line.substr(line.find('=') + 1))));
    }
    return -1LL;
  };
  // Taken before the first run, so a check recorded by any later run cannot be earlier than this.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();

  settings("0");
  ProcessOutput first = agent.run({"-freq", "01m"});
  EXPECT_EQ(first.exitStatus, 0) << first.out;
  EXPECT_NE(first.out.find("[AUTO-UPDATE] "), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("[UPDT] ✅ Updated 3.16.131 → 3.17.0"), std::string::npos) << first.out;
  EXPECT_EQ(agent.dir.read("pg_vela"), newBuild);
  const long long recorded = lastCheck();
  EXPECT_GE(recorded, now);

  // The same day: the installed release (still naming 3.16.131 inside) asks nobody.
  ProcessOutput second = agent.run({"-freq", "01m"});
  EXPECT_EQ(second.exitStatus, 0) << second.out;
  // The served 3.17.0 still differs from the 3.16.131 this build reports, so only the daily limit
  // keeps it from updating again.
  EXPECT_EQ(second.out.find("[AUTO-UPDATE]"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("[UPDT]"), std::string::npos) << second.out;
  EXPECT_EQ(lastCheck(), recorded);

  // A day later the check is due again.
  settings(std::to_string(now - 25 * 3600));
  ProcessOutput third = agent.run({"-freq", "01m"});
  EXPECT_NE(third.out.find("[AUTO-UPDATE] "), std::string::npos) << third.out;
  EXPECT_GE(lastCheck(), now);
  // The first and third runs each installed the release and wrote a line; the second added none.
  // The third updates again because the marked build still reports the old version.
  EXPECT_EQ(agent.auditLines().size(), 2u);
}

}  // namespace
}  // namespace vela
