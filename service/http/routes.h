// What the HTTP layer does with a request once it is read, without any socket or HTTP library:
// the limits every listener enforces, the plain request value the listeners fill in, and the
// two routers that turn it into an `Answer`.
//
// `Router` serves the HTTPS and plain-HTTP listeners: the agent's API (api.h), release files
// under /pg_vela/latest/ and, on HTTPS only, the web panel (panel.h), whose answers carry
// Strict-Transport-Security and X-Frame-Options: DENY. It also says how large a body each route
// takes, so the listener can refuse a larger one (413) before reading it.
//
// `AdminRouter` serves the admin listener (loopback only). The two probes need no token, so a
// monitoring agent on the host can call them without holding one:
//   GET  /healthz              200 "ok": the process is alive and its admin loop answers
//   GET  /readyz               200 "ready" when the database answers on a connection of its own
//                              and its schema is at least this service's version; else 503 with
//                              the reason. The check is bounded (`ServerOptions::readiness`), so
//                              a locked table or a saturated pool turns it 503, never slow.
// Everything else needs "Authorization: Bearer <token>":
//   GET  /metrics              the Prometheus text exposition of the service's figures
//   POST /admin/orders         {"server_id_ext", "kind": "command"|"action"|"reregister",
//                               "word", "action", "pause_secs", "message"}
//   POST /admin/accounts       {"email"}
//   POST /admin/keys/revoke    {"server_id_ext", "slot": 1|2}
//   GET  /admin/handshakes     {"<address>": {"full": n, "resumed": n}, ...}
// A test build adds its own admin routes and per-listener faults through `TestHooks`; the
// production executable passes none.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "service/api/api.h"
#include "service/core/metrics.h"
#include "service/panel/panel.h"

namespace vela::central {

// Hard limits of every listener. Whatever breaks one is answered and the connection closed:
// header bytes or count 431, a body over its route's cap 413, a Content-Encoding other than
// identity 415 (nothing is ever inflated), too many connections 503 (health checks are still
// answered there). A request not read whole
// within `readTimeout`, or a kept-alive connection idle for `idleTimeout`, is closed.
struct HttpLimits {
  size_t headerBytes = 16 << 10;
  size_t headerCount = 64;
  size_t ingestBodyBytes = 0;  // 0: the sealed size of the largest accepted payload
  size_t authBodyBytes = 64 << 10;  // registration, profile, association, admin
  size_t formBodyBytes = 16 << 10;  // panel forms and everything else
  std::chrono::milliseconds readTimeout{10'000};
  std::chrono::milliseconds idleTimeout{5'000};
  std::chrono::milliseconds writeTimeout{10'000};
  size_t maxConnections = 512;
  size_t maxConnectionsPerAddress = 64;
};

// One request as read from the wire, with its limits already checked.
struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded
  std::string query;   // after '?', as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peer;    // the client's IP address as text (registrations are metered by it)

  // The first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
};

// Percent-decodes a request path ('+' stays '+').
std::string decodePath(std::string_view path);

// Hooks of the test build: faults before routing and admin routes of its own.
class TestHooks {
 public:
  struct Action {
    enum class Kind { Route, Answer, Close } kind = Kind::Route;
    Answer answer;
  };
  virtual ~TestHooks() = default;
  // Called for every request on the listener at `address` before routing; may block.
  virtual Action beforeRoute(const std::string& address) = 0;
  // An admin request the service has no route for; nullopt gives 404.
  virtual std::optional<Answer> admin(const HttpRequest& request) = 0;
  // Called for each accepted connection on the listener at `address` before its connection
  // object exists; may throw, as a failing connection setup would.
  virtual void onConnection(const std::string& /*address*/) {}
};

// Whether HTTP/1.1 can carry the answer as it is: a final status (200-599), no body on 204 or
// 304, header names that are tokens, and header values (Content-Type too) without control
// characters, so no value can end its header line and start another. The listeners answer 500
// in place of an answer that fails this.
bool httpCarriable(const Answer& answer);

// One answered request as the metrics and the request log see it. Every text here comes from a
// fixed set or from the service itself, never from the request's path, query or headers.
struct RequestRecord {
  std::string_view listener;  // "https", "http" or "admin"
  std::string_view method;    // "-" when the request line could not be read
  std::string_view route;     // the route's pattern, such as "/vla/server/:id", or "other"
  int status = 0;
  double seconds = 0;         // from the request's first byte until its answer is ready
  std::string_view serverId, ackId;  // empty when the request had none
};

// The request's log line, one line with its newline:
//   pg_vela_central: request time=2026-12-16T18:20:01.123Z listener=https method=POST
//   route=/vla/v3x/ingest status=200 ms=12 server=br01... ack=...
std::string requestLogLine(const RequestRecord& record, std::chrono::system_clock::time_point at);

// Counts the request into pg_vela_central_requests_total and pg_vela_central_request_seconds.
void countRequest(Metrics* metrics, const RequestRecord& record);

class Router {
 public:
  // `panel` may be null: then no listener serves the panel.
  Router(CentralApi& api, Panel* panel, std::string releaseDir, const HttpLimits& limits);

  // The health checks: cheap, and answered even over the connection caps.
  static bool isHealth(std::string_view method, std::string_view path);
  // The pattern of the route that serves a (decoded) path, for metrics and logs.
  static std::string_view routePattern(std::string_view path);
  // The largest body the route of this request line takes.
  size_t bodyLimit(std::string_view method, std::string_view path) const;
  // `tls`: the request came over HTTPS (the panel is served there only).
  Answer handle(const HttpRequest& request, bool tls) const;

 private:
  Answer releaseFile(const std::string& name) const;

  CentralApi& api_;
  Panel* panel_;
  std::string releaseDir_;
  HttpLimits limits_;
};

struct HandshakeCounts {
  int full = 0;
  int resumed = 0;
};

class AdminRouter {
 public:
  // `metrics` may be null (then /metrics answers 404); without `readiness` /readyz answers
  // 200 as long as the process runs.
  AdminRouter(Store& store, std::string token,
              std::function<std::map<std::string, HandshakeCounts>()> handshakes,
              TestHooks* hooks, Metrics* metrics = nullptr,
              std::function<Status()> readiness = {});

  Answer handle(const HttpRequest& request) const;
  static std::string_view routePattern(std::string_view path);

 private:
  Store& store_;
  std::string token_;
  std::function<std::map<std::string, HandshakeCounts>()> handshakes_;
  TestHooks* hooks_;
  Metrics* metrics_;
  std::function<Status()> readiness_;
};

// Whether the address is an IPv4 loopback address (127.0.0.0/8) or ::1.
bool isLoopbackAddress(const std::string& address);

}  // namespace vela::central
