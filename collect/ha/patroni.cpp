/*
 * Reports Patroni's state from two sources: the text that `patronictl` prints and the JSON of the
 * REST API. For the text, `GetPatroniStatus` runs the programs and `parseListing` walks the lines
 * in order; the cluster title and the column positions it has met apply to the rows that follow.
 * For the API, `fetchPatroni` gets a body and a parse function picks its members, with a default
 * for what is absent or of another type. The collectors turn failures of either source into fixed
 * lines, so they return no error themselves.
 */
#include "collect/ha/patroni.h"

#include <re2/re2.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/text.h"
#include "collect/os/parse_util.h"
#include "collect/outside_text.h"

namespace vela {

namespace {

using Json = nlohmann::json;

// The cast is needed because `isspace` is undefined for negative values, which bytes above 127 can
// have as plain `char`.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Columns of a header or data row: bar tables split at the bars, plain listings at runs of
// two or more blanks (single blanks belong to titles such as "Lag in MB").
std::vector<std::string> splitColumns(std::string_view line) {
  // Strips the outer frame first: "| n1 | h1 |" becomes "n1 | h1" and splits into two columns
  // instead of four. Empty cells at the end of a row go with the frame, so a row can have fewer
  // columns than its header.
  size_t b = 0, e = line.size();
  while (b < e && std::strchr("|+ ", line[b]) != nullptr) ++b;
  while (e > b && std::strchr("|+ ", line[e - 1]) != nullptr) --e;
  std::string_view text = line.substr(b, e - b);

  std::vector<std::string> columns;
  if (text.find('|') != std::string_view::npos) {
    for (const auto& piece : split(text, '|')) columns.emplace_back(trimSpace(piece));
    return columns;
  }
  size_t start = 0, i = 0;
  while (i < text.size()) {
    if (!isBlank(text[i])) {
      ++i;
      continue;
    }
    size_t run = i;
    while (run < text.size() && isBlank(text[run])) ++run;
    // A single blank leaves `start` where it is, so the title goes on. In "Lag in MB  Tags" the
    // first two blanks are passed over; the run of two emits "Lag in MB" and moves `start` to the
    // T.
    if (run - i >= 2) {
      columns.emplace_back(text.substr(start, i - start));
      start = run;
    }
    i = run;
  }
  // The last column has no run of blanks behind it and is added here. An empty text still gives
  // one empty column.
  columns.emplace_back(text.substr(start));
  return columns;
}

// Keeps only the letters a to z, so that case, blanks and signs in a title don't matter: "Lag in
// MB" becomes "laginmb".
std::string cleanTitle(std::string_view title) {
  std::string out;
  for (char c : toLower(trimSpace(title))) {
    if (c >= 'a' && c <= 'z') out.push_back(c);
  }
  return out;
}

// Expects a title from `cleanTitle`. Whole-word matches come first, then parts of words, and the
// first hit wins: "syncpriority" gives "sync", not "priority". A null result means that the column
// is not used.
const char* columnKey(const std::string& t) {
  auto has = [&t](const char* s) { return t.find(s) != std::string::npos; };
  if (t == "member" || t == "node" || t == "name") return "member";
  if (t == "host" || t == "hostname" || t == "address") return "host";
  if (t == "role" || t == "type") return "role";
  if (t == "state" || t == "status") return "state";
  if (t == "tl" || t == "timeline") return "timeline";
  if (has("lag")) return "lag";
  if (has("restart") || has("pending")) return "restart";
  if (has("tag")) return "tags";
  if (has("sync")) return "sync";
  if (has("priority")) return "priority";
  return nullptr;
}

// A JSON string as one field of a line; empty when absent or not a string.
std::string jsonString(const Json& object, const char* key) {
  auto it = object.find(key);
  // The type is tested first because `get_ref` throws on a value that is not a string.
  return it != object.end() && it->is_string() ? flattenField(it->get_ref<const std::string&>())
                                               : std::string();
}

// Patroni's answers are a few levels deep. Anything listening on the port may answer instead,
// and a document nested hundreds of thousands of levels would exhaust the stack of any code
// that walks it recursively, so deeper documents are refused while they are parsed.
constexpr int kMaxJSONDepth = 64;

struct TooDeep {};

// The body as a JSON document, discarded when it is not JSON or nests too deeply.
Json parseBody(std::string_view body) {
  auto limitDepth = [](int depth, Json::parse_event_t, Json&) {
    // Throwing ends the parse at once; returning false would only drop the value and let the
    // parser read on.
    if (depth > kMaxJSONDepth) throw TooDeep{};
    return true;
  };
  try {
    // The final `false` turns syntax errors into a discarded value instead of an exception, so
    // both kinds of refusal look the same to callers.
    return Json::parse(body, limitDepth, false);
  } catch (const TooDeep&) {
    return Json(Json::value_t::discarded);
  }
}

// The member `key` when it is an object, else an empty object; never a copy.
const Json& objectMember(const Json& object, const char* key) {
  // Static, so that the reference returned for an absent member stays valid. A reference to a
  // found member lives only as long as the document.
  static const Json kEmpty = Json::object();
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : kEmpty;
}

// A JSON number truncated to an integer; 0 when absent or not a number.
std::string jsonInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return "0";
  // Asked first because `is_number_integer` is also true for unsigned values, and one above the
  // signed maximum would come out negative below.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  double value = std::trunc(it->get<double>());
  // As a double this constant rounds up to 2^63, the first value that no longer fits. Casting such
  // a value would be undefined, so both ends are clamped before the cast: 1e30 gives
  // 9223372036854775807, while 3.9 simply gives 3.
  constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max());
  if (value >= kMax) return std::to_string(std::numeric_limits<int64_t>::max());
  if (value <= -kMax) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(value));
}

