// OpenSSL's digest-specific functions are deprecated in favour of EVP, but the first EVP call
// initialises the provider machinery and maps about 2 MiB of libcrypto into the process. A run
// that only hashes a host name and its payload pays that on every band, so these two use the
// direct implementations, which compute the same digests without it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/digest.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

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
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  return hexLower(digest, sizeof digest);
}

}  // namespace vela
