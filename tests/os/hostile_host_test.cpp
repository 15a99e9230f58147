// Whole local runs of the built agent on a host that works against it: a program that hangs,
// tools that speak the host's language, no PostgreSQL writer to be seen. Each run uses a
// schedule of its own with a one-metric band, and fake programs placed first on the PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/text.h"
#include "support/scratch.h"

namespace vela {
namespace {

struct LocalRun {
  std::string out;
  std::string payload;  // what follows the last separator
  double seconds = 0;
};

// Runs the agent copied into `dir` for the band "t" holding `metric`, with `prefix` before
// it on the command line (env settings, unshare) and `dir`/bin first on the PATH.
LocalRun runBand(const testing::ScratchDir& dir, const std::string& metric,
                 std::vector<std::string> prefix = {}) {
  std::filesystem::create_directories(dir.file("bin"));
  std::string binary = dir.file("pg_vela");
  if (!std::filesystem::exists(binary)) std::filesystem::copy_file(PG_VELA_BINARY, binary);
  dir.write("pg_vela.onconfig", "[BEGIN-EXECUTION-AREA]\n[t]\n" + metric + "\n");
  const char* path = std::getenv("PATH");
  std::vector<std::string> argv = std::move(prefix);
  const std::vector<std::string> command = {
      "env", "PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"),
      "CONFIG_FILE=" + dir.file("pg_vela.onconfig"), "PGHOST=/nonexistent", binary,
      "-local-only", "-freq", "t"};
  argv.insert(argv.end(), command.begin(), command.end());
  SystemProcessRunner runner;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(90);
  auto start = std::chrono::steady_clock::now();
  auto run = runner.run(argv, options);
  LocalRun result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(run.has_value()) << run.error().message();
  if (!run) return result;
  EXPECT_TRUE(run->ok()) << run->failureText() << "\n" << run->out;
  result.out = run->out;
  const std::string rule = "\n" + std::string(100, '=') + "\n";
  size_t at = run->out.rfind(rule);
  if (at != std::string::npos) result.payload = run->out.substr(at + rule.size());
  return result;
}

void writeProgram(const testing::ScratchDir& dir, const std::string& name,
                  const std::string& script) {
  std::string path = dir.file("bin/" + name);
  std::filesystem::create_directories(dir.file("bin"));
  std::ofstream(path) << "#!/bin/sh\n" << script;
  ::chmod(path.c_str(), 0755);
}

bool stillRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// A stale network mount makes df hang. The run must go on after the time limit, report the
// metric as failed and leave nothing of the hung program behind.
TEST(HostileHost, HungProgramIsKilledAtItsTimeLimitAndFailsItsMetric) {
  testing::ScratchDir dir;
  writeProgram(dir, "df", "sleep 20 &\necho $! > " + dir.file("sleep.pid") + "\nwait\n");
  LocalRun run = runBand(dir, "DISK_SPACE");
  RecordProperty("wall_seconds", std::to_string(run.seconds));
  EXPECT_LT(run.seconds, 18.0) << "the run waited for the hung df\n" << run.out;
  EXPECT_GE(run.seconds, 9.0) << "df was cut before its time limit\n" << run.out;
  EXPECT_TRUE(startsWith(split(run.payload, '\n').at(1), "DISK_SPACE|ERROR|")) << run.payload;
  EXPECT_NE(run.payload.find("SN|001|000|001|"), std::string::npos) << run.payload;
  pid_t sleeper = static_cast<pid_t>(std::atoi(dir.read("sleep.pid").c_str()));
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(stillRuns(sleeper)) << "the hung df's child outlived the run";
}

// The host speaks German: a tool that follows the locale, as gettext does (LC_ALL, then
// LC_MESSAGES, then LANG), answers in German with decimal commas unless told LC_ALL=C.
TEST(HostileHost, ToolsAnswerInTheCLocaleWhateverTheHostLanguage) {
  testing::ScratchDir dir;
  writeProgram(dir, "free", R"SH(lang=${LC_ALL:-${LC_MESSAGES:-$LANG}}
case "$lang" in
  de*) printf '            gesamt   benutzt     frei\nSpeicher:    7,8Gi     2,0Gi    1,5Gi\n' ;;
  *) printf '               total        used        free\nMem:           7937        2013        1546\n' ;;
esac
)SH");
  LocalRun run = runBand(dir, "MEMORY_USAGE", {"env", "-u", "LC_ALL", "-u", "LC_MESSAGES",
                                               "LANG=de_DE.UTF-8"});
  EXPECT_NE(run.payload.find("\nMEMORY_USAGE|7937|2013|25.36|"), std::string::npos)
      << run.payload;
}

// With no PostgreSQL writer in sight, FD_USAGE must not count the descriptors of the agent's
// own helper processes. A PID namespace hides the host's writer.
TEST(HostileHost, DescriptorCountIgnoresTheAgentsOwnChildren) {
  if (::geteuid() != 0) GTEST_SKIP() << "a PID namespace needs root";
  SystemProcessRunner probe;
  auto ns = probe.run({"unshare", "--pid", "--fork", "--mount-proc", "true"}, {});
  if (!ns || !ns->ok()) GTEST_SKIP() << "no PID namespace on this machine";
  testing::ScratchDir dir;
  LocalRun run = runBand(dir, "FD_USAGE", {"unshare", "--pid", "--fork", "--mount-proc"});
  EXPECT_NE(run.payload.find("\nFD_USAGE|postgres_fds=0|system_fds="), std::string::npos)
      << run.payload;
}

}  // namespace
}  // namespace vela
