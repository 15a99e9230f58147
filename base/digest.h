// Message digests the agent computes on every run: MD5 of the host name and SHA-256 of the
// payload, as lower-case hex; and SHA-256 fed in pieces, for a file read in blocks or key
// material whose intermediate state must not outlive its use.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <string_view>

namespace vela {

std::string md5Hex(std::string_view bytes);
// The 16 raw bytes of the MD5 digest.
std::string md5Bytes(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

// SHA-256 over the pieces given to `update`, in order. Its state is wiped when it goes out of
// scope.
class Sha256 {
 public:
  static constexpr std::size_t kSize = 32;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Writes the digest of everything given so far to `out` (kSize bytes); call once.
  void finish(unsigned char* out);

 private:
  SHA256_CTX state_;
};

}  // namespace vela
