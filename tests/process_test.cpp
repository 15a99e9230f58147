#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "common/run_context.h"
#include "common/system.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/psql.h"

namespace vela {
namespace {

TEST(ProcessRunner, CapturesOutputAndReportsFailuresAsShellsDo) {
  SystemProcessRunner runner;
  auto ok = runCommand(runner, "printf 'a b\\n'; echo hidden >&2");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "a b\n");  // standard error is not part of the output

  auto exited = runCommand(runner, "echo partial; exit 3");
  ASSERT_FALSE(exited.has_value());
  EXPECT_EQ(exited.error().message(), "exit status 3");

  auto missing = runChecked(runner, {"no-such-program-vela"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "exec: \"no-such-program-vela\": executable file not found in $PATH");
}

TEST(ProcessRunner, StreamsTimeLimitsAndInput) {
  SystemProcessRunner runner;
  ProcessOptions merged;
  merged.mergeStderr = true;
  auto both = runner.run({"sh", "-c", "echo out; echo err >&2"}, merged);
  ASSERT_TRUE(both.has_value());
  EXPECT_NE(both->out.find("err"), std::string::npos);

  ProcessOptions limited;
  limited.timeout = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  // The grandchild sleep must die with its shell, or the pipe would stay open for 30 s.
  auto slow = runner.run({"sh", "-c", "sleep 30 & sleep 30"}, limited);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->timedOut);
  EXPECT_FALSE(slow->ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));

  ProcessOptions fed;
  fed.stdinText = "3\n";
  auto echoed = runner.run({"cat"}, fed);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(echoed->out, "3\n");

  // Without input, standard input is empty rather than the test's own.
  auto empty = runner.run({"cat"}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->out, "");
}

// True while `pid` names a process that still runs (a zombie waiting for init has ended).
bool stillRuns(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcessRunner, TimeLimitKillsTheWholeTree) {
  SystemProcessRunner runner;
  ProcessOptions limited;
  limited.timeout = std::chrono::milliseconds(300);

  // A descendant in a session of its own (as su -c makes) is outside the process group, and
  // a program that closed its output no longer holds the pipe open: both must still end.
  auto escaped = runner.run({"sh", "-c", "setsid sleep 30 & echo $!; sleep 30"}, limited);
  ASSERT_TRUE(escaped.has_value());
  EXPECT_TRUE(escaped->timedOut);
  EXPECT_EQ(escaped->failureText(), "time limit of 300ms exceeded, killed");
  pid_t grandchild = static_cast<pid_t>(std::atoi(escaped->out.c_str()));
  ASSERT_GT(grandchild, 0) << escaped->out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (stillRuns(grandchild) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(stillRuns(grandchild)) << "the escaped sleep survived its time limit";

  auto start = std::chrono::steady_clock::now();
  auto closed = runner.run({"sh", "-c", "exec >&- 2>&-; sleep 30"}, limited);
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

TEST(ProcessRunner, ChildrenSpeakTheCLocaleWithoutTheTerminal) {
  const char* saved = std::getenv("LC_ALL");
  std::string keep = saved ? saved : "";
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  SystemProcessRunner runner;
  // "ps -o tty=" shows "?" for a process without a controlling terminal.
  auto out = runCommand(runner, "echo \"$LC_ALL\"; ps -o tty= -p $$");
  if (saved) ::setenv("LC_ALL", keep.c_str(), 1); else ::unsetenv("LC_ALL");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto lines = split(*out, '\n');
  ASSERT_GE(lines.size(), 2u) << *out;
  EXPECT_EQ(lines[0], "C");
  EXPECT_EQ(trimSpace(lines[1]), "?") << "the child still has a controlling terminal";
}

// An operator runs the agent at a terminal; the server asks psql for a password that psql
// cannot find. psql must fail at once (the run then goes to operating-system-only mode), not
// be stopped by the terminal while the agent waits for it.
TEST(ProcessRunner, PsqlWantingAPasswordAtATerminalFailsAtOnce) {
  if (::access("/usr/bin/psql", X_OK) != 0) GTEST_SKIP() << "psql is not installed";
  int master = -1;
  pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A session leader at the terminal's foreground, as a login shell is.
    ::setenv("PGHOST", "127.0.0.1", 1);  // a host connection: the cluster asks for a password
    ::setenv("PGPORT", "5432", 1);
    ::setenv("PGUSER", "postgres", 1);
    ::setenv("PGPASSFILE", "/nonexistent/pgpass", 1);
    ::unsetenv("PGPASSWORD");
    RunContext ctx;
    SystemProcessRunner runner;
    Psql psql(ctx, runner, FileSystem("/"), 1000);  // a non-root agent runs psql directly
    Status status = psql.testPostgreSQLConnection();
    std::fprintf(stdout, "\nRESULT:%s\n", status ? "connected" : status.error().message().c_str());
    std::fflush(stdout);
    ::_exit(status ? 1 : 0);
  }
  std::string screen;
  int waitStatus = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 50) > 0) {
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) screen.append(buf, static_cast<size_t>(n));
    }
    if (::waitpid(child, &waitStatus, WNOHANG) == child) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    ::kill(child, SIGKILL);  // the stopped psql then gets SIGHUP from the orphaned group
    ::waitpid(child, &waitStatus, 0);
  }
  ::close(master);
  ASSERT_TRUE(ended) << "the connection test was still waiting after 5 s; terminal showed:\n"
                     << screen;
  EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << screen;
  EXPECT_NE(screen.find("RESULT:connection failed: exit status 2"), std::string::npos) << screen;
}

TEST(HostHelpers, HostNameAndJitterWithoutRange) {
  // The kernel's node name is what gethostname reads; the helper must not shorten or decorate it.
  std::ifstream node("/proc/sys/kernel/hostname");
  std::string expected;
  std::getline(node, expected);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(getHostname(), expected);

  // Without a range there is no draw: nothing is printed even when verbose.
  ::testing::internal::CaptureStdout();
  applyJitter(3, 3, true);
  applyJitter(4, 2, true);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace vela
