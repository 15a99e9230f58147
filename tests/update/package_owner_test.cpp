/*
 * Checks how an executable's owning package is found and what self-update does with the answer.
 * The first test feeds canned dpkg-query text to the parser, the second runs the real dpkg-query,
 * and the last drives a whole self-update with a runner that forges only that one command. The
 * update test offers a valid signed release on a loopback mirror, so a refusal there can come only
 * from the ownership answer.
 */
#include "update/package_owner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.h"
#include "common/run_context.h"
#include "support/scratch.h"
#include "update/audit_log.h"
#include "update/release_support.h"
#include "update/updater.h"

namespace vela {
namespace {

// A line counts only when the path after the package list equals the executable in full:
// "/opt/pg_vela/pg_vela.1" and "/srv/opt/pg_vela/pg_vela/x" both contain it and still give no
// package. An ":amd64" qualifier is dropped, and of two owners the first is taken.
TEST(PackageOwner, ReadsThePackageThatListsExactlyTheExecutable) {
  const std::string exe = "/opt/pg_vela/pg_vela";
  struct Case {
    const char* name;
    const char* output;
    std::optional<std::string> package;
  };
  const Case cases[] = {
      {"plain", "pg-vela: /opt/pg_vela/pg_vela\n", "pg-vela"},
      {"architecture qualifier", "pg-vela:amd64: /opt/pg_vela/pg_vela\n", "pg-vela"},
      {"two packages", "pg-vela, pg-vela-extra: /opt/pg_vela/pg_vela\n", "pg-vela"},
      {"diversion lines first",
       "diversion by local from: /opt/pg_vela/pg_vela\ndiversion by local to: /opt/pg_vela/pg_vela.real\n"
       "pg-vela: /opt/pg_vela/pg_vela\n",
       "pg-vela"},
      {"another path only", "pg-vela: /opt/pg_vela/pg_vela.1\n", std::nullopt},
      {"the path inside a longer one", "pg-vela: /srv/opt/pg_vela/pg_vela/x\n", std::nullopt},
      {"not a package name", "Evil;reboot: /opt/pg_vela/pg_vela\n", std::nullopt},
      {"nothing found", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packageFromSearch(c.output, exe), c.package);
  }
}

TEST(PackageOwner, AsksDpkgAndTakesNoAnswerAsNotPackaged) {
  testing::ScratchDir dir;
  // This file is in no package, and dpkg-query says so with status 1.
  dir.write("pg_vela", "#!/bin/sh\n");
  // The real runner is used here, so the test needs a host with dpkg.
  SystemProcessRunner runner;
  EXPECT_EQ(owningPackage(runner, dir.file("pg_vela")), std::nullopt);
  // A file that dpkg does list on every Debian system.
  EXPECT_EQ(owningPackage(runner, "/usr/bin/dpkg-query"), "dpkg");
  EXPECT_EQ(owningPackage(runner, ""), std::nullopt);
}

// Answers dpkg-query as if a package had installed the executable; runs everything else.
class PackagedRunner : public ProcessRunner {
 public:
  explicit PackagedRunner(std::string exe) : exe_(std::move(exe)) {}
  // Only the bare name "dpkg-query" is intercepted, whatever its arguments. An empty argv goes to
  // the system runner too.
  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) override {
    if (!argv.empty() && argv[0] == "dpkg-query") {
      ProcessOutput answer;
      answer.out = "pg-vela: " + exe_ + "\n";
      return answer;
    }
    return system_.run(argv, options);
  }

 private:
  // Must be the same path as platform.exePath; an answer that lists another file would count as no
  // owner, and the update would go ahead.
  std::string exe_;
  SystemProcessRunner system_;
};

TEST(PackageOwner, SelfUpdateLeavesAPackagedExecutableAloneAndNamesTheUpgrade) {
  constexpr const char* kOld = "#!/bin/sh\necho old agent\n";
  constexpr const char* kNew = "#!/bin/sh\necho 'PG Velo v3.17.0 - test release'\n";
  testing::ScratchDir dir;
  dir.write("pg_vela", kOld);
  ::chmod(dir.file("pg_vela").c_str(), 0755);
  // A signed newer release is on offer: only the package owner stops the update.
  testing::GpgHome release = testing::GpgHome::releaseKey();
  testing::ReleaseMirror mirror;
  mirror.serve("pg_vela.version", {200, "3.17.0\n"});
  mirror.serve(kPlatformExecutable, {200, kNew});
  mirror.serve(std::string(kPlatformExecutable) + ".asc", {200, release.sign(kNew)});

  PackagedRunner runner(dir.file("pg_vela"));
  UpdatePlatform platform{runner};
  platform.exePath = dir.file("pg_vela");
  // The key "br" has to match ctx.regionCode below, so that the run is tied to the loopback
  // mirror.
  platform.mirrors = {{"br", mirror.baseURL()}};
  platform.releaseKey = readWholeFile(VELA_RELEASE_KEY_FILE).value();
  platform.releaseKeyFingerprint = VELA_RELEASE_KEY_FINGERPRINT;
  RunContext ctx;
  ctx.regionCode = "br";
  ctx.regionKnown = true;
  Updater updater(std::move(platform), {}, ctx);
  ::testing::internal::CaptureStdout();
  bool updated = updater.doSelfUpdate("[UPDT]");
  std::string output = ::testing::internal::GetCapturedStdout();

  EXPECT_FALSE(updated);
  EXPECT_NE(output.find("[UPDT]   Package manager : pg-vela owns " + dir.file("pg_vela") + "\n"
                        "[UPDT]   Upgrade with    : apt-get install --only-upgrade pg-vela\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("[UPDT] ❌ Upgrade aborted. Binary unchanged. (managed by the package manager)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(dir.read("pg_vela"), kOld);
  // The refusal has to come before the executable is fetched. Requests for the version file are
  // not checked.
  EXPECT_EQ(mirror.hits(kPlatformExecutable), 0);
  // Neither an audit record nor a lock file may remain, so a packaged installation directory gains
  // no files from the attempt.
  EXPECT_FALSE(std::filesystem::exists(dir.file(kUpdateAuditFile)));
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela-update.lock")));
}

}  // namespace
}  // namespace vela
