// Where the web panel keeps its operator sessions, as an interface beside `PanelData`
// (panel_data.h). `PgStore` keeps them in PostgreSQL, so that every service on one database
// knows every session; `MemorySessionStore` (panel/sessions.h) keeps them in the process.
//
// A session is known only by the SHA-256 of its identifier (credentials.h): the identifier
// itself lives in the operator's cookie and nowhere else. Times are unix seconds passed in by
// the caller, so that expiry follows the panel's clock. An expired session is never found and
// is deleted when it is looked up or when a new session is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "service/core/store.h"

namespace vela::central {

struct Session {
  std::string formToken;  // repeated by every state-changing form of the session
  int64_t expiresAt = 0;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Keeps a new session; drops the expired ones, and the one nearest its end when `limit` are
  // kept already.
  virtual StoreStatus openSession(const std::string& idHash, const Session& session, int64_t now,
                                  size_t limit) = 0;
  // The live session of this hash; an expired one is deleted.
  virtual Stored<std::optional<Session>> findSession(const std::string& idHash, int64_t now) = 0;
  virtual StoreStatus closeSession(const std::string& idHash) = 0;
};

}  // namespace vela::central
