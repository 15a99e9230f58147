#include "collect/psql.h"

#include <cstdlib>

#include "common/console.h"
#include "common/run_context.h"
#include "base/text.h"

namespace vela {

Psql::Psql(RunContext& ctx, ProcessRunner& runner, FileSystem fs, unsigned uid)
    : ctx_(ctx), runner_(runner), fs_(std::move(fs)), uid_(uid) {}

std::vector<std::string> Psql::commandFor(std::string_view program, std::string_view sql) const {
  if (uid_ != 0) return {std::string(program), "-t", "-A", "-c", std::string(sql)};
  // The login shell of postgres parses this line inside double quotes, where the double
  // quote, the backslash, '$' and '`' keep a meaning of their own. Escaping all four makes the
  // statement reach psql byte for byte (a dollar-quoted body or a regular expression would be mangled otherwise).
  std::string escaped;
  for (char c : sql) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') escaped += '\\';
    escaped += c;
  }
  std::string line = "psql -t -A -c \"" + escaped + "\"";
  return {"su", "-", "postgres", "-c", line};
}

std::string Psql::findPsqlPath() {
  if (!ctx_.psqlPathFlag.empty() && fs_.exists(ctx_.psqlPathFlag)) {
    if (ctx_.verbose) out("🔍 Using psql from --psql-path: " + ctx_.psqlPathFlag + "\n");
    return ctx_.psqlPathFlag;
  }
  if (const char* env = std::getenv("PG_VELA_PSQL"); env && *env && fs_.exists(env)) {
    if (ctx_.verbose) out("🔍 Using psql from PG_VELA_PSQL: " + std::string(env) + "\n");
    return env;
  }
  static const char* const patterns[] = {"/usr/pgsql-*/bin/psql", "/usr/local/pgsql/bin/psql",
                                         "/opt/pgsql/bin/psql",   "/usr/local/bin/psql",
                                         "/usr/bin/psql",         "/bin/psql"};
  for (const char* pattern : patterns) {
    auto matches = fs_.glob(pattern);
    // Byte-wise order, not numeric: among pgsql-9.6 and pgsql-16 the last is pgsql-9.6.
    if (!matches.empty() && fs_.exists(matches.back())) {
      if (ctx_.verbose) out("🔍 Found psql at: " + matches.back() + "\n");
      return matches.back();
    }
  }
  if (auto which = runChecked(runner_, {"which", "psql"})) {
    std::string path(trimSpace(*which));
    if (!path.empty()) {
      if (ctx_.verbose) out("🔍 Found psql via which: " + path + "\n");
      return path;
    }
  }
  if (ctx_.verbose) out("⚠️  Could not detect psql path, assuming it's in PATH\n");
  return "psql";
}

Status Psql::checkPsqlCommand() {
  auto result = runChecked(runner_, {ctx_.psqlPath, "--version"});
  if (!result) return fail(result.error());
  return {};
}

Status Psql::testPostgreSQLConnection() {
  // psql by name: a non-root agent relies on the search path of its own environment.
  ProcessOptions options;
  options.mergeStderr = true;
  options.timeout = kStatementTimeLimit;
  auto result = runner_.run(commandFor("psql", "SELECT version()"), options);
  if (!result) return fail(Error::wrap("connection failed: ", result.error()));
  if (!result->ok()) return fail("connection failed: " + result->failureText());
  if (result->out.empty()) return fail("empty response from PostgreSQL");
  return {};
}

std::string Psql::getPostgresVersion() {
  ProcessOptions options;
  options.timeout = kStatementTimeLimit;
  auto output = runChecked(runner_, commandFor(ctx_.psqlPath, "SELECT version()"), options);
  if (!output) return "Unknown";
  auto parts = fields(*output);
  return parts.size() >= 2 ? parts[1] : "Unknown";
}

Result<std::vector<std::string>> Psql::executeQuery(std::string_view label, std::string_view sql) {
  (void)label;
  if (!ctx_.pgAvailable) return std::vector<std::string>{};

  ++ctx_.queryCount;
  auto start = std::chrono::steady_clock::now();
  if (uid_ != 0) {
    out(sprintf("DEBUG: Running as user UID=%u, direct psql\n", uid_));
  } else {
    out(sprintf("DEBUG: Running as ROOT (UID=%u), using su - postgres\n", uid_));
  }
  ProcessOptions options;
  options.timeout = kStatementTimeLimit;
  auto output = runChecked(runner_, commandFor("psql", sql), options);
  if (!output) return fail(output.error());

  // Rows are kept as psql printed them: only empty lines go, a row of blanks is a value.
  std::vector<std::string> lines;
  for (auto& line : split(trimSpace(*output), '\n')) {
    if (!line.empty()) lines.push_back(std::move(line));
  }
  double seconds = secondsSince(start);
  if (seconds > ctx_.slowestSeconds) ctx_.slowestSeconds = seconds;
  return lines;
}

}  // namespace vela
