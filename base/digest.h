// Message digests the agent computes on every run: MD5 of the host name and SHA-256 of the
// payload, as lower-case hex.
#pragma once

#include <string>
#include <string_view>

namespace vela {

std::string md5Hex(std::string_view bytes);
// The 16 raw bytes of the MD5 digest.
std::string md5Bytes(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);

}  // namespace vela
