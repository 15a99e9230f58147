// One HTTPS request to the service on a loopback address, with a client that can offer a saved
// TLS session the way the agent's ticket cache does.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace vela::testing {

struct TlsVisit {
  bool connected = false;
  bool resumed = false;
  std::string ticketKeyName;      // the first 16 bytes of the newest ticket received
  std::string certificateSerial;  // of the server's certificate, as hex
  SSL_SESSION* session = nullptr;  // owned by the caller
};

using SessionPtr = std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)>;

inline SessionPtr owned(const TlsVisit& v) { return SessionPtr(v.session, SSL_SESSION_free); }

// GET /vla/v3x/health on `address` at the loopback port, the certificate checked against `ca`;
// the answer is read to the end so that the server's tickets arrive. `maxVersion` (for example
// TLS1_2_VERSION) caps the protocol; 0 leaves it open.
TlsVisit visit(const std::string& ca, const std::string& address, SSL_SESSION* offer, int maxVersion = 0);

}  // namespace vela::testing
