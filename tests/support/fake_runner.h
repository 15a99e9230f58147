// Test support: a program runner that serves canned results instead of starting processes.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/text.h"

namespace vela::testing {

// Answers each command (its arguments joined by single spaces) with a canned output; commands
// it does not know fail to start. Every call is recorded.
class FakeRunner : public ProcessRunner {
 public:
  std::map<std::string, ProcessOutput> answers;
  std::vector<std::string> calls;

  void answer(const std::string& command, std::string output, int status = 0) {
    ProcessOutput o;
    o.out = std::move(output);
    o.exitStatus = status;
    answers[command] = o;
  }

  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions&) override {
    std::string command = join(argv, " ");
    calls.push_back(command);
    auto it = answers.find(command);
    if (it == answers.end()) return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    return it->second;
  }
};

}  // namespace vela::testing
