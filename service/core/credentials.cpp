/*
 * Draws identifiers and secrets from OpenSSL's random source and turns keys into the forms they
 * are sent and looked up in. Each function that makes a new value calls randomText with its own
 * alphabet and length, some adding a prefix. The two key conversions are deterministic, so equal
 * keys give equal results.
 */
#include "service/core/credentials.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <stdexcept>

#include "base/text.h"

namespace vela::central {

namespace {

// transmissionForm also uses this as its base64 digit table, so the order of the characters
// matters.
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kIdChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// No 0/O, 1/I/L: a person reads the short code aloud or types it.
constexpr std::string_view kCodeChars = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";

}  // namespace

// Needs an alphabet of 1 to 256 characters: the limit below is worked out modulo its size and must
// stay above 0 for the loop to end.
std::string randomText(size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  unsigned char buffer[64];
  while (out.size() < length) {
    if (RAND_bytes(buffer, sizeof buffer) != 1) throw std::runtime_error("random source failed");
    for (unsigned char b : buffer) {
      // With 36 characters the limit is 252, so bytes 252 to 255 are dropped; with 64 none are.
      if (b < limit && out.size() < length) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

std::string newIngestKey() { return randomText(64, kUrlSafe); }

std::string newServerId(std::string_view regionCode) {
  return "srv" + toUpper(regionLetter(regionCode)) + randomText(12, kIdChars);
}

std::string newShortCode() { return randomText(6, kCodeChars); }

std::string newAckId() { return "ack_" + toLower(randomText(24, kIdChars)); }

std::string newTraceId() { return randomText(21, kUrlSafe); }

std::string transmissionForm(std::string_view key) {
  if (key.size() < 64) return std::string(key);
  unsigned char digest[MD5_DIGEST_LENGTH];
  EVP_Digest(key.data(), key.size(), digest, nullptr, EVP_md5(), nullptr);
  std::string out;
  for (size_t i = 0; i < sizeof digest; i += 3) {
    unsigned v = digest[i] << 16;
    if (i + 1 < sizeof digest) v |= digest[i + 1] << 8;
    if (i + 2 < sizeof digest) v |= digest[i + 2];
    // Three bytes give 4 characters. The sixteenth byte stands alone and gives 8 / 6 + 1 = 2, so
    // the whole is 5 * 4 + 2 = 22.
    const size_t chars = std::min<size_t>(4, (sizeof digest - i) * 8 / 6 + 1);
    for (size_t k = 0; k < chars; ++k) out.push_back(kUrlSafe[(v >> (18 - 6 * k)) & 63]);
  }
  return out;
}

std::string keyHash(std::string_view presented) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), digest);
  return hexLower(digest, sizeof digest);
}

std::string regionLetter(std::string_view regionCode) {
  if (regionCode == "br" || regionCode == "au" || regionCode == "ca" || regionCode == "eu") {
    return std::string(regionCode.substr(0, 1));
  }
  return "?";
}

}  // namespace vela::central
