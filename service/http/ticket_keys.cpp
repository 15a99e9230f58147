#include "service/http/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace vela::central {

namespace {

// The keys of a TLS context.
int keysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Sets the MAC's key and digest and the cipher's key and IV.
bool prepare(const TicketKey& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac, bool encrypt) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(key.hmac.data()),
                                        key.hmac.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
  return encrypt ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1
                 : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes.data(), iv) == 1;
}

}  // namespace

Result<TicketKey> readTicketKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read the ticket-key file " + path);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail("cannot read the ticket-key file " + path);
  if (bytes.size() != kTicketKeyFileBytes) {
    return fail("the ticket-key file " + path + " holds " + std::to_string(bytes.size()) +
                " bytes, not 80 (make one with: openssl rand 80 > " + path + ")");
  }
  TicketKey key;
  std::memcpy(key.name.data(), bytes.data(), 16);
  std::memcpy(key.hmac.data(), bytes.data() + 16, 32);
  std::memcpy(key.aes.data(), bytes.data() + 48, 32);
  return key;
}

void TicketKeys::rotate(const TicketKey& next) {
  std::lock_guard lock(mutex_);
  if (next == current_) return;
  previous_ = current_;
  current_ = next;
}

void TicketKeys::install(SSL_CTX* ctx) {
  SSL_CTX_set_ex_data(ctx, keysIndex(), this);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TicketKeys::callback);
}

// OpenSSL's answers: encrypting, 1 when the ticket may be issued; decrypting, 0 for a ticket of
// no known key (full handshake), 1 for the current key, 2 for the previous one (resume, then
// issue a ticket under the current key); -1 for an error, which ends the handshake.
int TicketKeys::callback(SSL* ssl, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cipher,
                         EVP_MAC_CTX* mac, int encrypt) {
  auto* keys = static_cast<TicketKeys*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keysIndex()));
  if (keys == nullptr) return -1;
  TicketKey key;
  int found = 1;
  {
    std::lock_guard lock(keys->mutex_);
    if (encrypt) {
      key = keys->current_;
    } else if (std::equal(keys->current_.name.begin(), keys->current_.name.end(), name)) {
      key = keys->current_;
    } else if (keys->previous_ && std::equal(keys->previous_->name.begin(), keys->previous_->name.end(), name)) {
      key = *keys->previous_;
      found = 2;
    } else {
      return 0;
    }
  }
  if (encrypt) {
    std::memcpy(name, key.name.data(), key.name.size());
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) != 1) return -1;
  }
  if (!prepare(key, iv, cipher, mac, encrypt != 0)) return -1;
  return found;
}

}  // namespace vela::central
