// The web panel's operator token: made once, at the first start on a database, written to a
// file only the service's user can read, and kept in the database only as its SHA-256.
//
// Failures: the database cannot be read or written, or the file cannot be written (the stored
// hash is then dropped again, so a later start can try anew).
#pragma once

#include <string>

#include "base/error.h"
#include "service/core/panel_data.h"

namespace vela::central {

// Creates the operator token when the database holds none: a random token is written to `path`
// (mode 0600, replacing the file) and only its hash is stored. Returns true when it made one,
// false when a token already existed.
Result<bool> ensureOperatorToken(PanelData& data, const std::string& path);

}  // namespace vela::central
