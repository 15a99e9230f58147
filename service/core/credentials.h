// The identifiers and secrets the service hands out, and how it recognises a presented key.
//
// Ingest keys are 64 random URL-safe characters. Agents send a key of 64 bytes or more in its
// transmission form (MD5 of the key in unpadded URL-safe base64, 22 characters) or, on some
// retries, as stored. The service keeps neither form: it stores the SHA-256 of each, and hashes
// whatever a request presents before looking it up.
#pragma once

#include <string>
#include <string_view>

namespace vela::central {

// Random text of `length` characters drawn from `alphabet` (the system's CSPRNG).
std::string randomText(size_t length, std::string_view alphabet);

std::string newIngestKey();
// "srv" + the upper-case region letter + 12 random characters: the first four name the region.
std::string newServerId(std::string_view regionCode);
std::string newShortCode();
std::string newAckId();
std::string newTraceId();

// The form in which an agent transmits a key: unchanged below 64 bytes, else its 22-character
// MD5 digest in URL-safe base64 without padding.
std::string transmissionForm(std::string_view key);

// SHA-256 of the text, as 64 lower-case hex digits: what the key tables hold.
std::string keyHash(std::string_view presented);

// The region letter of a region code ("br" → "b"); "?" for an unknown code.
std::string regionLetter(std::string_view regionCode);

}  // namespace vela::central
