// Patroni high-availability collectors: the member listing of `patronictl` and the two
// answers of Patroni's REST API on the local host.
//
// `PatroniParser` runs `patronictl -c <config> list`, `patronictl version` and
// `ps -eo pid,etimes,comm`, and turns the listing (a bar table or a plain text table whose
// columns are separated by runs of spaces) into `PatroniNode` rows. The REST collectors GET
// <base>/cluster and <base>/patroni with a short time limit, so a Patroni that accepts the
// connection and never answers cannot stall the run.
//
// Failures never become errors: a missing `patronictl`, an unreachable API, an unreadable or
// non-JSON answer each become one fixed line.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "collect/collector.h"

namespace vela {

// Time limit of each request to the local Patroni API.
inline constexpr std::chrono::milliseconds kPatroniAPITimeout{3000};
// Largest answer read from the local Patroni API; a real one is a few kilobytes.
inline constexpr size_t kPatroniAPIBodyLimit = 1 << 20;

struct PatroniNode {
  std::string Cluster;
  std::string ClusterID;
  std::string Node;
  std::string Host;
  std::string Role;   // lower case
  std::string State;  // lower case
  std::string Timeline;
  std::string Lag = "0";
  bool RestartPending = false;
  std::string Version;
  std::string UptimeSeconds;

  // cluster|id|node|role|state|timeline|lag|host|restart(1/0)|version|uptime
  std::string String() const;
};

class PatroniParser {
 public:
  explicit PatroniParser(std::string configPath = "/opt/tqon/patroni/patroni.yml")
      : configPath_(std::move(configPath)) {}

  // Runs the listing and parses it; fails only when `patronictl list` fails.
  Result<std::vector<PatroniNode>> GetPatroniStatus(ProcessRunner& runner);
  std::string GetPatroniVersion(ProcessRunner& runner);  // "unknown" when unavailable
  std::string GetPatroniUptime(ProcessRunner& runner);   // "0" when no patroni process

  // The members of a listing's text, with the given version and uptime on every row.
  std::vector<PatroniNode> parseListing(std::string_view listing, std::string_view version,
                                        std::string_view uptime);
  // Name and identifier of a title line such as "+ Cluster: main (42) ---+"; empty when not.
  static std::pair<std::string, std::string> parseClusterInfo(std::string_view line);
  void parseHeader(std::string_view line);
  std::optional<PatroniNode> parseDataLine(std::string_view line, std::string_view cluster,
                                           std::string_view clusterID, std::string_view version,
                                           std::string_view uptime) const;

  const std::map<std::string, size_t>& columns() const { return columns_; }

 private:
  std::string configPath_;
  std::map<std::string, size_t> columns_;  // column key -> position in a row
};

// Lines of the two REST collectors from an answer body.
Lines parsePatroniCluster(std::string_view body);
Lines parsePatroniInstance(std::string_view body);

Result<Lines> collectPatroniStatus(CollectEnv& env);
Result<Lines> collectHAPatroniAPICluster(CollectEnv& env);
Result<Lines> collectHAPatroniAPIPatroni(CollectEnv& env);

}  // namespace vela
