// Sealing of the payload before it leaves the host.
//
// The payload text is compressed into one Zstandard frame (level 11, 8 MiB window, content
// checksum), encrypted and authenticated with AES-256-GCM under the key derived from the build's
// shared passphrase, and written as standard padded base64 without line breaks:
//
//     base64( nonce[12] || ciphertext || tag[16] )
//
// The central ingest service holds the same passphrase and reverses the three steps. Sealing runs
// once per online run, in memory, and prints nothing. It fails only when the compressor or the
// cipher cannot be set up or the system's random source cannot supply a nonce; the error then
// names the step ("erro ao gerar nonce: ...").
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vela {

// The 32-byte payload key. It wipes its bytes when it goes out of scope, and a moved-from key is
// left zeroed, so no copy of the key outlives its use.
class PayloadKey {
 public:
  static constexpr std::size_t kSize = 32;

  PayloadKey() = default;
  ~PayloadKey();
  PayloadKey(PayloadKey&& other) noexcept;
  PayloadKey& operator=(PayloadKey&& other) noexcept;
  PayloadKey(const PayloadKey&) = delete;
  PayloadKey& operator=(const PayloadKey&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return kSize; }

 private:
  std::array<unsigned char, kSize> bytes_{};
};

// SHA-256 of the passphrase's bytes, with no salt or iteration.
PayloadKey payloadKeyFrom(std::string_view passphrase);

// The key of this build: payloadKeyFrom(the build's payload passphrase), computed on every call.
PayloadKey getAESKey();

// Seals `payload` under this build's key. Returns the base64 text.
Result<std::string> CompressAndEncrypt(std::string_view payload);

// The same under a given key, for a peer that holds a key of its own.
Result<std::string> CompressAndEncrypt(std::string_view payload, const PayloadKey& key);

}  // namespace vela
