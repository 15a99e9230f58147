// psql access: the root path through "su - postgres", the direct path of a non-root agent
// (run for real as the postgres account through runuser), a server that is not there, the
// output lines, the version text and the choice of the psql executable.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "common/run_context.h"
#include "base/text.h"
#include "collect/psql.h"
#include "tests/pg/pg_test_support.h"

namespace vela {
namespace {

using pgtest::LiveCollectEnv;

// Restores an environment variable when the scope ends.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. Only the name's pointer is kept, so it must
  // outlive this object, as a string literal does.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh directory under /tmp, deleted with its content at the end of the scope. writeFile
// appends its path directly to the directory, so the path must begin with a slash.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/vela_psql_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  void writeFile(const std::string& relative, const std::string& content, bool executable) {
    std::filesystem::path file = path_ + relative;
    std::filesystem::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the content is complete and no
    // writer is open when a test executes the file.
    std::ofstream(file) << content;
    if (executable) ::chmod(file.c_str(), 0755);
  }

 private:
  std::string path_;
};

TEST(PsqlRoot, StatementReachesPsqlByteForByteThroughSu) {
  LiveCollectEnv live;
  // Double quotes, a dollar-quoted body, a backslash, a variable reference and a command
  // substitution: each means something to the login shell that runs psql.
  const std::string sql =
      "SELECT 'a\"b' || $body$c\\d $HOME `id` \"e\"$body$ AS \"quoted column\"";
  auto lines = live.psql.executeQuery("test", sql);
  ASSERT_TRUE(lines) << lines.error().message();
  // The answer is a"b joined to the body c\d and so on. An expanded $HOME or `id` would show up
  // here as a path or a list of ids; the column heading must not appear at all.
  EXPECT_EQ(*lines, (std::vector<std::string>{"a\"bc\\d $HOME `id` \"e\""}));
}

TEST(PsqlRoot, OutputLinesCountersConnectionAndVersion) {
  LiveCollectEnv live;
  auto lines = live.psql.executeQuery(
      "test", "SELECT 'a|b' UNION ALL SELECT E'first\\n\\n\\nsecond' UNION ALL SELECT NULL");
  ASSERT_TRUE(lines) << lines.error().message();
  // Three rows give three lines, but not one each: the second row holds two texts with blank lines
  // between them, which are dropped, and NULL prints as an empty line and is dropped too. The bar
  // inside a|b stays as data.
  EXPECT_EQ(*lines, (std::vector<std::string>{"a|b", "first", "second"}));
  EXPECT_EQ(live.ctx.queryCount, 1);
  EXPECT_GT(live.ctx.slowestSeconds, 0.0);

  auto rejected = live.psql.executeQuery("test", "SELECT * FROM no_such_table");
  ASSERT_FALSE(rejected);
  // Status 1 is a statement the server refused; a failed connection gives 2, as the child test
  // below expects. The refused statement still counts as a query.
  EXPECT_EQ(rejected.error().message(), "exit status 1");
  EXPECT_EQ(live.ctx.queryCount, 2);

  EXPECT_TRUE(live.psql.testPostgreSQLConnection());
  EXPECT_TRUE(std::regex_match(live.psql.getPostgresVersion(), std::regex("15\\.\\d+")))
      << live.psql.getPostgresVersion();
  // The number holds the major version times 10000 plus the minor one, so 150004 / 10000 is 15.
  EXPECT_EQ(live.ctx.pgVersionNum / 10000, 15);
}

TEST(PsqlRoot, WithoutPostgreSQLNothingStarts) {
  LiveCollectEnv live(0, /*pgAvailable=*/false);
  auto lines = live.psql.executeQuery("test", "SELECT 1");
  // A missing server is not an error here: the caller gets an empty list, and neither a process
  // nor a query is counted.
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
  EXPECT_EQ(live.runner.started, 0);
  EXPECT_EQ(live.ctx.queryCount, 0);
}

// Runs in a child process as the postgres account, started by the test below.
TEST(PsqlChild, DirectPsqlHonoursThePGEnvironment) {
  if (!pgtest::isChildRun()) GTEST_SKIP() << "runs as postgres inside PsqlNonRoot";
  LiveCollectEnv live(::getuid());
  ASSERT_NE(::getuid(), 0u);
  auto database = live.psql.executeQuery("test", "SELECT current_database()");
  ASSERT_TRUE(database) << database.error().message();
  // template1 comes from the PGDATABASE that the parent test passes in. Without it psql would pick
  // the database named after the user, postgres, so this value proves the environment was used.
  EXPECT_EQ(*database, std::vector<std::string>{"template1"});
  EXPECT_TRUE(live.psql.testPostgreSQLConnection());

  // Nothing listens on this port: the connection test fails with psql's exit status, the
  // statements fail, the version is unknown.
  ::setenv("PGPORT", "1", 1);
  auto down = live.psql.testPostgreSQLConnection();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "connection failed: exit status 2");
  EXPECT_FALSE(live.psql.executeQuery("test", "SELECT 1"));
  EXPECT_EQ(live.psql.getPostgresVersion(), "Unknown");
}

TEST(PsqlNonRoot, RunsPsqlDirectlyAsItsOwnUser) {
  if (pgtest::isChildRun()) GTEST_SKIP();
  auto child = pgtest::runSelfAs("postgres", "PsqlChild.DirectPsqlHonoursThePGEnvironment",
                                 {{"PGDATABASE", "template1"}, {"PGHOST", "/var/run/postgresql"}});
  EXPECT_EQ(child.exitStatus, 0) << child.output;
  // Exit status 0 is not enough, since gtest also returns it when the filter matches nothing or
  // the test skips itself. This line appears only if the one test ran and passed.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
  // Shows that the child took the direct path, and under the uid of the postgres account.
  EXPECT_NE(child.output.find("DEBUG: Running as user UID=" +
                              std::to_string(pgtest::postgresUid()) + ", direct psql"),
            std::string::npos)
      << child.output;
}

