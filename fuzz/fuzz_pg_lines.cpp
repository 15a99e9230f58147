// What the agent makes of psql's output: the rows of a statement, the server version, the
// catalogue's first-line and all-lines collectors and the payload lines framed from them. The
// input is what psql printed, served by a runner that starts nothing.
#include "base/build_settings.h"
#include "collect/engine.h"
#include "collect/pg/catalogue.h"
#include "collect/psql.h"
#include "common/run_context.h"
#include "fuzz/fuzz_support.h"

using namespace vela;
using namespace vela::fuzz;

namespace {

const pg::Statement& statementOfShape(pg::Shape::Kind kind) {
  static const std::vector<pg::Statement> all = pg::statements();
  for (const auto& s : all) {
    if (s.shape.kind == kind && s.newerFrom == 0) return s;
  }
  std::abort();
}

// The payload lines of one metric: each is "TAG|..." except the closing duration of a metric
// that is not a single short line, and there are as many as the collector gave (plus that
// duration).
void checkFraming(const Result<Lines>& outcome) {
  PayloadWriter writer;
  writeMetricLines(writer, "FUZZ", outcome, 0.25);
  writer.flush();
  std::string_view payload = writer.bytes();
  check(!payload.empty() && payload.back() == '\n', "payload ends with a line feed");
  check(payload.find('\r') == std::string_view::npos, "payload holds no carriage return");
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < payload.size();) {
    size_t end = payload.find('\n', start);
    lines.push_back(payload.substr(start, end - start));
    start = end + 1;
  }
  const bool oneLine = !outcome || (outcome->size() == 1 && countOf((*outcome)[0], '|') < 3);
  const size_t expected = oneLine ? 1 : outcome->size() + 1;
  check(lines.size() == expected, "one payload line per collector line", payload);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!oneLine && i + 1 == lines.size()) {
      check(lines[i] == "0.250", "the metric closes with its duration", lines[i]);
    } else {
      check(lines[i].starts_with("FUZZ|"), "a metric line starts with its tag", lines[i]);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  silenceStandardOutput();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CannedRunner runner(input);
  RunContext ctx;
  ctx.pgAvailable = true;
  ctx.psqlPath = "psql";
  Psql psql(ctx, runner, FileSystem("/"), 1000);

  auto rows = psql.executeQuery("fuzz", "SELECT 1");
  check(rows.has_value(), "canned output is rows");
  for (const auto& row : *rows) {
    check(!row.empty(), "no empty row");
    check(row.find('\n') == std::string::npos, "a row is one line", row);
  }

  std::string version = psql.getPostgresVersion();
  check(!version.empty() && version.find_first_of(" \t\n") == std::string::npos,
        "version is one word", version);
  check(ctx.pgVersionNum >= 0, "version number is not negative");

  BuildSettings settings;
  CollectEnv env{ctx, runner, FileSystem("/"), psql, settings};
  auto first = pg::collect(statementOfShape(pg::Shape::FirstLine), env);
  check(first.has_value() && first->size() == 1, "a first-line collector gives one line");
  checkFraming(first);
  auto all = pg::collect(statementOfShape(pg::Shape::AllLines), env);
  check(all.has_value() && all->size() == rows->size(), "an all-lines collector keeps every row");
  checkFraming(all);
  checkFraming(Result<Lines>(fail("psql failed")));
  return 0;
}
