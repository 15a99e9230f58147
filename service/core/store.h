// What the service keeps, as an interface: servers and their keys, accounts and associations,
// profiles, queued orders and received payloads with their metric lines. The work functions
// (api.h) run against it; `PgStore` (pg_store.h) keeps it in PostgreSQL.
//
// Keys are looked up by hash only (credentials.h). Every method is one transaction: a payload is
// stored whole with its lines, or not at all. Failures of the storage itself are `Error`s; the
// HTTP layer answers them with 503.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/core/payload_lines.h"

namespace vela::central {

enum class KeySlot { Main = 1, Back = 2 };

struct KeyOwner {
  std::string serverId;
  KeySlot slot = KeySlot::Main;
  bool reregisterPending = false;  // a re-registration order waits for the next registration
};

// An order an operator queued for a server.
struct Order {
  enum class Kind { Command, Action, Reregister };
  Kind kind = Kind::Command;
  std::string word;  // command word, or action "cleanup" / "pause"
  int pauseSecs = 0;
  std::string message;
};

// An order's kind by the name the storage keeps and the panel shows.
inline const char* orderKindName(Order::Kind kind) {
  switch (kind) {
    case Order::Kind::Command: return "command";
    case Order::Kind::Action: return "action";
    case Order::Kind::Reregister: return "reregister";
  }
  return "command";
}

inline Order::Kind orderKindFromName(std::string_view name) {
  if (name == "action") return Order::Kind::Action;
  if (name == "reregister") return Order::Kind::Reregister;
  return Order::Kind::Command;
}

struct IssuedKey {
  std::string hash;          // SHA-256 of the key as issued
  std::string transmitHash;  // SHA-256 of its transmission form
  KeySlot slot = KeySlot::Main;
};

struct Registration {
  std::string candidateServerId;  // used unless the request's identity is kept
  std::string requestedServerId;  // server_id_ext of the request, possibly empty
  std::string region;
  std::string hostname, ipAddress, machineId, fingerprint, os, pgVersion;
  std::string systemProfileJson;  // "null" when absent
  std::string shortCode;
  std::vector<IssuedKey> keys;
};

struct Registered {
  std::string serverId;
  bool identityKept = false;
};

struct ReceivedPayload {
  std::string ackId;
  std::string serverId;
  std::string band, collectorId, requestId, hostName, localIP;
  int64_t sealedSize = 0;
  int64_t originalSize = 0;
  PayloadContent content;
  std::vector<std::optional<double>> figures;  // by position in kFigures (figures.h)
};

class Store {
 public:
  virtual ~Store() = default;

  // The server whose live key has this hash (as issued or in transmission form), with whether
  // a re-registration order waits for it (one lookup, since every ingest needs both).
  virtual Result<std::optional<KeyOwner>> findKey(const std::string& hash) = 0;

  // Pending health command for the server, marked delivered.
  virtual Result<std::optional<std::string>> takeCommand(const std::string& serverId) = 0;

  // Stores the payload and its lines, takes the oldest pending action of the server (marked
  // delivered in the same transaction) and returns it.
  virtual Result<std::optional<Order>> storePayload(const ReceivedPayload& payload) = 0;

  // Registers a server. The requested identity is kept when that server exists and the
  // request comes from the same machine (same non-empty fingerprint, same machine id); its old
  // keys are then revoked, its association dropped and its pending re-registration completed.
  virtual Result<Registered> registerServer(const Registration& registration) = 0;

  // false: no account with this e-mail address.
  virtual Result<bool> associate(const std::string& serverId, const std::string& email) = 0;
  virtual Status storeProfile(const std::string& serverId, const std::string& profileJson) = 0;

  // Operator side. false: the server does not exist.
  virtual Result<bool> queueOrder(const std::string& serverId, const Order& order) = 0;
  virtual Status addAccount(const std::string& email) = 0;
  virtual Result<bool> revokeKey(const std::string& serverId, KeySlot slot) = 0;
};

}  // namespace vela::central
