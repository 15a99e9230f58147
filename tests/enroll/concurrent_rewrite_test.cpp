// Runs of different bands rewrite the settings file at the same moment; every read in between
// must still see a whole file, and readers take no lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <vector>

#include "enroll/enroll_test_util.h"
#include "enroll/settings_file.h"

namespace vela {
namespace {

using enroll_test::fixture;
using enroll_test::ScratchDir;

// The file with the values that the writers change replaced by placeholders.
std::string shape(std::string text) {
  static const RE2 channel("channel\\s*=\\s*\\d+");
  static const RE2 check("last_update_check = \\d+");
  static const RE2 host("(?m)^hostname(\\s*)= \"[^\"]*\"");
  RE2::GlobalReplace(&text, channel, "channel=N");
  RE2::GlobalReplace(&text, check, "last_update_check=T");
  RE2::GlobalReplace(&text, host, "hostname\\1= \"H\"");
  return text;
}

// One band's process: rewrites every key it may touch, as fast as it can.
[[noreturn]] void writerProcess(const std::string& path, int id, int rounds) {
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);  // the host-name sync logs every change
  bool ok = true;
  for (int i = 0; i < rounds; ++i) {
    ok = updateChannelInTOML(path, 1 + (id + i) % 3).has_value() && ok;
    ok = updateLastUpdateCheckInTOML(
             path, std::chrono::system_clock::time_point{std::chrono::seconds(1000 * id + i)})
             .has_value() &&
         ok;
    ok = sanitizeTOML(path).has_value() && ok;
    syncTomlHostname(path, (i % 2) ? "host-a-with-a-longer-name" : "b");
  }
  ::_exit(ok ? 0 : 3);
}

TEST(ConcurrentRewrite, EveryReadSeesAWholeFile) {
  ScratchDir dir;
  std::string path = dir.file("pg_vela.toml");
  const std::string original = fixture("registered.toml") +
                               "last_update_check = 0\njitter     = 0\n";
  enroll_test::writeFile(path, original);
  const std::string wantShape = shape(original);

  constexpr int kWriters = 4;
  std::vector<pid_t> writers;
  for (int id = 0; id < kWriters; ++id) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writerProcess(path, id, 100);
    writers.push_back(pid);
  }

  int reads = 0, broken = 0, running = kWriters;
  std::string firstBroken;
  std::vector<int> statuses;
  while (running > 0) {
    std::string text = enroll_test::readFile(path);
    ++reads;
    if (shape(text) != wantShape && broken++ == 0) firstBroken = text;
    for (auto& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
        --running;
      }
    }
  }
  EXPECT_EQ(broken, 0) << "of " << reads << " reads; first:\n" << firstBroken;
  EXPECT_GT(reads, 100);
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(shape(enroll_test::readFile(path)), wantShape);
  EXPECT_EQ(enroll_test::fileMode(path), 0600u);
  // No temporary file is left behind; the lock file stays for the next run.
  std::set<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    entries.insert(e.path().filename());
  }
  EXPECT_EQ(entries, (std::set<std::string>{"pg_vela.toml", "pg_vela.toml.lock"}));
}

}  // namespace
}  // namespace vela
