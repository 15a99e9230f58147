// Operator sessions of the web panel and the small readers of browser input they need: the
// session cookie, form bodies, the return path after logging in, and where a request comes from.
//
// A session starts by presenting the operator token; it is kept in a `SessionStore`
// (session_store.h: the database, so that every service on it knows the session, or memory),
// at most 1,000 at once (the one nearest its end making room), is known by the SHA-256 of its
// identifier, ends after 12 hours or at log-out, and carries a form token that every
// state-changing form must repeat. Times are unix seconds passed in by the caller, so the rules
// can be tested with a fixed clock. Only the store's failures are failures here.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/core/session_store.h"

namespace vela::central {

inline constexpr std::string_view kSessionCookie = "vela_session";
inline constexpr int64_t kSessionSeconds = 12 * 3600;
inline constexpr size_t kMaxSessions = 1000;

class Sessions {
 public:
  explicit Sessions(SessionStore& store) : store_(store) {}

  struct Opened {
    std::string id;  // for the cookie; kept only as its hash
    Session session;
  };
  Stored<Opened> open(int64_t now);
  // The live session of a Cookie header; an expired one is forgotten.
  Stored<std::optional<Session>> find(std::string_view cookieHeader, int64_t now);
  StoreStatus close(std::string_view cookieHeader);

 private:
  SessionStore& store_;
};

// Sessions in this process only: for a panel without a database (its tests) and as the rules
// the database's sessions follow.
class MemorySessionStore : public SessionStore {
 public:
  StoreStatus openSession(const std::string& idHash, const Session& session, int64_t now,
                          size_t limit) override;
  Stored<std::optional<Session>> findSession(const std::string& idHash, int64_t now) override;
  StoreStatus closeSession(const std::string& idHash) override;

 private:
  std::mutex mutex_;
  std::map<std::string, Session> sessions_;  // by SHA-256 of the session identifier
};

// Set-Cookie values that start and end a session.
std::string sessionCookie(const std::string& id);
std::string endedSessionCookie();

// The session identifier in a Cookie header, or "" when it has none.
std::string sessionIdOf(std::string_view cookieHeader);

// The fields of an application/x-www-form-urlencoded body (or query string); a repeated name
// keeps its first value.
std::map<std::string, std::string> parseForm(std::string_view body);

// A path on this panel to return to after logging in; anything else (another host, a scheme,
// "//evil", control characters) gives "/vla/servers".
std::string safeNext(std::string_view next);

// Whether a browser says the request comes from another site: Sec-Fetch-Site other than
// "same-origin", else an Origin other than "https://<host>". A request with neither header is no
// browser's and so no cross-site forgery (it still needs the session and its form token).
bool crossSite(std::string_view secFetchSite, std::string_view origin, std::string_view host);

// Equal texts, compared in constant time.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace vela::central
