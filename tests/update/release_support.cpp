/*
 * Makes real gpg keyrings and signatures by running gpg through sh, and serves release files from
 * an HTTP server on its own thread. Each keyring lives in a temporary directory that its GpgHome
 * object owns and deletes. The mirror's file table and counters are shared between the test and
 * the server's handlers, so both sides take the same mutex. A Gate lets the test hold an answer
 * back until it chooses to release it.
 */
#include "update/release_support.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"
#include "support/http_server.h"

namespace vela::testing {

namespace fs = std::filesystem;

// Throws both when the command could not be run and when it ran but failed; the first has only an
// error message, the second also has stderr text.
std::string shell(const std::string& commandLine) {
  SystemProcessRunner runner;
  ProcessOptions options;
  options.captureStderr = true;
  options.timeout = std::chrono::seconds(60);
  auto result = runner.run({"sh", "-c", commandLine}, options);
  if (!result || !result->ok()) {
    throw std::runtime_error(commandLine + ": " +
                             (result ? result->failureText() + " " + result->err : result.error().message()));
  }
  return result->out;
}

GpgHome::GpgHome() {
  char tmpl[] = "/tmp/vela-gpg-XXXXXX";
  // mkdtemp fills in the X's in place and creates the directory with mode 0700, the private access
  // gpg expects of a home.
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The source's path is cleared explicitly because a moved-from string may keep its text, and its
// destructor would then delete the directory the new object owns.
GpgHome::GpgHome(GpgHome&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

// The agent is stopped before its directory disappears. Failures are swallowed in both steps,
// since an exception leaving a destructor would end the process.
GpgHome::~GpgHome() {
  if (path_.empty()) return;
  try {
    shell("gpgconf --homedir '" + path_ + "' --kill gpg-agent");
  } catch (...) {
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

GpgHome GpgHome::releaseKey() {
  GpgHome home;
  // Regular files and directories only: the agent's sockets stay with the original.
  for (const auto& entry : fs::recursive_directory_iterator(VELA_RELEASE_GNUPGHOME)) {
    auto target = home.path_ / fs::relative(entry.path(), VELA_RELEASE_GNUPGHOME);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      fs::copy_file(entry.path(), target);
    }
  }
  return home;
}

// The empty passphrase with loopback pinentry keeps gpg from prompting. userID is placed between
// single quotes in a shell command, so it must not contain one.
GpgHome GpgHome::freshKey(const std::string& userID) {
  GpgHome home;
  shell("gpg --homedir '" + home.path_ +
        "' --batch --pinentry-mode loopback --passphrase '' --quick-gen-key '" + userID +
        "' ed25519 sign never 2>&1");
  return home;
}

std::string GpgHome::sign(const std::string& content) const {
  std::string file = path_ + "/to-sign", signature = path_ + "/to-sign.asc";
  // The temporary stream closes at the end of this statement, so the content is on file before gpg
  // reads it. The fixed file names mean one home can make only one signature at a time.
  std::ofstream(file, std::ios::binary) << content;
  fs::remove(signature);
  shell("gpg --homedir '" + path_ +
        "' --batch --yes --pinentry-mode loopback --passphrase '' --armor --detach-sign -o '" +
        signature + "' '" + file + "' 2>&1");
  auto text = readWholeFile(signature);
  if (!text) throw std::runtime_error(text.error().message());
  return *text;
}

std::string GpgHome::publicKey() const {
  return shell("gpg --homedir '" + path_ + "' --batch --armor --export");
}

std::string GpgHome::fingerprint() const {
  for (const auto& line : split(shell("gpg --homedir '" + path_ + "' --batch --with-colons --fingerprint"), '\n')) {
    if (startsWith(line, "fpr:")) {
      // In gpg's colon format the fingerprint is the tenth field: "fpr:::::::::ABCD:" splits so
      // that parts[9] is "ABCD". The first such line wins.
      auto parts = split(line, ':');
      if (parts.size() > 9) return parts[9];
    }
  }
  throw std::runtime_error("no fingerprint in " + path_);
}

void Gate::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

// Returns nothing, so a caller cannot tell an opened gate from an expired cap. Once open, a gate
// stays open and later waits return at once.
void Gate::wait(std::chrono::seconds cap) {
  std::unique_lock<std::mutex> lock(mutex_);
  opened_.wait_for(lock, cap, [this] { return open_; });
}

ReleaseMirror::ReleaseMirror() {
  server_.Get(R"(/pg_vela/latest/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    ServedFile file;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::string name = req.matches[1];
      // Counted on arrival and before the lookup, so a request for an unknown name is a hit too,
      // though it never counts as answered.
      ++hits_[name];
      if (auto it = files_.find(name); it != files_.end()) {
        // Copied so that the delay and the gate run without the mutex; holding it there would
        // block serve(), the counters and other requests.
        file = it->second;
        known = true;
      }
    }
    if (!known) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (file.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(file.delayMs));
    if (file.after) file.after->wait();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++answered_[req.matches[1]];
    }
    res.status = file.status;
    if (file.cutAfter == std::string::npos) {
      res.set_content(file.body, "application/octet-stream");
      return;
    }
    // Promise the whole body, send only its beginning, then drop the connection.
    res.set_content_provider(
        file.body.size(), "application/octet-stream",
        [body = file.body, cut = file.cutAfter](size_t offset, size_t, httplib::DataSink& sink) {
          // With cutAfter 20, the first call at offset 0 sends 20 bytes and the next, at offset
          // 20, returns false, which aborts the response short of its declared length. cutAfter
          // must not exceed the body size.
          if (offset >= cut) return false;
          sink.write(body.data() + offset, cut - offset);
          return true;
        });
  });
  port_ = testing::startOnAnyPort(server_, thread_);
}

// stop() makes the listening thread return, without which join() would block. Joining here also
// keeps handlers from using members that are about to be destroyed.
ReleaseMirror::~ReleaseMirror() {
  server_.stop();
  thread_.join();
}

// Replaces an earlier file of the same name, while its hit and answer counts carry on.
void ReleaseMirror::serve(const std::string& name, ServedFile file) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = std::move(file);
}

std::string ReleaseMirror::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/pg_vela/latest";
}

int ReleaseMirror::answered(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = answered_.find(name);
  return it == answered_.end() ? 0 : it->second;
}

int ReleaseMirror::hits(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = hits_.find(name);
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace vela::testing
