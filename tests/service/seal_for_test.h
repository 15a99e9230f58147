// Test support for the service: sealing payloads with the agent's own sealing (central/seal.h),
// and the pieces of a sealed body (Zstandard frame, AES-256-GCM envelope, base64) so tests can
// build broken ones.
#pragma once

#include <string>
#include <string_view>

namespace vela::testing {

std::string zstdFrame(std::string_view payload, bool checksum = true);
// base64(nonce + GCM(frame) + tag) under the SHA-256 of the passphrase.
std::string sealFrame(std::string_view frame, std::string_view passphrase);
// The agent's CompressAndEncrypt under the key of this passphrase.
std::string sealPayload(std::string_view payload, std::string_view passphrase);
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace vela::testing
