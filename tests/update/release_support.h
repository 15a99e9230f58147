// Test support for self-update: gpg keyrings that sign releases, and a loopback mirror that
// serves release files with chosen answers, delays and cut-off bodies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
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

// A door a served file waits behind until the test opens it: the order of answers is then
// fixed by what the test saw, not by delays that a loaded machine stretches.
class Gate {
 public:
  void open();
  // Waits until open, at most `cap`, so a test that fails before opening it still ends.
  void wait(std::chrono::seconds cap = std::chrono::seconds(60));

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

struct ServedFile {
  int status = 200;
  std::string body;
  int delayMs = 0;                    // wait before answering
  size_t cutAfter = std::string::npos;  // close the connection after this many body bytes
  std::shared_ptr<Gate> after = nullptr;  // answer only once this is open
};

// Serves files under /pg_vela/latest/ on 127.0.0.1 over plain HTTP; unknown names get 404.
class ReleaseMirror {
 public:
  ReleaseMirror();
  ~ReleaseMirror();
  void serve(const std::string& name, ServedFile file);
  std::string baseURL() const;  // http://127.0.0.1:PORT/pg_vela/latest
  int hits(const std::string& name) const;
  // Requests for `name` that got their answer (a gated one counts once its gate opened).
  int answered(const std::string& name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServedFile> files_;
  std::map<std::string, int> hits_;
  std::map<std::string, int> answered_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Runs a command line with sh and returns its standard output; throws when it fails.
std::string shell(const std::string& commandLine);

}  // namespace vela::testing