// Only a JSON true counts; an absent member or the string "true" gives "false".
std::string jsonBool(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>() ? "true" : "false";
}

// GETs one API path; a fixed line when there is no answer or it cannot be read.
Result<std::string> fetchPatroni(CollectEnv& env, std::string_view path,
                                 std::string_view prefix) {
  // The error message is itself the payload line that the API collectors return. The HTTP status
  // plays no part here: the parse functions judge the body alone.
  auto response = httpGet({.url = env.patroniBaseURL + std::string(path),
                           .headers = {},
                           .timeout = kPatroniAPITimeout,
                           .maxBodyBytes = kPatroniAPIBodyLimit});
  if (!response) return fail(std::string(prefix) + "_error");
  if (response->bodyError) return fail(std::string(prefix) + "_read_error");
  return std::move(response->body);
}

}  // namespace

// Joins eleven fields with ten bars, so even a single node exceeds the limit in `writeMetricLines`
// and its duration goes on a separate line.
std::string PatroniNode::String() const {
  // Every field comes from patronictl's output, so none may add a field or a line.
  return flattenField(Cluster) + "|" + flattenField(ClusterID) + "|" + flattenField(Node) + "|" +
         flattenField(Role) + "|" + flattenField(State) + "|" + flattenField(Timeline) + "|" +
         flattenField(Lag) + "|" + flattenField(Host) + "|" + (RestartPending ? "1" : "0") + "|" +
         flattenField(Version) + "|" + flattenField(UptimeSeconds);
}

// Only a failed listing is an error. Version and uptime have fallback values, come from programs
// run on this host and are the same in every node's row.
Result<std::vector<PatroniNode>> PatroniParser::GetPatroniStatus(ProcessRunner& runner) {
  auto listing = runChecked(runner, {"patronictl", "-c", configPath_, "list"});
  if (!listing) return fail(Error::wrap("failed to execute patronictl: ", listing.error()));
  std::string version = GetPatroniVersion(runner);
  std::string uptime = GetPatroniUptime(runner);
  return parseListing(*listing, version, uptime);
}

std::string PatroniParser::GetPatroniVersion(ProcessRunner& runner) {
  auto out = runChecked(runner, {"patronictl", "version"});
  if (!out) return "unknown";
  for (const auto& line : split(*out, '\n')) {
    if (line.find("patronictl version") == std::string::npos) continue;
    auto f = fields(line);
    // "patronictl version 3.0.2" has three words and gives the last; a line that ends after
    // "version" is passed over.
    if (f.size() > 2) return f.back();
  }
  return "unknown";
}

