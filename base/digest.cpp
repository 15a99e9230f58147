// OpenSSL's digest-specific functions are deprecated in favour of EVP, but the first EVP call
// initialises the provider machinery and maps about 2 MiB of libcrypto into the process. A run
// that only hashes a host name and its payload pays that on every band, so these use the direct
// implementations, which compute the same digests without it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>

#include "base/text.h"

namespace vela {

std::string md5Hex(std::string_view bytes) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexLower(digest, sizeof digest);
}

std::string md5Bytes(std::string_view bytes) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[Sha256::kSize];
  Sha256 sha;
  sha.update(bytes);
  sha.finish(digest);
  return hexLower(digest, sizeof digest);
}

Sha256::Sha256() { SHA256_Init(&state_); }

Sha256::~Sha256() { OPENSSL_cleanse(&state_, sizeof state_); }

void Sha256::update(std::string_view bytes) { SHA256_Update(&state_, bytes.data(), bytes.size()); }

void Sha256::finish(unsigned char* out) { SHA256_Final(out, &state_); }

}  // namespace vela
