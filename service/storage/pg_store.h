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
// Failures: `open` fails when the cluster cannot be reached, the database cannot be created or
// a migration fails. Each method returns a `StoreError` (store.h) with the database's message;
// the store logs it once to standard error, with the SQLSTATE and without the details or
// context, which can quote the input (a key hash, a payload line).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "service/core/panel_data.h"
#include "service/core/store.h"

namespace vela::central {

inline constexpr const char* kDefaultConninfo = "dbname=pg_vela_central";

struct StoreSettings {
  size_t connections = 8;
  int statementTimeoutMs = 2500;  // with the wait below, under the agent's 4 s attempt
  int lockTimeoutMs = 1000;
  int acquireTimeoutMs = 500;     // wait for a free connection
};

class PgStore : public Store, public PanelData {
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

  // Readiness for a monitoring probe, on a connection of its own (never the pool, so a busy pool
  // cannot hold it up) that must connect and read the schema version within `timeoutMs`: fails
  // when the database is unreachable, does not answer in time, or is behind this service's
  // schema.
  static Status ready(const std::string& conninfo, int timeoutMs);

  struct Pool;

 private:
  explicit PgStore(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// The text[] literal of a list of texts; a nullopt element is NULL.
std::string textArrayLiteral(const std::vector<std::optional<std::string>>& items);

}  // namespace vela::central
