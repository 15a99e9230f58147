// PostgreSQL access through the psql client.
//
// The agent never opens a database connection itself: every statement runs as its own psql
// process in tuples-only, unaligned mode, one result row per line with columns joined by "|".
// Connection settings come from psql's own environment (PG* variables, .pgpass). As root the
// statement runs through "su - postgres -c" so that the postgres account's login environment
// applies; otherwise psql runs directly as the agent's user.
//
// Failures: a statement whose psql cannot start, exits non-zero or runs past its time limit
// returns the process error; nothing is retried.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"

namespace vela {

struct RunContext;

// Time limit of one psql process (a statement, the connection test, the version query). Heavy
// catalogue statements on a large server take seconds; a hung one is killed after 15, which
// still leaves 35 of the 50 seconds of the one-minute band to the delivery.
inline constexpr std::chrono::milliseconds kStatementTimeLimit{15000};

class Psql {
 public:
  // `uid` is the real user id that decides how psql runs; tests pass another one.
  Psql(RunContext& ctx, ProcessRunner& runner, FileSystem fs, unsigned uid);

  // The psql executable to use: the flag, PG_VELA_PSQL, the usual install locations, `which`,
  // or the bare name "psql".
  std::string findPsqlPath();
  // Succeeds when `ctx.psqlPath --version` runs and exits with status 0.
  Status checkPsqlCommand();
  // Succeeds when "SELECT version()" returns something.
  Status testPostgreSQLConnection();
  // The server's version number ("15.4"), or "Unknown".
  std::string getPostgresVersion();
  // The non-empty output lines of one statement. Without PostgreSQL (`pgAvailable` false) it
  // returns no lines and no error without starting anything.
  Result<std::vector<std::string>> executeQuery(std::string_view label, std::string_view sql);

  // The argument vector that runs `sql` with `program` in the way the user id calls for.
  std::vector<std::string> commandFor(std::string_view program, std::string_view sql) const;

 private:
  RunContext& ctx_;
  ProcessRunner& runner_;
  FileSystem fs_;
  unsigned uid_;
};

}  // namespace vela
