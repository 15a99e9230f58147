// What the service keeps, as an interface: servers and their keys, accounts and associations,
// profiles, queued orders and received payloads with their metric lines. The work functions
// (api.h) run against it; `PgStore` (pg_store.h) keeps it in PostgreSQL.
//
// Keys are looked up by hash only (credentials.h). Every method is one transaction: a payload is
// stored whole with its lines, or not at all. Failures are `StoreError`s: the database refused
// the input (the request's fault, 400), every connection was busy or the database did not
// answer in time (503, try again shortly), or the database is unavailable (503).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <expected>

#include "service/core/payload_lines.h"

namespace vela::central {

struct StoreError {
  enum class Kind { Unavailable, Busy, BadInput };
  Kind kind = Kind::Unavailable;
  std::string text;  // the database's message, without details that could quote the input

  const std::string& message() const { return text; }
};

template <typename T>
using Stored = std::expected<T, StoreError>;
using StoreStatus = std::expected<void, StoreError>;

enum class KeySlot { Main = 1, Back = 2 };

struct KeyOwner {
  std::string serverId;
  KeySlot slot = KeySlot::Main;
  bool reregisterPending = false;  // a re-registration order waits for the next registration
  bool actionPending = false;      // an action order waits to go out with the next payload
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
  std::string presentedKeyHash;   // keyHash of the request's bearer key; empty without one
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
  std::string nonce;  // of the sealed envelope, as hex: names the payload among the server's
  std::string band, collectorId, requestId, hostName, localIP;
  int64_t sealedSize = 0;
  int64_t originalSize = 0;
  PayloadContent content;
  std::vector<std::optional<double>> figures;  // by position in kFigures (figures.h)
  std::optional<int64_t> collectedAt;  // Unix seconds, when the sender resent it after an outage
  // An action order of its server waited when its key was looked up. Only such payloads look
  // for one to take; one queued since then goes out with the server's next payload.
  bool actionPending = false;
};

struct StoredPayload {
  std::string ackId;         // of this payload, or of the first copy when it was a repeat
  bool repeated = false;     // the server had sent this payload already: nothing was stored
  std::optional<Order> action;  // pending action taken with it (never with a repeat)
};

class Store {
 public:
  virtual ~Store() = default;

  // The server whose live key has this hash (as issued or in transmission form), with whether
  // a re-registration or an action order waits for it (one lookup, since every ingest needs
  // them all).
  virtual Stored<std::optional<KeyOwner>> findKey(const std::string& hash) = 0;

  // Pending health command for the server, marked delivered.
  virtual Stored<std::optional<std::string>> takeCommand(const std::string& serverId) = 0;

  // Stores the payload and its lines, takes the oldest pending action of the server (marked
  // delivered in the same transaction) and returns it. A payload whose (server, nonce) is
  // stored already is not stored again, however many copies arrive at once: the answer names
  // the first copy's ack id.
  virtual Stored<StoredPayload> storePayload(const ReceivedPayload& payload) = 0;

  // Registers a server. The requested identity is kept only with proof that the request comes
  // from its owner: the presented key is a live key of that server, or a re-registration
  // order waits for it and the request comes from the same machine (same non-empty
  // fingerprint, same machine id). Its old keys are then revoked, its association dropped and
  // its pending re-registration completed. Without proof a fresh identity is issued and the
  // existing server is left alone.
  virtual Stored<Registered> registerServer(const Registration& registration) = 0;

  // false: no account with this e-mail address.
  virtual Stored<bool> associate(const std::string& serverId, const std::string& email) = 0;
  virtual StoreStatus storeProfile(const std::string& serverId, const std::string& profileJson) = 0;

  // Operator side. false: the server does not exist.
  virtual Stored<bool> queueOrder(const std::string& serverId, const Order& order) = 0;
  virtual StoreStatus addAccount(const std::string& email) = 0;
  virtual Stored<bool> revokeKey(const std::string& serverId, KeySlot slot) = 0;
};

}  // namespace vela::central
