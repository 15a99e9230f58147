/*
 * Chooses the form by length in bytes, so equal keys give equal text.
 */
#include "common/ingest_key.h"

#include "base/base64.h"
#include "base/digest.h"

namespace vela {

std::string compressIngestkeyForTransmission(std::string_view key) {
  if (key.size() < 64) return std::string(key);
  return base64URL(md5Bytes(key));
}

}  // namespace vela
