// The listeners of the central service, on Boost.Beast over Boost.Asio: HTTPS listeners (TLS 1.3
// minimum, session tickets issued so agents can resume, full and resumed handshakes counted per
// listener), optional plain-HTTP listeners on loopback, and an optional admin listener
// (loopback only, bearer token).
//
// Every connection is one small object that owns its stream, its read buffer and its deadline
// and reads one request at a time within `HttpLimits` (routes.h). Reading and writing never
// block a thread: the HTTPS and HTTP listeners share `ioThreads` event-loop threads, and the
// work behind a request (database, panel rendering) runs on a separate pool of `threads`
// workers, so slow clients hold connections, not threads. The admin listener has its own
// event loop and thread, so it keeps answering while the others are saturated.
//
// Every answered request is counted (`ServerOptions::metrics`) and logged on standard error in
// one line (`requestLogLine`, routes.h); an answer HTTP cannot carry (`httpCarriable`) goes out
// as a 500 instead, and nothing a handler returns or throws ends the process.
//
// Addresses are bound without SO_REUSEPORT: a second service on an address in use fails to
// start. `start` fails when a listener cannot be set up (address in use, certificate or key not
// loadable, a plain or admin listener off loopback, a ticket-key file that cannot be read).
//
// Session tickets are encrypted under the key of `ticketKeyFile` when one is given, so that
// several services reading the same file resume each other's tickets (ticket_keys.h); without
// it each listener has random keys of its own. `reload` reads the certificate, the key and the
// ticket-key file again while connections go on: new connections use what it read, open ones
// keep what they started with.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/http/routes.h"

namespace vela::central {

struct Endpoint {
  std::string address;
  int port = 0;
};

struct ServerOptions {
  std::vector<Endpoint> https;
  std::vector<Endpoint> http;
  std::string certFile, keyFile;
  std::string ticketKeyFile;  // empty: per-listener random ticket keys
  std::string releaseDir;  // served under /pg_vela/latest/; empty: not served
  size_t threads = 32;     // workers that run requests (database, panel)
  size_t ioThreads = 0;    // event-loop threads of the HTTPS/HTTP listeners; 0: one per core
  std::optional<Endpoint> admin;
  std::string adminToken;
  HttpLimits limits;
  Metrics* metrics = nullptr;         // requests and open connections are counted here
  std::function<Status()> readiness;  // the admin listener's /readyz; must return within 1 s
};

class CentralServer {
 public:
  // With a panel, the HTTPS listeners serve its pages too (panel.h). `hooks` is the test
  // build's; production passes none.
  CentralServer(CentralApi& api, ServerOptions options, Panel* panel = nullptr,
                TestHooks* hooks = nullptr);
  ~CentralServer();

  // Binds every listener and starts serving.
  Status start();
  // Stops accepting (new connections are refused), lets the requests already read finish
  // within `grace` (kept-alive connections close after their answer), then stops.
  void stopGracefully(std::chrono::milliseconds grace);
  // Stops accepting, drops open connections and joins every thread.
  void stop();
  // Reads the certificate, the key and the ticket-key file again. What cannot be loaded is
  // left as it was and named in the error; the rest is taken (a new ticket key rotates in).
  Status reload();

  int adminPort() const;
  std::map<std::string, HandshakeCounts> handshakes() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vela::central
