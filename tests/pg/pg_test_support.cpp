/*
 * Runs SQL, child processes and locks for the tests that need a live PostgreSQL server. SQL goes
 * through postgresSql, which starts one psql process per call; postgresValue, waitForValue and
 * dropLeftoversOfDeadRuns build on it and so share its account and its error handling. runSelfAs
 * and isChildRun work as a pair through the variable VELA_PG_CHILD: the first sets it for the
 * binary it starts again, the second reads it there. BackgroundSession and ClusterLock each own
 * one resource, a process group or a descriptor, and give it up in their destructors.
 */
#include "tests/pg/pg_test_support.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/text.h"

extern char** environ;

namespace vela::pgtest {

// psql works on this object's own ctx and runner, which are declared before it and so are
// constructed first. A test can therefore change ctx after construction and psql follows it.
LiveCollectEnv::LiveCollectEnv(unsigned uid, bool pgAvailable)
    : psql(ctx, runner, FileSystem("/"), uid),
      env{ctx, runner, FileSystem("/"), psql, builtSettings()} {
  ctx.pgAvailable = pgAvailable;
  ctx.psqlPath = "psql";
}

Result<std::string> postgresSql(const std::vector<std::string>& statements,
                                const std::string& database) {
  // As root through runuser; a test already running as the postgres account runs psql itself.
  std::vector<std::string> argv = {"psql", "-X", "-q", "-t", "-A", "-v", "ON_ERROR_STOP=1",
                                   "-d", database};
  if (::getuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  for (const auto& s : statements) {
    argv.push_back("-c");
    argv.push_back(s);
  }
  SystemProcessRunner runner;
  ProcessOptions options;
  options.captureStderr = true;
  auto result = runner.run(argv, options);
  if (!result) return fail(result.error());
  // The exit status alone does not say which statement failed, so psql's captured error text joins
  // the message.
  if (!result->ok()) return fail(result->failureText() + ": " + result->err);
  return result->out;
}

Result<std::string> postgresValue(const std::string& statement, const std::string& database) {
  auto out = postgresSql({statement}, database);
  if (!out) return out;
  // psql ends the value with a newline; trimming it lets callers compare with ==. A NULL or an
  // answer without rows becomes an empty string.
  return std::string(trimSpace(*out));
}

void dropLeftoversOfDeadRuns(const std::string& prefix, const std::string& rolePrefix) {
  // Each line: the process id, a blank, the statement that drops the object.
  std::vector<std::string> queries = {
      "SELECT (regexp_match(datname, '^" + prefix + "([0-9]+)'))[1] || ' ' || "
      "format('DROP DATABASE %I WITH (FORCE)', datname) "
      "FROM pg_database WHERE datname ~ '^" + prefix + "[0-9]+'"};
  if (!rolePrefix.empty()) {
    queries.push_back("SELECT (regexp_match(rolname, '^" + rolePrefix + "([0-9]+)$'))[1] || ' ' || "
                      "format('DROP ROLE %I', rolname) "
                      "FROM pg_roles WHERE rolname ~ '^" + rolePrefix + "[0-9]+$'");
  }
  auto lines = postgresSql(queries);
  if (!lines) return;
  for (const auto& line : nonEmptyLines(*lines)) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(line.substr(0, blank).c_str()));
    // Signal 0 only asks whether the process exists. ESRCH means it is gone; EPERM means it lives
    // under another account, so its objects stay. Each drop is a call of its own, so one failure
    // does not stop the rest.
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) (void)postgresSql({line.substr(blank + 1)});
  }
}

bool waitForValue(const std::string& statement, const std::string& expected, double seconds,
                  const std::string& database) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  // A failed query counts as "not yet". The deadline is checked between queries only, so a slow
  // one can overrun it, and with zero seconds no query runs.
  while (std::chrono::steady_clock::now() < deadline) {
    auto value = postgresValue(statement, database);
    if (value && *value == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

BackgroundSession::BackgroundSession(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child the leader of a new group whose id is its own pid, which is what lets
  // the destructor signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno. On failure pid_ keeps -1 and
  // started() is false.
  if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

BackgroundSession::~BackgroundSession() {
  // Needed before the kill below: with pid_ at -1, -pid_ would be 1, the init process.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  // Fifty polls of 100 ms give the program about 5 seconds to end after SIGTERM before the group
  // gets SIGKILL.
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(-pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
}

ClusterLock::ClusterLock(const std::string& name) {
  // A flock belongs to the open file, not to the process. Without O_CLOEXEC a program started
  // meanwhile would inherit the descriptor and keep the lock after the destructor closes it.
  fd_ = ::open(("/tmp/" + name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) ::flock(fd_, LOCK_EX);
}

ClusterLock::~ClusterLock() {
  if (fd_ >= 0) ::close(fd_);
}

ChildRun runSelfAs(const std::string& user, const std::string& filter,
                   const std::map<std::string, std::string>& env) {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::vector<std::string> argv = {"runuser", "-u", user, "--", "env", "VELA_PG_CHILD=1"};
  // The variables are arguments of env, which runs after the change of account, so they reach the
  // child whatever runuser does to the environment.
  for (const auto& [key, value] : env) argv.push_back(key + "=" + value);
  argv.push_back(std::string(self, static_cast<size_t>(n)));
  argv.push_back("--gtest_filter=" + filter);
  SystemProcessRunner runner;
  ProcessOptions options;
  options.mergeStderr = true;
  // A child runs a whole band or waits on the server's own timers: far past the limit the
  // agent gives a single program.
  options.timeout = std::chrono::minutes(10);
  auto result = runner.run(argv, options);
  // The reason goes into output, so a test that prints output on failure shows why nothing ran.
  if (!result) return {-1, result.error().message()};
  return {result->exitStatus, result->out};
}

bool isChildRun() {
  const char* flag = std::getenv("VELA_PG_CHILD");
  return flag != nullptr && std::string(flag) == "1";
}

unsigned postgresUid() {
  const passwd* entry = ::getpwnam("postgres");
  return entry ? entry->pw_uid : 0;
}

}  // namespace vela::pgtest
