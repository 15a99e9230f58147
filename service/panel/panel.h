// The web panel: server-rendered HTML pages on the service's HTTPS listeners, with inline CSS
// and inline SVG charts, no script.
//
//   GET  /vla/servers               every server with its status (operator session needed: the
//                                   list names every host the service knows)
//   GET  /vla/server/<id>           one server: facts, charts over its stored payloads, the
//                                   latest value of each metric grouped by family, its orders;
//                                   an orphan's page offers the association by e-mail
//   POST /vla/server/<id>/claim     associate an orphan with an existing account (as the
//                                   agent's -email does)
//   POST /vla/server/<id>/orders    queue a command, an action or a re-registration
//   GET  /vla/login, POST /vla/login, POST /vla/logout
//
// Reading a server's page needs only its identifier; anything that changes state needs an
// operator session. A session starts by presenting the operator token, which the service makes
// at its first start (`ensureOperatorToken`) and keeps only as a SHA-256 hash. Sessions live in
// memory, in an HttpOnly, Secure, SameSite=Strict cookie; every POST must also come from the
// panel's own origin (Sec-Fetch-Site, else Origin) and, once logged in, carry the session's
// form token. Pages never show ingest keys; every value from a payload or a request is
// HTML-escaped. Unknown identifiers and malformed paths get a plain 404 page, storage failures
// a 503 page.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "service/api/api.h"
#include "service/panel/html.h"
#include "service/core/panel_data.h"

namespace vela::central {

struct PanelRequest {
  std::string method;  // "GET" or "POST"
  std::string path;    // as decoded by the HTTP layer
  std::map<std::string, std::string> query;
  std::string host, origin, secFetchSite, cookie;
  std::string body;  // application/x-www-form-urlencoded
};

class Panel {
 public:
  Panel(PanelData& data, Store& store, Clock clock = [] { return std::chrono::system_clock::now(); });

  Answer handle(const PanelRequest& request);

 private:
  struct Session {
    std::string formToken;
    int64_t expiresAt = 0;
  };

  Answer serverPage(const PanelRequest& request, const std::string& serverId);
  Answer serversPage(const PanelRequest& request);
  Answer loginPage(const PanelRequest& request, std::string_view problem, int status);
  Answer login(const PanelRequest& request);
  Answer logout(const PanelRequest& request);
  Answer claim(const PanelRequest& request, const std::string& serverId);
  Answer queueOrder(const PanelRequest& request, const std::string& serverId);

  // The session of the request's cookie, when it is live.
  std::optional<Session> session(const PanelRequest& request);
  // Why a state-changing request is refused (403 page), or nothing when it may go on.
  std::optional<Answer> refuseStateChange(const PanelRequest& request);
  int64_t now() const;

  PanelData& data_;
  Store& store_;
  Clock clock_;
  std::mutex sessionsMutex_;
  std::map<std::string, Session> sessions_;  // by SHA-256 of the session identifier
};

// Creates the operator token when the database holds none: a random token is written to `path`
// (mode 0600, replacing the file) and only its hash is stored. Returns true when it made one,
// false when a token already existed. When the file cannot be written the hash is dropped again
// and the error returned, so a later start can try anew.
Result<bool> ensureOperatorToken(PanelData& data, const std::string& path);

// The fields of an application/x-www-form-urlencoded body (or query string); a repeated name
// keeps its first value.
std::map<std::string, std::string> parseForm(std::string_view body);

// Cycle length of a band in seconds ("03m" 180, "01h" 3600); nullopt for bands without a
// cycle ("all", "man", ...).
std::optional<int64_t> bandCycleSeconds(std::string_view band);

// At most `maxPoints` points: consecutive points are averaged in equal runs.
std::vector<html::Point> downsample(const std::vector<html::Point>& points, size_t maxPoints);

}  // namespace vela::central
