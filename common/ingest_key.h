// The form in which an ingest key travels in an "Authorization" header.
//
// Long keys are replaced by a short digest so that headers stay small; the ingest request and
// the proof of an existing enrollment sent with a re-registration use the same form, so the
// service checks one thing. Pure function, no failure case.
#pragma once

#include <string>
#include <string_view>

namespace vela {

// A key shorter than 64 bytes as it is; a longer one as the URL-safe, unpadded base64 of its
// MD5 digest (22 characters).
std::string compressIngestkeyForTransmission(std::string_view key);

}  // namespace vela
