// What the web panel reads and changes, as an interface beside `Store` (store.h): a server's
// facts, its latest payload of each band with their lines, the numeric history of chosen metric
// fields, its orders, the list of servers, and the hash of the operator token. `PgStore` serves
// both interfaces from one pool of connections.
//
// Times are unix seconds (UTC). Failures of the storage are `Error`s; the panel answers them
// with a 503 page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/store.h"

namespace vela::central {

struct ServerFacts {
  std::string serverId, region, hostname, ipAddress, os, pgVersion;
  int64_t registeredAt = 0;
  std::optional<std::string> claimedBy;  // e-mail of the associated account; empty: orphan
  int64_t payloadCount = 0;
  int64_t firstDelivery = 0, lastDelivery = 0;  // 0: nothing delivered yet
  std::string lastHeader;                       // collector identifier of the newest payload
};

// The newest payload a server delivered for one band.
struct BandPayload {
  std::string ackId, band;
  int64_t receivedAt = 0;
  int lineCount = 0;  // lines of the payload text; 0 when not recorded
  std::vector<MetricLine> lines;
};

// For each payload that carried the metric, the sum over its lines of each requested field
// (1-based), read as a number; fields that are not numbers are left out of the sum, and a
// payload where none was is absent from that field's history.
struct FieldHistory {
  int field = 0;
  std::vector<std::pair<double, double>> points;  // (received at, value) in time order
};

struct OrderRecord {
  int64_t id = 0;
  Order order;
  int64_t queuedAt = 0;
  int64_t deliveredAt = 0;  // 0: still pending
};

struct BandLastSeen {
  std::string band;
  int64_t lastDelivery = 0;
};

struct ServerListEntry {
  std::string serverId, hostname, region;
  bool claimed = false;
  std::vector<BandLastSeen> bands;
};

class PanelData {
 public:
  virtual ~PanelData() = default;

  virtual Result<std::optional<ServerFacts>> serverFacts(const std::string& serverId) = 0;
  virtual Result<std::vector<BandPayload>> latestPayloads(const std::string& serverId) = 0;
  virtual Result<std::vector<FieldHistory>> fieldHistory(const std::string& serverId,
                                                         const std::string& metric,
                                                         const std::vector<int>& fields) = 0;
  // Pending orders first, then the most recently queued; at most `limit`.
  virtual Result<std::vector<OrderRecord>> orders(const std::string& serverId, int limit) = 0;
  virtual Result<std::vector<ServerListEntry>> servers() = 0;

  // The SHA-256 of the operator token, once one was created.
  virtual Result<std::optional<std::string>> operatorTokenHash() = 0;
  // Stores the hash unless one exists; false when another was there first.
  virtual Result<bool> createOperatorToken(const std::string& hash) = 0;
  virtual Status dropOperatorToken() = 0;
};

}  // namespace vela::central
