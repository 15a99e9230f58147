/*
 * Joins the statement tables of the families into one catalogue and runs single statements from
 * it. collector looks a name up once and returns a function around the Statement it found; when
 * called, that function has collect choose the SQL, run it through env.psql and fit the lines to
 * the statement's shape. Lookups refer to the tables instead of copying them.
 */
#include "collect/pg/catalogue.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "collect/pg/families.h"
#include "collect/psql.h"
#include "common/run_context.h"

namespace vela::pg {

namespace {

std::array<std::span<const Statement>, 10> families() {
  return {activityStatements(),    queryStatements(),  connectionStatements(),
          securityStatements(),    configStatements(), cacheStatements(),
          replicationStatements(), vacuumStatements(), lockStatements(),
          tableStatements()};
}

}  // namespace

std::vector<Statement> statements() {
  std::vector<Statement> all;
  for (auto family : families()) {
    all.insert(all.end(), family.begin(), family.end());
  }
  return all;
}

const Statement* findStatement(std::string_view operation) {
  for (auto family : families()) {
    // s must be a reference: its address then points into the family's table, not at a loop copy.
    for (const Statement& s : family) {
      if (s.operation == operation) return &s;
    }
  }
  return nullptr;
}

Result<Lines> collect(const Statement& statement, CollectEnv& env) {
  if (statement.shape.kind == Shape::Fixed) return Lines{std::string(statement.shape.line)};

  // Only a statement that differs by release needs the version (read once per run).
  std::string_view sql = statement.sql;
  // Without PostgreSQL the version is not asked for and the base SQL stays.
  if (statement.newerFrom != 0 && env.ctx.pgAvailable) {
    sql = statement.sqlFor(env.psql.serverVersionNum());
  }
  auto lines = env.psql.executeQuery(statement.operation, sql);
  if (!lines) return fail(lines.error());
  if (statement.shape.kind == Shape::FirstLine) {
    if (lines->empty()) return Lines{std::string(statement.shape.line)};
    lines->resize(1);
  }
  return lines;
}

Collector collector(std::string_view operation) {
  const Statement* statement = findStatement(operation);
  // An unknown name stops the program when the collector is created, not when it first runs.
  if (statement == nullptr) {
    std::fprintf(stderr, "pg_vela: no PostgreSQL statement for collector %.*s\n",
                 static_cast<int>(operation.size()), operation.data());
    std::abort();
  }
  return [statement](CollectEnv& env) { return collect(*statement, env); };
}

}  // namespace vela::pg
