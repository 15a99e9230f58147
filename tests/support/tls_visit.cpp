/*
 * Makes one HTTPS request directly through OpenSSL and reports what the handshake and the server's
 * tickets showed. If the connection or the certificate check fails, the result keeps its defaults:
 * connected false and a null session. Otherwise the session is a reference of its own, which
 * outlives the SSL objects freed here.
 */
#include "support/tls_visit.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vela::testing {

TlsVisit visit(const std::string& ca, const std::string& address, SSL_SESSION* offer, int maxVersion) {
  TlsVisit out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, maxVersion);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(VELA_LOOPBACK_PORT);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  SSL* ssl = SSL_new(ctx);
  // The certificate must name this IP address; a signature by the test CA alone is not enough.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str());
  if (offer != nullptr) SSL_set_session(ssl, offer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && SSL_set_fd(ssl, fd) == 1 &&
      SSL_connect(ssl) == 1) {
    out.connected = true;
    const std::string request = "GET /vla/v3x/health HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    char buffer[4096];
    // TLS 1.3 tickets arrive after the handshake and are processed while reading, so the session
    // is taken only after this loop.
    while (SSL_read(ssl, buffer, sizeof buffer) > 0) {
    }
    // A connection freed without close_notify has its session marked not resumable.
    SSL_shutdown(ssl);
    out.resumed = SSL_session_reused(ssl) == 1;
    out.session = SSL_get1_session(ssl);
    const unsigned char* ticket = nullptr;
    size_t length = 0;
    SSL_SESSION_get0_ticket(out.session, &ticket, &length);
    // A session with no ticket, or one under 16 bytes, leaves the name empty.
    if (length >= 16) out.ticketKeyName.assign(reinterpret_cast<const char*>(ticket), 16);
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
      char* hex = BN_bn2hex(serial);
      out.certificateSerial = hex;
      OPENSSL_free(hex);
      BN_free(serial);
      X509_free(cert);
    }
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

}  // namespace vela::testing
