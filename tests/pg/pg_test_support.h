// Helpers for the tests that run against the local PostgreSQL 15 cluster.
//
// `LiveCollectEnv` is the environment a root agent collects in: a real process runner, psql
// through "su - postgres", `pgAvailable` set. `postgresSql` runs fixture statements directly
// as the postgres account (runuser, no shell), so fixtures never go through the code under
// test. `BackgroundSession` keeps a program running (a session that holds a lock, a WAL
// receiver) and ends its whole process group when destroyed. `runSelfAs` re-runs this test
// binary as another account with a gtest filter, for the paths a non-root agent takes.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "common/run_context.h"
#include "base/build_settings.h"
#include "base/process.h"
#include "collect/collector.h"
#include "collect/psql.h"

namespace vela::pgtest {

// A process runner that counts the programs it starts and otherwise runs them for real.
class CountingRunner : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) override {
    ++started;
    return real_.run(argv, options);
  }
  int started = 0;

 private:
  SystemProcessRunner real_;
};

struct LiveCollectEnv {
  explicit LiveCollectEnv(unsigned uid = 0, bool pgAvailable = true);

  RunContext ctx;
  CountingRunner runner;
  Psql psql;
  CollectEnv env;
};

// Runs statements (each its own -c, so each commits on its own) as the postgres account in
// `database` (through runuser when the test runs as root); stops at the first error. Returns psql's output in tuples-only unaligned form.
Result<std::string> postgresSql(const std::vector<std::string>& statements,
                                const std::string& database = "postgres");

// The only line of a one-row, one-column answer, or the error.
Result<std::string> postgresValue(const std::string& statement,
                                  const std::string& database = "postgres");

// Drops the databases named `prefix` + a process id (+ anything) and the roles named
// `rolePrefix` + a process id, whose process is gone: what killed test runs left behind.
void dropLeftoversOfDeadRuns(const std::string& prefix, const std::string& rolePrefix = "");

// Polls `statement` until it answers `expected` or `seconds` pass; true when it did.
bool waitForValue(const std::string& statement, const std::string& expected, double seconds,
                  const std::string& database = "postgres");

class BackgroundSession {
 public:
  // Starts argv in a process group of its own, output discarded.
  explicit BackgroundSession(const std::vector<std::string>& argv);
  ~BackgroundSession();
  BackgroundSession(const BackgroundSession&) = delete;
  BackgroundSession& operator=(const BackgroundSession&) = delete;

  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// An exclusive lock on a file under /tmp, held until destruction (or the process's end), so
// that test processes sharing cluster-wide state (extensions, slots) run one at a time.
class ClusterLock {
 public:
  explicit ClusterLock(const std::string& name);
  ~ClusterLock();
  ClusterLock(const ClusterLock&) = delete;
  ClusterLock& operator=(const ClusterLock&) = delete;

 private:
  int fd_ = -1;
};

struct ChildRun {
  int exitStatus = -1;
  std::string output;
};

// Runs this test binary as `user` through runuser with `--gtest_filter=<filter>` and the
// environment additions `env` (plus VELA_PG_CHILD=1, which child-only tests require).
ChildRun runSelfAs(const std::string& user, const std::string& filter,
                   const std::map<std::string, std::string>& env);

// True in a process started by runSelfAs.
bool isChildRun();

// The user id of the postgres account.
unsigned postgresUid();

}  // namespace vela::pgtest
