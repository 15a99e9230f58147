// The service's storage in PostgreSQL, through libpq.
//
// `open` connects with a libpq connection string; when the named database does not exist it
// connects to the cluster's "postgres" database with the same settings and creates it (UTF-8).
// The schema is then brought to the newest version: each migration runs once, in its own
// transaction, under an advisory lock so that two services starting together do not collide.
// A small pool of connections serves the request threads; a connection found broken is reset.
//
// Failures: `open` fails when the cluster cannot be reached, the database cannot be created or
// a migration fails. Each method returns the database's error text as an `Error`.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "service/core/panel_data.h"
#include "service/core/store.h"

namespace vela::central {

inline constexpr const char* kDefaultConninfo = "dbname=pg_vela_central";

class PgStore : public Store, public PanelData {
 public:
  static Result<std::unique_ptr<PgStore>> open(const std::string& conninfo, size_t connections);
  ~PgStore() override;

  Result<std::optional<KeyOwner>> findKey(const std::string& hash) override;
  Result<std::optional<std::string>> takeCommand(const std::string& serverId) override;
  Result<std::optional<Order>> storePayload(const ReceivedPayload& payload) override;
  Result<Registered> registerServer(const Registration& registration) override;
  Result<bool> associate(const std::string& serverId, const std::string& email) override;
  Status storeProfile(const std::string& serverId, const std::string& profileJson) override;
  Result<bool> queueOrder(const std::string& serverId, const Order& order) override;
  Status addAccount(const std::string& email) override;
  Result<bool> revokeKey(const std::string& serverId, KeySlot slot) override;

  Result<std::optional<ServerFacts>> serverFacts(const std::string& serverId) override;
  Result<std::vector<BandPayload>> latestPayloads(const std::string& serverId) override;
  Result<std::vector<FigurePoint>> figureHistory(const std::string& serverId) override;
  Result<std::vector<OrderRecord>> orders(const std::string& serverId, int limit) override;
  Result<std::vector<ServerListEntry>> servers() override;
  Result<std::optional<std::string>> operatorTokenHash() override;
  Result<bool> createOperatorToken(const std::string& hash) override;
  Status dropOperatorToken() override;

  struct Pool;

 private:
  explicit PgStore(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

// The text[] literal of a list of texts; a nullopt element is NULL.
std::string textArrayLiteral(const std::vector<std::optional<std::string>>& items);

}  // namespace vela::central
