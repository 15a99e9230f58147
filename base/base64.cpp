#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace vela {

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes whole padded groups and a NUL, and takes an int length: it is fed
  // whole groups of three bytes at a time.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  auto* out = reinterpret_cast<unsigned char*>(text.data());
  std::size_t written = 0;
  constexpr std::size_t kChunk = (INT_MAX / 4 / 3) * 3;
  for (std::size_t done = 0; done < bytes.size(); done += kChunk) {
    std::size_t n = std::min(kChunk, bytes.size() - done);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(out + written, in + done, static_cast<int>(n)));
  }
  text.resize(written);
  return text;
}

std::string base64URL(std::string_view bytes) {
  std::string text = base64(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

}  // namespace vela
