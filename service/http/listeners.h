// The HTTP side of the central service: HTTPS listeners (TLS 1.3 minimum, session tickets
// issued so agents can resume), optional plain-HTTP listeners, and an optional admin listener.
// One httplib server per address; all of them share one pool of worker threads, so a
// connection never gets a thread of its own.
//
// Routes are registered in one place (`addApiRoutes`, and `addPanelRoutes` for the web panel on
// HTTPS listeners); each handler copies the request's headers and body into a request record,
// calls the work function (api.h, panel.h) and renders its answer. Adding a page means adding a
// line there.
//
// Test faults are per listener and apply before routing: answer after a delay, close the
// connection without answering, answer a given status, answer 200 with a body that is not
// JSON, or answer 200 with an oversized body. Every TLS listener counts its full and resumed
// handshakes.
//
// The admin listener (plain HTTP, loopback addresses only) needs "Authorization: Bearer
// <token>" and serves:
//   POST /admin/orders         {"server_id_ext", "kind": "command"|"action"|"reregister",
//                               "word", "action", "pause_secs", "message"}
//   POST /admin/accounts       {"email"}
//   POST /admin/keys/revoke    {"server_id_ext", "slot": 1|2}
//   PUT  /admin/faults         {"address", "kind": "none"|"delay"|"close"|"status"|
//                               "not_json"|"oversized", "delay_ms", "status"}
//   GET  /admin/handshakes     {"<address>": {"full": n, "resumed": n}, ...}
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/api/api.h"
#include "service/panel/panel.h"

namespace vela::central {

struct Endpoint {
  std::string address;
  int port = 0;
};

struct Fault {
  enum class Kind { None, Delay, Close, Status, NotJSON, Oversized };
  Kind kind = Kind::None;
  int delayMs = 0;
  int status = 0;
};

struct HandshakeCounts {
  int full = 0;
  int resumed = 0;
};

struct ServerOptions {
  std::vector<Endpoint> https;
  std::vector<Endpoint> http;
  std::string certFile, keyFile;
  std::string releaseDir;  // served under /pg_vela/latest/; empty: not served
  size_t threads = 32;
  std::optional<Endpoint> admin;
  std::string adminToken;
};

// Whether the address is an IPv4 loopback address (127.0.0.0/8) or ::1.
bool isLoopbackAddress(const std::string& address);

class CentralServer {
 public:
  // With a panel, the HTTPS listeners serve its pages too (panel.h).
  CentralServer(CentralApi& api, ServerOptions options, Panel* panel = nullptr);
  ~CentralServer();

  // Binds every listener and starts serving; fails when a listener cannot be set up.
  Status start();
  // Stops accepting, lets open requests finish and joins the workers.
  void stop();

  int adminPort() const;
  void setFault(const std::string& address, Fault fault);
  std::map<std::string, HandshakeCounts> handshakes() const;

  struct Listener;

 private:
  CentralApi& api_;
  Panel* panel_;
  ServerOptions options_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vela::central