std::string PatroniParser::GetPatroniUptime(ProcessRunner& runner) {
  auto out = runChecked(runner, {"ps", "-eo", "pid,etimes,comm"});
  if (!out) return "0";
  for (const auto& line : split(*out, '\n')) {
    auto trimmed = trimSpace(line);
    // The command name is the last column, so " 812 86400 patroni" matches and its second field,
    // 86400, is the uptime in seconds. The first match decides; the title row does not match.
    if (trimmed.size() < 7 || !endsWith(trimmed, "patroni")) continue;
    auto f = fields(trimmed);
    if (f.size() >= 2) return f[1];
    break;
  }
  return "0";
}

std::vector<PatroniNode> PatroniParser::parseListing(std::string_view listing,
                                                     std::string_view version,
                                                     std::string_view uptime) {
  std::vector<PatroniNode> nodes;
  std::string cluster, clusterID;
  // The title is tested before the rows because it can be part of the frame, which `parseDataLine`
  // discards. A second title applies to the rows after it, and rows ahead of any header rely on
  // the positions that `parseDataLine` falls back to.
  for (const auto& line : split(listing, '\n')) {
    if (line.find("Cluster:") != std::string::npos) {
      std::tie(cluster, clusterID) = parseClusterInfo(line);
    } else if (line.find("Member") != std::string::npos &&
               line.find("Host") != std::string::npos) {
      parseHeader(line);
    } else if (auto node = parseDataLine(line, cluster, clusterID, version, uptime)) {
      nodes.push_back(std::move(*node));
    }
  }
  return nodes;
}

std::pair<std::string, std::string> PatroniParser::parseClusterInfo(std::string_view line) {
  // "Cluster: demo (7012)" gives "demo" and "7012". A title without the part in parentheses gives
  // two empty strings, which also replace those of an earlier title.
  static const RE2 kTitle(R"(Cluster:\s+(\S+)\s+\(([^)]+)\))");
  std::string name, id;
  if (!RE2::PartialMatch(line, kTitle, &name, &id)) return {};
  return {name, id};
}

void PatroniParser::parseHeader(std::string_view line) {
  std::string lower = toLower(line);
  if (lower.find("member") == std::string::npos && lower.find("node") == std::string::npos) {
    return;
  }
  auto columns = splitColumns(line);
  for (size_t i = 0; i < columns.size(); ++i) {
    // When two titles lead to the same key, the later column wins. Positions from an earlier
    // header stay unless this one sets them again.
    if (const char* key = columnKey(cleanTitle(columns[i]))) columns_[key] = i;
  }
}

std::optional<PatroniNode> PatroniParser::parseDataLine(std::string_view line,
                                                        std::string_view cluster,
                                                        std::string_view clusterID,
                                                        std::string_view version,
                                                        std::string_view uptime) const {
  // Any line with a plus sign is taken for a part of the frame.
  if (line.find("Member") != std::string_view::npos || line.find('+') != std::string_view::npos ||
      trimSpace(line).empty()) {
    return std::nullopt;
  }
  auto columns = splitColumns(line);
  // A node needs at least a name, a host and a role.
  if (columns.size() < 3) return std::nullopt;
  for (auto& c : columns) c = trimSpace(c);

  // The position comes from the header, while this row may be shorter, hence the range check. The
  // pointer refers to `columns` and must not outlive this call.
  auto mapped = [&](const char* key) -> const std::string* {
    auto it = columns_.find(key);
    return it != columns_.end() && it->second < columns.size() ? &columns[it->second] : nullptr;
  };
  // The fallbacks 0 to 4 assume the order member, host, role, state, timeline. They apply when the
  // header named no such column or the row ends before it.
  auto pick = [&](const char* key, size_t fallback) -> std::string {
    if (const std::string* value = mapped(key)) return *value;
    return fallback < columns.size() ? columns[fallback] : std::string();
  };

  PatroniNode node;
  node.Cluster = cluster;
  node.ClusterID = clusterID;
  node.Version = version;
  node.UptimeSeconds = uptime;
  node.Node = pick("member", 0);
  node.Host = pick("host", 1);
  node.Role = toLower(pick("role", 2));
  // A row of three columns has no state or timeline to fall back to.
  node.State = toLower(pick("state", 3));
  node.Timeline = pick("timeline", 4);
  // Lag has no fallback position, since a guess could pass another column off as a lag. When it is
  // absent, empty or "-", the node keeps its initial value.
  if (const std::string* lag = mapped("lag"); lag && !lag->empty() && *lag != "-") {
    node.Lag = *lag;
  }
  // With a restart column only that cell counts; without one, an asterisk in any cell marks the
  // node.
  if (const std::string* restart = mapped("restart")) {
    node.RestartPending = restart->find('*') != std::string::npos;
  } else {
    for (const auto& c : columns) node.RestartPending |= c.find('*') != std::string::npos;
  }
  return node;
}

