#include "service/panel/operator_token.h"

#include "base/state_file.h"
#include "service/core/credentials.h"

namespace vela::central {

Result<bool> ensureOperatorToken(PanelData& data, const std::string& path) {
  auto existing = data.operatorTokenHash();
  if (!existing) return fail("operator token: " + existing.error().message());
  if (*existing) return false;
  const std::string token = randomText(43, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789");
  auto created = data.createOperatorToken(keyHash(token));
  if (!created) return fail("operator token: " + created.error().message());
  if (!*created) return false;  // another service on this database made it just now

  auto undo = [&](const std::string& why) -> Result<bool> {
    (void)data.dropOperatorToken();
    return fail("cannot write the operator token file " + path + ": " + why);
  };
  // The token is a secret: the file is 0600 whatever mode an older file had.
  if (auto written = replaceFileAtomic(path, token + "\n", 0600, ModeRule::Always); !written) {
    return undo(written.error().message());
  }
  return true;
}

}  // namespace vela::central
