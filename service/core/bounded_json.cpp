/*
 * A plain byte scan measures nesting first, so only text within the limit reaches the nlohmann
 * parser, which then does all the syntax checking.
 */
#include "service/core/bounded_json.h"

namespace vela::central {

// Brackets inside strings do not count, so `["[["]` has depth 1.
int jsonDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return limit + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test above skips a closer with nothing open, which keeps the depth from going
      // negative.
      --depth;
    }
  }
  return deepest;
}

Checked<nlohmann::json> parseBoundedJson(std::string_view text, int maxDepth) {
  if (jsonDepth(text, maxDepth) > maxDepth) return reject(400, "JSON nested too deeply");
  // The last argument turns exceptions off; a syntax error gives a discarded value instead.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return reject(400, "body is not JSON");
  return value;
}

bool textMember(const nlohmann::json& object, const char* name, std::string& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace vela::central
