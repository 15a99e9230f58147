// The service's storage in PostgreSQL, through libpq.
//
// `open` connects with a libpq connection string; when the named database does not exist it
// connects to the cluster's "postgres" database with the same settings and creates it (UTF-8).
// The schema is then brought to the newest version: each migration runs once, in its own
// transaction, under an advisory lock so that two services starting together do not collide.
//
// A small pool of connections serves the request threads. Storage must never stall the
// service: every pooled connection runs with a statement and a lock timeout, a request waits a
// bounded time for a free connection (then fails as busy), and a connection found broken is
// re-opened and the request tried once more on it, so the first request after the database
// came back is served.
//
// Ingest is group-committed: one writer thread with a connection of its own takes the payloads
// that arrived while its previous commit was in flight and stores them all in one transaction,
// with one COPY per table; each caller is answered after that commit. A payload waits for the
// writer no longer than for a pooled connection (then fails as busy). A batch the database
// refuses as bad input is stored again payload by payload, so one bad payload fails alone.
//
// Payloads and their metric lines are kept in partitions by UTC day of their charted time
// (`at`: when a resent payload was collected, else when it was received), named
// payloads_pYYYYMMDD and metric_lines_pYYYYMMDD. A maintenance thread creates the partitions of
// yesterday to three days ahead at start and every few hours, and detaches and drops the days
// older than `retainDays` (PostgreSQL 14 and later detach CONCURRENTLY, without blocking
// ingest; 13 detaches under a short lock timeout and tries again at the next round). A payload
// for a day without a partition (a resend after an outage, a skewed clock) gets one on demand.
// Duplicates are found in payload_nonces, one row per (server, nonce), trimmed with the days.
//
// Failures: `open` fails when the cluster cannot be reached, the database cannot be created or
// a migration fails. Each method returns a `StoreError` (store.h) with the database's message;
// the store logs it once to standard error, with the SQLSTATE and without the details or
// context, which can quote the input (a key hash, a payload line).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/core/metrics.h"
#include "service/core/panel_data.h"
#include "service/core/session_store.h"
#include "service/core/store.h"

namespace vela::central {

inline constexpr const char* kDefaultConninfo = "dbname=pg_vela_central";

struct StoreSettings {
  size_t connections = 8;
  int statementTimeoutMs = 2500;  // with the wait below, under the agent's 4 s attempt
  int lockTimeoutMs = 1000;
  int acquireTimeoutMs = 500;     // wait for a free connection (or for the ingest writer)
  int retainDays = 35;            // days of payloads kept, besides the current one
  int maintenanceIntervalSecs = 4 * 3600;  // partitions made ahead and expired ones dropped
  Metrics* metrics = nullptr;     // storage counters; none when null
};

// What one maintenance round did.
struct Maintenance {
  std::vector<std::string> created, dropped;  // partitions
  int64_t noncesTrimmed = 0;
  bool skipped = false;  // another service held the maintenance lock
};

class PgStore : public Store, public PanelData, public SessionStore {
 public:
  static Result<std::unique_ptr<PgStore>> open(const std::string& conninfo, StoreSettings settings);
  static Result<std::unique_ptr<PgStore>> open(const std::string& conninfo, size_t connections) {
    StoreSettings settings;
    settings.connections = connections;
    return open(conninfo, settings);
  }
  ~PgStore() override;

  Stored<std::optional<KeyOwner>> findKey(const std::string& hash) override;
  Stored<std::optional<std::string>> takeCommand(const std::string& serverId) override;
  Stored<StoredPayload> storePayload(const ReceivedPayload& payload) override;
  // Several payloads at once, queued together so that they share one transaction (up to the
  // batch bounds): an answer for each, in order, as `storePayload` gives it.
  std::vector<Stored<StoredPayload>> storePayloads(const std::vector<const ReceivedPayload*>& payloads);
  Stored<Registered> registerServer(const Registration& registration) override;
  Stored<bool> associate(const std::string& serverId, const std::string& email) override;
  StoreStatus storeProfile(const std::string& serverId, const std::string& profileJson) override;
  Stored<bool> queueOrder(const std::string& serverId, const Order& order) override;
  StoreStatus addAccount(const std::string& email) override;
  Stored<bool> revokeKey(const std::string& serverId, KeySlot slot) override;

  Stored<std::optional<ServerFacts>> serverFacts(const std::string& serverId) override;
  Stored<std::vector<BandPayload>> latestPayloads(const std::string& serverId) override;
  Stored<std::vector<FigurePoint>> figureHistory(const std::string& serverId, size_t limit) override;
  Stored<std::vector<OrderRecord>> orders(const std::string& serverId, int limit) override;
  Stored<std::vector<ServerListEntry>> servers() override;
  Stored<std::optional<std::string>> operatorTokenHash() override;
  Stored<bool> createOperatorToken(const std::string& hash) override;
  StoreStatus dropOperatorToken() override;

  StoreStatus openSession(const std::string& idHash, const Session& session, int64_t now,
                          size_t limit) override;
  Stored<std::optional<Session>> findSession(const std::string& idHash, int64_t now) override;
  StoreStatus closeSession(const std::string& idHash) override;

  // One maintenance round now: partitions ahead, expired days dropped, nonces trimmed. The
  // maintenance thread runs it at start and every `maintenanceIntervalSecs`.
  Result<Maintenance> maintain();

  // Readiness for a monitoring probe, on a connection of its own (never the pool, so a busy pool
  // cannot hold it up) that must connect and read the schema version within `timeoutMs`: fails
  // when the database is unreachable, does not answer in time, or is behind this service's
  // schema.
  static Status ready(const std::string& conninfo, int timeoutMs);

  struct Pool;
  struct Writer;
  struct KeyLookups;
  struct Upkeep;

 private:
  explicit PgStore(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<KeyLookups> keys_;
  std::unique_ptr<Upkeep> upkeep_;
};

// Applies the first `versions` schema migrations only and returns: a database as an older
// service left it, for testing the migrations that follow.
Status migrateForTest(const std::string& conninfo, size_t versions);

// The text[] literal of a list of texts; a nullopt element is NULL.
std::string textArrayLiteral(const std::vector<std::optional<std::string>>& items);

// Appends `text` as one field of COPY's text format: backslash, tab, newline and carriage
// return escaped.
void copyText(std::string& out, std::string_view text);

}  // namespace vela::central
