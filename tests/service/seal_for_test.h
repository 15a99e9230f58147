// Test support for the service: sealing payloads the way agents do (Zstandard frame, AES-256-GCM
// envelope, base64), with the pieces exposed so tests can build broken bodies.
#pragma once

#include <string>
#include <string_view>

namespace vela::testing {

std::string zstdFrame(std::string_view payload, bool checksum = true);
// base64(nonce + GCM(frame) + tag) under the SHA-256 of the passphrase.
std::string sealFrame(std::string_view frame, std::string_view passphrase);
std::string sealPayload(std::string_view payload, std::string_view passphrase);
std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace vela::testing
