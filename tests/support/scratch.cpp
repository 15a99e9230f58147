/*
 * Gives tests a private directory, runs code that might block under a time limit, and runs the
 * agent binary with its output captured. Both runners fork, do the work in the child and learn the
 * result from its wait status. An agent run leaves the copied binary and any files it made in the
 * directory, so a later run there sees them.
 */
#include "support/scratch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fs.h"

namespace vela::testing {

ScratchDir::ScratchDir() {
  // mkdtemp fills in the X characters in place, so the template must be a writable array.
  char tmpl[] = "/tmp/vela-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  // With an error code, remove_all reports a failed removal without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  std::ofstream(file(name), std::ios::binary) << content;
}

std::string ScratchDir::read(const std::string& name) const {
  auto content = readWholeFile(file(name));
  return content ? *content : std::string();
}

::testing::AssertionResult finishesInTime(const std::function<bool()>& body, unsigned seconds) {
  pid_t pid = ::fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  // The parent sees only the exit status, 0 for true and 1 for false; variables the body changes
  // stay changed in the child alone. Both processes set the group, so it exists before the parent
  // kills it, whichever runs first.
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so whatever it starts can be ended with it
    ::_exit(body() ? 0 : 1);
  }
  ::setpgid(pid, pid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return ::testing::AssertionFailure() << "still blocked after " << seconds << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure() << "finished, wrong result";
  }
  return ::testing::AssertionSuccess();
}

BinaryRun runLoopbackAgentIn(const ScratchDir& dir, const std::vector<std::string>& args) {
  // Placed under the name runAgentIn looks for, this build is the one it runs; a pg_vela already
  // in the directory is kept, whichever build it is.
  if (!std::filesystem::exists(dir.file("pg_vela"))) {
    std::filesystem::copy_file(PG_VELA_LOOPBACK_BINARY, dir.file("pg_vela"));
  }
  return runAgentIn(dir, args, {"LOCAL_ONLY=", "SEND_TO_API="});
}

BinaryRun runAgentIn(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  const std::string binary = dir.file("pg_vela");
  if (!std::filesystem::exists(binary)) {
    std::filesystem::copy_file(PG_VELA_BINARY, binary);
  }
  std::string outPath = dir.file(".stdout"), errPath = dir.file(".stderr");
  pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& e : env) {
      // The first = splits the entry, so A=b=c sets A to b=c.
      auto eq = e.find('=');
      std::string name = e.substr(0, eq), value = e.substr(eq + 1);
      if (value.empty()) {
        ::unsetenv(name.c_str());
      } else {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
    }
    // Status 126 means the directory or the redirections failed; 127 below means the binary could
    // not be executed.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    FILE* in = std::freopen("/dev/null", "r", stdin);
    FILE* o = std::freopen(outPath.c_str(), "w", stdout);
    FILE* e = std::freopen(errPath.c_str(), "w", stderr);
    if (!in || !o || !e) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  BinaryRun run;
  // A child ended by a signal has no exit status and is reported as -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = dir.read(".stdout");
  run.err = dir.read(".stderr");
  std::filesystem::remove(outPath);
  std::filesystem::remove(errPath);
  return run;
}

}  // namespace vela::testing
