// Checking a release's detached OpenPGP signature with gpg.
//
// Each check imports the release key into a fresh private keyring (a "pgvela-gpg-" directory in
// the system's temporary directory, mode 0700, removed when the check ends on every path), so
// no key of the host's own keyrings can vouch for a release. gpg's machine-readable status
// output must then carry a VALIDSIG line with the release key's fingerprint.
//
// Failures: the keyring cannot be made ("mkdir tmp: ..."), the key cannot be written or
// imported ("gpg import: ... (gpg instalado?) | <output>"), gpg rejects the signature ("gpg
// verify falhou: <output>"), or the signature is valid but not by the release key.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "base/process.h"

namespace vela {

struct ReleaseKey {
  std::string armored;      // ASCII-armored public key block
  std::string fingerprint;  // 40 hex digits
};

Status verifyGPGSignature(ProcessRunner& runner, const ReleaseKey& key, const std::string& file,
                          const std::string& signature,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace vela
