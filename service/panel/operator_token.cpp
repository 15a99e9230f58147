#include "service/panel/operator_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return undo(std::strerror(errno));
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return undo(why);
  }
  return true;
}

}  // namespace vela::central
