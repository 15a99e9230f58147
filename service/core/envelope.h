// Opening a sealed payload, the body of an ingest request: base64 text (standard alphabet,
// padded, no line breaks) of nonce (12 bytes) + AES-256-GCM ciphertext + tag (16 bytes), whose
// plaintext is one Zstandard frame with its content checksum.
//
// The payload key is the SHA-256 digest of the passphrase shared with every agent. Opening never
// trusts the sender: the text must be strict base64, the envelope long enough, the tag must
// verify, the frame must be a single well-formed frame that carries its checksum and whose
// window and decompressed size stay within bounds. Every failure is a `Rejection` (4xx).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "service/core/rejection.h"

namespace vela::central {

using PayloadKey = std::array<unsigned char, 32>;

PayloadKey payloadKeyFromPassphrase(std::string_view passphrase);

// Strict base64 (RFC 4648 section 4) with padding; nullopt-like failure on any other byte.
Checked<std::string> decodeBase64Strict(std::string_view text);

// Decrypts and verifies an envelope (nonce, ciphertext, tag).
Checked<std::string> openEnvelope(std::string_view envelope, const PayloadKey& key);

// Decompresses one Zstandard frame that must carry a content checksum and must not grow past
// `maxBytes`; the checksum is verified at the end of the frame.
Checked<std::string> decompressFrame(std::string_view frame, size_t maxBytes);

// The longest body a payload of at most `maxPlainBytes` can be sealed into: the base64 text of
// nonce, tag and the worst case of a Zstandard frame for that input.
size_t sealedSizeBound(size_t maxPlainBytes);

// The three steps in order.
Checked<std::string> openSealedPayload(std::string_view body, const PayloadKey& key,
                                       size_t maxPlainBytes);

// The same, keeping the envelope's nonce (12 bytes). An agent seals each payload once and sends
// the same bytes on every retry, so the nonce names a payload: ingest stores one per server.
struct OpenedPayload {
  std::string nonce;
  std::string text;
};
Checked<OpenedPayload> openSealed(std::string_view body, const PayloadKey& key, size_t maxPlainBytes);

}  // namespace vela::central
