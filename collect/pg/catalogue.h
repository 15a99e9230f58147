// The PostgreSQL metric catalogue: every PostgreSQL collector as one row of data.
//
// Almost all PostgreSQL collectors send one fixed statement through `Psql::executeQuery` and
// differ only in the SQL and in what they keep of its output, so each is a `Statement` row
// (operation name, shape, SQL) in the family file of its schedule group (activity.cpp,
// queries.cpp, ... tables.cpp), and three small shapes turn rows into collectors:
//   - all lines: the statement's non-empty output lines as psql printed them;
//   - first line: only the first line, or a fixed default when the statement printed none;
//   - fixed answer: one constant line, without starting psql.
// Statements are sent byte for byte as written. Where a server release renamed or moved what a
// statement reads, the row carries a second statement for servers from that release on
// (`newerFrom`, a server_version_num) that gives the same line; the choice uses the version the
// run read once. A statement the server cannot run (missing extension, column, function or
// privilege) makes the metric fail. Errors from psql are returned unchanged; a first-line collector returns the error, not
// its default. Without PostgreSQL (`pgAvailable` false) no psql starts: all-lines collectors
// return no lines and first-line collectors their default.
#pragma once

#include <string_view>
#include <vector>

#include "collect/collector.h"

namespace vela::pg {

struct Shape {
  enum Kind { AllLines, FirstLine, Fixed };
  Kind kind = AllLines;
  // The default line of a first-line collector, or the constant line of a fixed answer.
  std::string_view line;
};

inline constexpr Shape allLines{Shape::AllLines, {}};
constexpr Shape firstLine(std::string_view fallback) { return {Shape::FirstLine, fallback}; }
constexpr Shape fixedAnswer(std::string_view line) { return {Shape::Fixed, line}; }

struct Statement {
  std::string_view operation;  // the collector's operation name, e.g. "collectPGDatabaseSize"
  Shape shape;
  std::string_view sql;  // empty for a fixed answer
  // Servers whose server_version_num is at least `newerFrom` run `newerSql` instead; 0: every
  // server runs `sql`.
  int newerFrom = 0;
  std::string_view newerSql = {};

  // The statement for a server; an unknown version (0) gets `sql`.
  std::string_view sqlFor(int serverVersionNum) const {
    return newerFrom != 0 && serverVersionNum >= newerFrom ? newerSql : sql;
  }
};

// Every row of the catalogue, family by family.
std::vector<Statement> statements();
// The row of an operation name, or nullptr.
const Statement* findStatement(std::string_view operation);

// Runs one row against the environment's psql.
Result<Lines> collect(const Statement& statement, CollectEnv& env);

// The collector of an operation name, for the engine's table. An operation without a row is a
// programming error caught when the table is built: the process stops with a message.
Collector collector(std::string_view operation);

}  // namespace vela::pg
