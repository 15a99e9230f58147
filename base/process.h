// Running outside programs with captured output.
//
// Every program the agent starts (shell command lines, psql, su, hostname, collectors' tools)
// goes through a `ProcessRunner`, so tests can swap in a runner that serves canned output.
// `runProgram` distinguishes "could not start" (an error) from "exited with a status" (a value);
// `runChecked` turns a non-zero exit into the error "exit status N", which is what most callers
// want to report.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vela {

struct ProcessOptions {
  bool captureStderr = false;      // standard error is discarded unless asked for
  bool mergeStderr = false;        // standard error appended to the output, as one stream
  std::chrono::milliseconds timeout{0};  // 0: wait as long as the program runs
  std::optional<std::string> stdinText;  // nullopt: standard input is /dev/null
  std::vector<std::string> environment{};  // NAME=VALUE entries added after the agent's own
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int exitStatus = 0;   // exit code, or 128 + signal when killed by a signal
  int signal = 0;       // non-zero when the program was ended by a signal
  bool timedOut = false;

  bool ok() const { return exitStatus == 0 && signal == 0 && !timedOut; }
  // The text of the failure, in the form operators know from shells: "exit status 2",
  // "signal: killed".
  std::string failureText() const;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // argv[0] is looked up in PATH when it holds no slash. Fails only when the program cannot run.
  virtual Result<ProcessOutput> run(const std::vector<std::string>& argv,
                                    const ProcessOptions& options) = 0;
};

// The runner that forks real processes.
class SystemProcessRunner : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) override;
};

// Runs argv and returns its standard output; a start failure or non-zero exit is an error.
Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

}  // namespace vela
