#include "update/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace vela {

namespace {

// The private keyring: created on construction, removed with everything in it on destruction.
class TempKeyring {
 public:
  TempKeyring() {
    std::error_code ec;
    std::string base = std::filesystem::temp_directory_path(ec).string();
    if (ec || base.empty()) base = "/tmp";
    std::string pattern = base + "/pgvela-gpg-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~TempKeyring() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempKeyring(const TempKeyring&) = delete;
  TempKeyring& operator=(const TempKeyring&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

Status writePrivateFile(const std::string& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return fail("write " + path + ": " + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return {};
}

// Whether a status line reports a good signature by the key: the line names the signing key's
// fingerprint and, at its end, its primary key's, so a signature by a subkey passes too.
bool validSignatureBy(std::string_view statusOutput, std::string_view fingerprint) {
  if (fingerprint.empty()) return false;
  for (const auto& line : split(statusOutput, '\n')) {
    if (startsWith(line, "[GNUPG:] VALIDSIG") && line.find(fingerprint) != std::string::npos) {
      return true;
    }
  }
  return false;
}

}  // namespace

Status verifyGPGSignature(ProcessRunner& runner, const ReleaseKey& key, const std::string& file,
                          const std::string& signature, std::chrono::milliseconds timeout) {
  TempKeyring home;
  if (home.path().empty()) return fail("mkdir tmp: " + home.error());
  if (::chmod(home.path().c_str(), 0700) != 0) {
    return fail("mkdir tmp: chmod " + home.path() + ": " + std::strerror(errno));
  }
  std::string keyFile = home.path() + "/pub.asc";
  if (auto written = writePrivateFile(keyFile, key.armored); !written) {
    return fail(Error::wrap("write pubkey: ", written.error()));
  }

  ProcessOptions options;
  options.mergeStderr = true;
  options.timeout = timeout;
  // --no-autostart: importing a public key and checking a signature need no gpg-agent, and an
  // agent started here would outlive the run and keep writing its sockets into the keyring
  // while it is being removed.
  auto imported = runner.run(
      {"gpg", "--homedir", home.path(), "--no-autostart", "--import", keyFile}, options);
  if (!imported || !imported->ok()) {
    Error cause(imported ? imported->failureText() : imported.error().message());
    std::string output = imported ? imported->out : "";
    return fail(Error::wrap("gpg import: ", cause).message() + " (gpg instalado?) | " + output);
  }

  // The runner starts every program with LC_ALL=C, so gpg's messages are not translated.
  auto verified = runner.run(
      {"gpg", "--homedir", home.path(), "--no-autostart", "--status-fd=1", "--verify", signature,
       file}, options);
  if (!verified || !verified->ok()) {
    std::string output = verified ? verified->out : verified.error().message();
    return fail("gpg verify falhou: " + output);
  }
  if (!validSignatureBy(verified->out, key.fingerprint)) {
    return fail("assinatura nao e da chave de release Ostrel (" + key.fingerprint +
                "): " + verified->out);
  }
  return {};
}

}  // namespace vela
