// TLS session-ticket keys shared by several services, read from a file.
//
// Every service that reads the same file encrypts its tickets under the same key, so an agent's
// ticket from one service resumes on another (behind one address, or after a restart). The file
// holds 80 random bytes, as `openssl rand 80 > FILE` writes them: 16 bytes name the key (the
// first bytes of every ticket under it), 32 are the HMAC-SHA256 key and 32 the AES-256-CBC key.
//
// Rotation: a new file is loaded with `rotate`; tickets are then issued under the new key, and
// tickets under the key before it still resume (and are replaced by a ticket under the new
// key). A ticket under any older key, or under no known key, gets a full handshake.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace vela::central {

inline constexpr size_t kTicketKeyFileBytes = 80;

struct TicketKey {
  std::array<unsigned char, 16> name{};
  std::array<unsigned char, 32> hmac{};
  std::array<unsigned char, 32> aes{};
  bool operator==(const TicketKey&) const = default;
};

// The key in a ticket-key file; fails, naming the file, when it cannot be read or does not
// hold exactly 80 bytes.
Result<TicketKey> readTicketKeyFile(const std::string& path);

class TicketKeys {
 public:
  explicit TicketKeys(const TicketKey& current) : current_(current) {}

  // The new key issues tickets from now on, the current one only decrypts. Loading the key in
  // use again changes nothing, so a reload for a new certificate keeps the previous key.
  void rotate(const TicketKey& next);

  // Makes the context issue and accept tickets with these keys; they must outlive it.
  void install(SSL_CTX* ctx);

 private:
  static int callback(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                      EVP_MAC_CTX* mac, int encrypt);

  std::mutex mutex_;
  TicketKey current_;
  std::optional<TicketKey> previous_;
};

}  // namespace vela::central
