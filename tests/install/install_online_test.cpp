// install.sh against the reference central service: the first run enrolls in the foreground and
// shows the claim block, the bands are scheduled, and --uninstall --purge takes it all away.
// It installs on this host for real (root, as CI runs), so it shares a lock with the other
// install tests and leaves the host alone when an install of pg_vela is already there.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/central_service.h"

namespace fs = std::filesystem;
using vela::testing::CentralService;

namespace {

const std::string kSourceDir = std::string(VELA_FIXTURES) + "/../..";

struct Output {
  int status = -1;
  std::string text;
};

Output shell(const std::string& command) {
  Output out;
  FILE* p = ::popen(("cd '" + kSourceDir + "' && " + command + " 2>&1 </dev/null").c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.text.append(buf.data(), n);
  const int raw = ::pclose(p);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace

TEST(InstallOnline, FirstRunEnrollsInTheForegroundThenTheBandsAreScheduledAndPurgeRemovesAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "installs on the host: needs root";
  // Held until the end, the uninstall below included (closing the file releases the lock).
  struct HostLock {
    int fd = ::open("/tmp/pg_vela-host-install.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ~HostLock() { if (fd >= 0) ::close(fd); }
  } lock;
  ASSERT_GE(lock.fd, 0);
  ASSERT_EQ(::flock(lock.fd, LOCK_EX), 0);
  if (fs::exists("/etc/default/pg_vela") || fs::exists("/etc/cron.d/pg_vela") ||
      fs::exists("/etc/systemd/system/pg_vela-03m.timer")) {
    GTEST_SKIP() << "pg_vela is installed on this host; not touching it";
  }
  const bool systemd = fs::exists("/run/systemd/system");

  CentralService service;
  char tmpl[] = "/tmp/pg_vela-install-online-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  ::chmod(tmpl, 0755);
  const std::string dir = std::string(tmpl) + "/opt/pg_vela";
  // Whatever fails below, the host is left as it was: a leftover install would make every later
  // run of this test skip.
  struct Uninstall {
    std::string dir, scratch;
    ~Uninstall() {
      shell("sh install.sh --uninstall --purge --dir '" + dir + "'");
      fs::remove_all(scratch);
    }
  } uninstall{dir, tmpl};

  const Output installed =
      shell("sh install.sh --region br --binary '" PG_VELA_LOOPBACK_BINARY "' --dir '" + dir + "'");
  const auto servers = service.query("SELECT server_id FROM servers");
  EXPECT_EQ(installed.status, 0) << installed.text;
  ASSERT_EQ(servers.size(), 1u) << "the first run enrolled the host:\n" << installed.text;
  // The operator sees the enrollment: the claim address of the new server and its QR code.
  EXPECT_NE(installed.text.find(servers[0][0]), std::string::npos) << installed.text;
  EXPECT_NE(installed.text.find("█"), std::string::npos) << "no QR code:\n" << installed.text;
  EXPECT_EQ(modeOf(dir + "/pg_vela.toml"), 0600u);
  EXPECT_EQ(modeOf(dir + "/pg_vela.id"), 0600u);
  EXPECT_EQ(modeOf(dir + "/pg_vela"), 0755u);
  const std::string schedule = systemd ? "/etc/systemd/system/pg_vela-03m.timer" : "/etc/cron.d/pg_vela";
  EXPECT_TRUE(fs::exists(schedule)) << installed.text;
  EXPECT_TRUE(fs::exists("/etc/default/pg_vela"));

  const Output removed = shell("sh install.sh --uninstall --purge --dir '" + dir + "'");
  EXPECT_EQ(removed.status, 0) << removed.text;
  EXPECT_FALSE(fs::exists(schedule));
  EXPECT_FALSE(fs::exists("/etc/default/pg_vela"));
  EXPECT_FALSE(fs::exists(dir + "/pg_vela.toml"));
  EXPECT_FALSE(fs::exists(dir + "/pg_vela"));
  EXPECT_FALSE(fs::exists(dir)) << "--purge left files the agent made";
}
