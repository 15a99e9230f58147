// Test support: scratch directories and running the built agent binary in one.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vela::testing {

// A fresh directory under /tmp, removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// Runs `body` in a child process, in a process group of its own that is killed after `seconds`:
// a call that blocks shows up as a failure instead of hanging the suite, and leaves no process
// behind. Succeeds when `body` returns true in time.
::testing::AssertionResult finishesInTime(const std::function<bool()>& body, unsigned seconds);

struct BinaryRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Copies the built pg_vela into `dir` (once) and runs it there with `args`; `env` entries of
// the form NAME=VALUE are added to the environment, NAME= removes the variable.
BinaryRun runAgentIn(const ScratchDir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// The same with the loopback build (it talks to the reference service on this checkout's port),
// online: LOCAL_ONLY and SEND_TO_API are removed from its environment.
BinaryRun runLoopbackAgentIn(const ScratchDir& dir, const std::vector<std::string>& args);

}  // namespace vela::testing
