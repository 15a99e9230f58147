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
// the database (so that any service on it serves them; in memory when the panel is given no
// session store), in an HttpOnly, Secure, SameSite=Strict cookie; every POST must also come from the
// panel's own origin (Sec-Fetch-Site, else Origin) and, once logged in, carry the session's
// form token. Pages never show ingest keys; every value from a payload or a request is
// HTML-escaped. Unknown identifiers and malformed paths get a plain 404 page, storage failures
// a 503 page.
//
// This file holds the routes; sessions and browser input are in sessions.h, what a page shows
// in view_model.h, its HTML in pages.h and the operator token in operator_token.h.
#pragma once

#include <map>
#include <string>

#include "service/core/answer.h"
#include "service/core/panel_data.h"
#include "service/panel/operator_token.h"
#include "service/panel/sessions.h"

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
  // Without a session store the sessions live in this process only.
  Panel(PanelData& data, Store& store, Clock clock = systemClock(), SessionStore* sessions = nullptr);

  Answer handle(const PanelRequest& request);

 private:
  Answer serverPage(const PanelRequest& request, const std::string& serverId);
  Answer serversPage(const PanelRequest& request);
  Answer login(const PanelRequest& request);
  Answer logout(const PanelRequest& request);
  Answer claim(const PanelRequest& request, const std::string& serverId);
  Answer queueOrder(const PanelRequest& request, const std::string& serverId);

  // Why a state-changing request is refused (403 page), or nothing when it may go on.
  std::optional<Answer> refuseStateChange(const PanelRequest& request);
  int64_t now() const;

  PanelData& data_;
  Store& store_;
  Clock clock_;
  MemorySessionStore ownSessions_;
  Sessions sessions_;
};

}  // namespace vela::central