// Version and number are read separately from the two sides of the bar. "PostgreSQL|130000" has no
// second word, so the version is Unknown while the number is 130000; "17x" is not wholly numeric,
// so the number is 0 while the version is 17.1. In the last case the text is well formed, but exit
// status 2 discards both.
TEST(PsqlVersion, SecondWordOfTheAnswerOrUnknownAndTheVersionNumber) {
  // A non-root agent asks the psql it found; a script stands in for it.
  struct Case {
    const char* name;
    const char* script;
    const char* version;
    int number;
  };
  const Case cases[] = {
      {"debian", "echo ' PostgreSQL 15.4 (Debian 15.4-1) on x86_64-pc-linux-gnu, 64-bit|150004'",
       "15.4", 150004},
      {"bare", "echo 'PostgreSQL 16.2|160002'", "16.2", 160002},
      {"no number", "echo 'PostgreSQL 16.2 on x86_64'", "16.2", 0},
      {"number not numeric", "echo 'PostgreSQL 17.1 on x86_64|17x'", "17.1", 0},
      {"one word", "echo 'PostgreSQL|130000'", "Unknown", 130000},
      {"empty", "true", "Unknown", 0},
      {"failure", "echo 'PostgreSQL 15.4|150004'; exit 2", "Unknown", 0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    dir.writeFile("/psql", std::string("#!/bin/sh\n") + c.script + "\n", true);
    // The uid is only what Psql is told; the test process keeps its own account. A value other
    // than 0 selects the direct path, which runs the script without su.
    LiveCollectEnv live(/*uid=*/1000);
    live.ctx.psqlPath = dir.path() + "/psql";
    // A starting value that no case expects: the cases with 0 pass only if the call really resets
    // the number.
    live.ctx.pgVersionNum = 99;
    EXPECT_EQ(live.psql.getPostgresVersion(), c.version) << c.name;
    EXPECT_EQ(live.ctx.pgVersionNum, c.number) << c.name;
  }
}

TEST(PsqlVersion, ReadOnceEvenWhenItFailed) {
  TempDir dir;
  dir.writeFile("/psql", "#!/bin/sh\nexit 2\n", true);
  LiveCollectEnv live(/*uid=*/1000);
  live.ctx.psqlPath = dir.path() + "/psql";
  EXPECT_EQ(live.psql.serverVersionNum(), 0);
  EXPECT_EQ(live.psql.serverVersionNum(), 0);
  // A failed read yields 0, and that 0 is remembered like a real version: the second call starts
  // no process.
  EXPECT_EQ(live.runner.started, 1);

  // The same rule with the other entry point first: getPostgresVersion fails, and serverVersionNum
  // then reuses its result instead of asking again.
  LiveCollectEnv again(/*uid=*/1000);
  again.ctx.psqlPath = dir.path() + "/psql";
  (void)again.psql.getPostgresVersion();
  EXPECT_EQ(again.psql.serverVersionNum(), 0);
  EXPECT_EQ(again.runner.started, 1);
}

// Each case builds a small file tree and expects the path as seen from inside it, without the
// temporary root. The comparison within a pattern is by bytes, not by version: '9' sorts after
// '1', so pgsql-9.6 is chosen over pgsql-16. The files are empty because the search only looks for
// them and runs none.
TEST(PsqlPath, FlagEnvironmentPatternsInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<const char*> files;  // under the file-system root
    const char* flag;
    const char* env;
    const char* expected;
  };
  const Case cases[] = {
      {"flag wins", {"/opt/my/psql", "/usr/bin/psql"}, "/opt/my/psql", nullptr, "/opt/my/psql"},
      {"missing flag falls through to the environment",
       {"/opt/env/psql", "/usr/bin/psql"}, "/opt/none/psql", "/opt/env/psql", "/opt/env/psql"},
      {"missing environment falls through to the patterns",
       {"/usr/bin/psql"}, nullptr, "/opt/none/psql", "/usr/bin/psql"},
      {"byte-wise last of a pattern", {"/usr/pgsql-9.6/bin/psql", "/usr/pgsql-16/bin/psql",
                                       "/usr/bin/psql"}, nullptr, nullptr,
       "/usr/pgsql-9.6/bin/psql"},
      {"earlier pattern first", {"/usr/local/pgsql/bin/psql", "/usr/bin/psql"}, nullptr, nullptr,
       "/usr/local/pgsql/bin/psql"},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const char* f : c.files) root.writeFile(f, "", true);
    // A null env also hides a PG_VELA_PSQL set on the machine, which would otherwise decide the
    // cases meant for the patterns.
    ScopedEnv env("PG_VELA_PSQL", c.env);
    RunContext ctx;
    ctx.psqlPathFlag = c.flag ? c.flag : "";
    SystemProcessRunner runner;
    Psql psql(ctx, runner, FileSystem(root.path()), 0);
    EXPECT_EQ(psql.findPsqlPath(), c.expected) << c.name;
  }
}

TEST(PsqlPath, ClientCheckRunsTheChosenExecutable) {
  RunContext ctx;
  SystemProcessRunner runner;
  Psql psql(ctx, runner, FileSystem("/"), 0);
  // Set after psql was constructed, so the check has to read the path from ctx at each call. The
  // first expectation needs a real client at this path.
  ctx.psqlPath = "/usr/bin/psql";
  EXPECT_TRUE(psql.checkPsqlCommand());
  ctx.psqlPath = "/nonexistent/psql";
  EXPECT_FALSE(psql.checkPsqlCommand());
}

}  // namespace
}  // namespace vela
