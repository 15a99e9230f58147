/*
 * Checks the system collectors by comparing their output, mostly fields joined by "|", with exact
 * expected lines. Parser tests pass text straight in. Collector tests run against a TestEnv, which
 * supplies files from a fixture directory or command output registered with serve, so an answer
 * has to be served before the collector is called. Several tests also use an environment with
 * nothing in it to pin down the fallback value. The last test leaves canned answers behind and
 * runs openssl and the certificate script through a real process runner.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>

#include "common/system.h"
#include "collect/os/system.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::fixturePath;
using testing::TestEnv;

TEST(Uptime, DaysHoursMinutes) {
  struct Case {
    const char* file;
    const char* want;
  } cases[] = {
      {"90061.42 170000.10\n", "1d_1h_1m"},
      {"59.99 100.00\n", "0d_0h_0m"},
      {"3599 1\n", "0d_0h_59m"},
      {"garbage 1\n", "0d_0h_0m"},
      {"", "ERROR"},
      {"1e30 1\n", "ERROR"},  // no count of seconds holds it
  };
  // 90061 s is 86400 + 3600 + 60 + 1, hence 1d_1h_1m. Leftover seconds are dropped, so 3599 gives
  // 59 minutes. An unreadable number counts as zero, while empty text is an error.
  for (const auto& c : cases) EXPECT_EQ(parseUptime(c.file), c.want) << c.file;
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectUptime(missing.env), Lines{"ERROR"});
}

TEST(SystemBootTime, BootStampUptimeAndRoundedSeconds) {
  // The value is copied before setenv, which may invalidate the pointer. Afterwards oldTZ serves
  // only to tell whether the variable was set.
  const char* oldTZ = std::getenv("TZ");
  std::string saved = oldTZ ? oldTZ : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-15 12:00:00 UTC minus 90061.6 s (truncated to 90061) is 2026-12-14 10:58:59.
  EXPECT_EQ(parseSystemBootTime("90061.6 1\n", 1797336000), "2026-12-14_10:58:59|1d_1h_1m|90062");
  EXPECT_EQ(parseSystemBootTime("\n", 1797336000), "unknown");
  EXPECT_EQ(parseSystemBootTime("-1e30 1\n", 1797336000), "unknown");
  // The timezone belongs to the whole process, so it is put back for the tests that follow.
  if (oldTZ) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();

  // Without a source this collector returns no line at all, unlike collectUptime, which returns
  // ERROR.
  TestEnv missing(fixturePath("os/empty"));
  EXPECT_EQ(collectSystemBootTime(missing.env), Lines{});
}

TEST(KernelAndOSInfo, ReleaseAndIdentityFromFixtureRoot) {
  TestEnv t(fixturePath("os/os_info"));
  EXPECT_EQ(collectKernelVersion(t.env), Lines{"6.1.0-18-amd64"});
  t.runner.serve("uname -m", "x86_64\n");
  EXPECT_EQ(collectOSInfo(t.env),
            Lines{"db1|Debian GNU/Linux 12 (bookworm)|12|Linux version 6.1.0-18-amd64|x86_64"});

  TestEnv empty(fixturePath("os/empty"));
  EXPECT_EQ(collectKernelVersion(empty.env), Lines{"ERROR"});
  EXPECT_EQ(collectOSInfo(empty.env), Lines{"||||"}) << "unreadable sources leave fields empty";
  EXPECT_EQ(parseKernelVersion("FreeBSD 14.0-RELEASE\n"), "ERROR");
}

TEST(DirtyPagesConfig, ValuesFromSysctlOrDefaults) {
  TestEnv t;
  // The background bytes line must not be taken for the ratio, and the last line, which has no
  // "=", must not displace the 40 read before it. Output order is fixed, whatever the input order.
  t.runner.serve("sysctl -a",
                 "vm.dirty_background_bytes = 0\nvm.dirty_background_ratio = 5\n"
                 "vm.dirty_expire_centisecs = 1500\nvm.dirty_ratio = 40\nvm.dirty_ratio\n");
  EXPECT_EQ(collectDirtyPagesConfig(t.env),
            Lines{"dirty_ratio=40|dirty_background_ratio=5|dirty_expire_centisecs=1500"});
  TestEnv missing;
  EXPECT_EQ(collectDirtyPagesConfig(missing.env),
            Lines{"dirty_ratio=20|dirty_background_ratio=10|dirty_expire_centisecs=3000"});
}

TEST(THPStatus, KernelListOrUnknown) {
  TestEnv t;
  t.runner.serve("cat /sys/kernel/mm/transparent_hugepage/enabled", "always [madvise] never\n");
  EXPECT_EQ(collectTHPStatus(t.env), Lines{"always [madvise] never"});
  TestEnv missing;
  EXPECT_EQ(collectTHPStatus(missing.env), Lines{"thp_status_unknown"});
}

TEST(SSLCertsExpiry, ReportLinesOrNoCertificates) {
  // The last line counts without a closing newline. The parentheses around the expected Lines keep
  // the macro from splitting it at its comma.
  EXPECT_EQ(parseCertificateReport("server.pem|WARNING|12_days\nold.crt|EXPIRED|-3_days"),
            (Lines{"server.pem|WARNING|12_days", "old.crt|EXPIRED|-3_days"}));
  TestEnv t;
  // The whole script text is the key for the served answer. Output of blank lines only counts as
  // no certificates.
  t.runner.serve(kCertificateExpiryScript, "\n\n");
  EXPECT_EQ(collectSSLCertsExpiry(t.env), Lines{"no_certificates_found"});
  TestEnv broken;
  EXPECT_EQ(collectSSLCertsExpiry(broken.env), Lines{"no_certificates_found"});
}

// The real script over a scratch tree: the same classification with the paths swapped for
// a temporary directory, so the host's own certificates do not decide the outcome.
TEST(SSLCertsExpiry, ScriptClassifiesRealCertificates) {
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dirTemplate[] = "/tmp/vela-certs-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  std::string dir = dirTemplate;
  SystemProcessRunner real;
  auto made = runCommand(real,
                         "cd " + dir + " && "
                         "openssl req -x509 -newkey rsa:2048 -nodes -keyout k1 -out soon.pem "
                         "-days 5 -subj /CN=a 2>/dev/null && "
                         "openssl req -x509 -newkey rsa:2048 -nodes -keyout k2 -out later.crt "
                         "-days 60 -subj /CN=b 2>/dev/null && "
                         "openssl req -x509 -newkey rsa:2048 -nodes -keyout k3 -out far.cer "
                         "-days 365 -subj /CN=c 2>/dev/null && "
                         "echo 'not a certificate' > junk.pem");
  ASSERT_TRUE(made.has_value()) << made.error().message();

  std::string script = kCertificateExpiryScript;
  auto at = script.find("/etc /opt /usr/local");
  // The search paths must appear in the script exactly like this; otherwise the test stops here
  // instead of scanning the host.
  ASSERT_NE(at, std::string::npos);
  script.replace(at, std::string("/etc /opt /usr/local").size(), dir);
  auto out = runCommand(real, script);
  ASSERT_TRUE(out.has_value());
  auto lines = parseCertificateReport(*out);
  // Sorting makes the indexes below independent of the order in which the script finds files.
  // far.cer and junk.pem must not be reported.
  std::sort(lines.begin(), lines.end());
  // A certificate made in this very second still has its full days left.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0] == "later.crt|OK|59_days" || lines[0] == "later.crt|OK|60_days") << lines[0];
  EXPECT_TRUE(lines[1] == "soon.pem|CRITICAL|4_days" || lines[1] == "soon.pem|CRITICAL|5_days")
      << lines[1];
  runCommand(real, "rm -rf " + dir);
}

}  // namespace
}  // namespace vela
