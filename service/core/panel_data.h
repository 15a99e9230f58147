// What the web panel reads and changes, as an interface beside `Store` (store.h): a server's
// facts, its latest payload of each band with their lines, the figures of all its payloads, its
// orders, the list of servers, and the hash of the operator token. `PgStore` serves
// both interfaces from one pool of connections.
//
// Times are unix seconds (UTC). Failures of the storage are `StoreError`s; the panel answers
// them with a 503 page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/core/store.h"

namespace vela::central {

struct ServerFacts {
  std::string serverId, region, hostname, ipAddress, os, pgVersion;
  int64_t registeredAt = 0;
  std::optional<std::string> claimedBy;  // e-mail of the associated account; empty: orphan
  std::string lastHeader;                // collector identifier of the newest payload
  int64_t payloadCount = 0;
  int64_t firstDelivery = 0, lastDelivery = 0;  // 0: none yet
};

// The newest payload a server delivered for one band.
struct BandPayload {
  std::string ackId, band;
  int64_t receivedAt = 0;
  int lineCount = 0;  // lines of the payload text; 0 when not recorded
  std::vector<MetricLine> lines;
};

// One stored payload: when it came and its figures (figures.h).
struct FigurePoint {
  double at = 0;  // received at, unix seconds with fraction
  std::vector<std::optional<double>> values;  // by position in kFigures; may be shorter or empty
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

  virtual Stored<std::optional<ServerFacts>> serverFacts(const std::string& serverId) = 0;
  // The newest payload of each band, newest first; a bounded number of bands and of lines in
  // all, so that a server cannot make its page read without limit.
  virtual Stored<std::vector<BandPayload>> latestPayloads(const std::string& serverId) = 0;
  // The newest `limit` payloads of the server, oldest first.
  virtual Stored<std::vector<FigurePoint>> figureHistory(const std::string& serverId, size_t limit) = 0;
  // Pending orders first, then the most recently queued; at most `limit`.
  virtual Stored<std::vector<OrderRecord>> orders(const std::string& serverId, int limit) = 0;
  virtual Stored<std::vector<ServerListEntry>> servers() = 0;

  // The SHA-256 of the operator token, once one was created.
  virtual Stored<std::optional<std::string>> operatorTokenHash() = 0;
  // Stores the hash unless one exists; false when another was there first.
  virtual Stored<bool> createOperatorToken(const std::string& hash) = 0;
  virtual StoreStatus dropOperatorToken() = 0;
};

}  // namespace vela::central
