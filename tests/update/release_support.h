// Test support for self-update: gpg keyrings that sign releases, and a loopback mirror that
// serves release files with chosen answers, delays and cut-off bodies.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace vela::testing {

// A private gpg home, removed (with its agent stopped) when the object goes away.
class GpgHome {
 public:
  // A copy of the release-signing keyring generated when the tests were configured: the key
  // the loopback build trusts.
  static GpgHome releaseKey();
  // A fresh key that nobody trusts.
  static GpgHome freshKey(const std::string& userID);

  GpgHome(GpgHome&& other) noexcept;
  ~GpgHome();

  // An armored detached signature of `content`.
  std::string sign(const std::string& content) const;
  std::string publicKey() const;
  std::string fingerprint() const;
  const std::string& path() const { return path_; }

 private:
  GpgHome();
  std::string path_;
};

struct ServedFile {
  int status = 200;
  std::string body;
  int delayMs = 0;                    // wait before answering
  size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
};

// Serves files under /pg_vela/latest/ on 127.0.0.1 over plain HTTP; unknown names get 404.
class ReleaseMirror {
 public:
  ReleaseMirror();
  ~ReleaseMirror();
  void serve(const std::string& name, ServedFile file);
  std::string baseURL() const;  // http://127.0.0.1:PORT/pg_vela/latest
  int hits(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, int> hits_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs a command line with sh and returns its standard output; throws when it fails.
std::string shell(const std::string& commandLine);

}  // namespace vela::testing
