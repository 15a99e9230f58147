// The line shape of every PostgreSQL metric of the engine's table, shared by the tests against
// the local cluster and those against servers of every major version.
#pragma once

#include <cstddef>
#include <span>

namespace vela::pgtest {

// Field patterns of the shape table.
#define N "\\d+"
#define DEC "-?\\d+(\\.\\d+)?"
#define NAME "[^|]+"
#define QUALIFIED "[^|.]+\\.[^|]+"
#define SIZE "\\d+ (bytes|kB|MB|GB|TB)"
#define STAMP "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d(\\.\\d+)?[+-]\\d\\d(:\\d\\d)?"
#define LSN "[0-9A-F]+/[0-9A-F]+"
#define BOOL "(true|false)"

#define INTERVAL "(-?\\d+ days? )?-?\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?"

inline constexpr size_t kAny = 1000;

struct ShapeCase {
  const char* metric;
  const char* line;  // every line must match
  size_t minLines;   // on the local cluster with the catalogue fixture in place
  size_t maxLines;
};

// Every PostgreSQL metric name with the shape of each of its lines. Lower bounds of 1 for
// listings hold on the local cluster because the catalogue fixture creates rows; a metric
// whose bounds are both 1 gives its one line on every server.
std::span<const ShapeCase> catalogueShapes();

}  // namespace vela::pgtest
