// Reading JSON that comes from outside with a bound on its nesting.
//
// nlohmann::json parses deep documents without recursion, but dumping or comparing one
// recurses once per level: a body nested 80,000 levels deep overflows the stack. Such text is
// refused before it is parsed: a scan that follows strings and escapes counts the open arrays
// and objects and stops at the first level past the limit. PostgreSQL's jsonb has a depth limit
// of its own, far above this one.
//
// Failures are `Rejection`s with status 400: not JSON, nested too deeply.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/core/rejection.h"

namespace vela::central {

inline constexpr int kMaxJsonDepth = 64;

// The deepest nesting of arrays and objects in `text`, counting stops once past `limit`
// (which is then returned as limit + 1). Text that is not JSON still gets a figure.
int jsonDepth(std::string_view text, int limit);

// The parsed document when it is JSON nested at most `maxDepth` levels.
Checked<nlohmann::json> parseBoundedJson(std::string_view text, int maxDepth = kMaxJsonDepth);

// An optional text member of an object: absent or null leaves `out` as it is and gives true;
// any type but text gives false (a shape error, never an exception).
bool textMember(const nlohmann::json& object, const char* name, std::string& out);

}  // namespace vela::central
