// The binding of the ticket cache to the TLS connections of the agent's HTTP client.
//
// libcurl makes the TLS connections with its own libssl; before each new connection it hands the
// client's hook that library's context, and the binding installs two callbacks on it: one offers
// the newest usable session of the connection's server key before the ClientHello is built, the
// other stores every ticket the server issues. Sessions are parsed and serialised by libcurl's
// libssl only, through base/openssl_binding.h.
//
// Failures: none reach the caller. When libcurl's TLS backend is not OpenSSL or a function is
// missing, the hook does nothing; a stored session that is corrupt, expired or does not match its
// ticket is dropped. Either way the handshake is simply a full one.
#pragma once

#include <mutex>
#include <string>

#include "base/http.h"
#include "central/ticket_cache.h"

namespace vela {

// Binds a cache to the TLS connections of an `HttpClient`: every handshake first takes a
// session of `currentKey()` from the cache, every ticket the server issues is stored under that
// key. The TLS callbacks carry no pointer of ours, so one binding serves the process at a time
// (the newest constructed).
class TicketBinding {
 public:
  explicit TicketBinding(FileSessionCache& cache);
  ~TicketBinding();

  // The key of the connection about to be made; set before each request.
  void setCurrentKey(std::string key);
  // The hook to give the client.
  TlsContextHook hook();

  FileSessionCache& cache() { return cache_; }
  std::string currentKey() const;

 private:
  FileSessionCache& cache_;
  mutable std::mutex mu_;
  std::string currentKey_;
};

}  // namespace vela