Lines parsePatroniCluster(std::string_view body) {
  Json doc = parseBody(body);
  // Text that is not JSON, JSON nested too deeply and a document that is not an object all end in
  // this one line.
  if (doc.is_discarded() || !doc.is_object()) return {"ha_patroni_api_cluster_json_error"};
  auto members = doc.find("members");
  if (members == doc.end() || !members->is_array() || members->empty()) {
    return {"ha_patroni_api_cluster_no_members"};
  }
  Lines out;
  for (const Json& m : *members) {
    // Without this, an entry such as 5 would give a line of empty strings, zeros and "false".
    if (!m.is_object()) continue;
    const Json& tags = objectMember(m, "tags");
    out.push_back(jsonString(m, "name") + "|" + jsonString(m, "role") + "|" +
                  jsonString(m, "state") + "|" + jsonString(m, "api_url") + "|" +
                  jsonString(m, "host") + "|" + jsonInteger(m, "port") + "|" +
                  jsonInteger(m, "timeline") + "|" + jsonBool(m, "pending_restart") + "|" +
                  jsonInteger(m, "lag") + "|" + jsonBool(tags, "nosync"));
  }
  return out;
}

Lines parsePatroniInstance(std::string_view body) {
  Json doc = parseBody(body);
  if (doc.is_discarded() || !doc.is_object()) return {"ha_patroni_api_patroni_json_error"};
  const Json& patroni = objectMember(doc, "patroni");
  // Always one line of ten fields, whose positions hold even when members are missing: a document
  // of "{}" gives empty strings, "0" and "false" in their places.
  return {jsonString(doc, "state") + "|" + jsonString(doc, "postmaster_start_time") + "|" +
          jsonString(doc, "role") + "|" + jsonInteger(doc, "server_version") + "|" +
          jsonBool(doc, "cluster_unlocked") + "|" + jsonInteger(doc, "timeline") + "|" +
          jsonString(doc, "database_system_identifier") + "|" +
          jsonBool(doc, "pending_restart") + "|" + jsonString(patroni, "version") + "|" +
          jsonString(patroni, "scope")};
}

Result<Lines> collectPatroniStatus(CollectEnv& env) {
  PatroniParser parser;
  auto nodes = parser.GetPatroniStatus(env.runner);
  // A fixed line is still a result, so the engine counts the metric as a success unless a program
  // ran out of time under a watch.
  if (!nodes) return Lines{"patroni_not_installed_or_error"};
  if (nodes->empty()) return Lines{"patroni_no_nodes_found"};
  Lines out;
  for (const auto& node : *nodes) out.push_back(node.String());
  return out;
}

Result<Lines> collectHAPatroniAPICluster(CollectEnv& env) {
  auto body = fetchPatroni(env, "/cluster", "ha_patroni_api_cluster");
  if (!body) return Lines{body.error().message()};
  return parsePatroniCluster(*body);
}

Result<Lines> collectHAPatroniAPIPatroni(CollectEnv& env) {
  auto body = fetchPatroni(env, "/patroni", "ha_patroni_api_patroni");
  if (!body) return Lines{body.error().message()};
  return parsePatroniInstance(*body);
}

}  // namespace vela
