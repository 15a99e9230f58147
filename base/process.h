// Running outside programs with captured output.
//
// Every program the agent starts (shell command lines, psql, su, hostname, collectors' tools)
// goes through a `ProcessRunner`, so tests can swap in a runner that serves canned output.
// `runProgram` distinguishes "could not start" (an error) from "exited with a status" (a value);
// `runChecked` turns a non-zero exit into the error "exit status N", which is what most callers
// want to report.
//
// Every program has a time limit: on expiry the program and every process it started, even
// those that left its process group or session, are killed. Programs start in a session of
// their own, without the agent's controlling terminal: a program that wants to ask at the
// terminal (psql wanting a password) fails at once, as it does under the scheduler, instead of
// being stopped by the terminal while the agent waits. They run with LC_ALL=C, so their output
// is untranslated and has decimal points whatever the host's language; the agent's own console
// is not affected.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vela {

// The time limit of a program started without one of its own. The slowest collector programs
// sample for about a second (vmstat, iostat); ten seconds leave them ample room, and one hung
// program still leaves 40 of the 50 seconds of the one-minute band to the delivery.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit{10000};

struct ProcessOptions {
  bool captureStderr = false;      // standard error is discarded unless asked for
  bool mergeStderr = false;        // standard error appended to the output, as one stream
  std::chrono::milliseconds timeout = kDefaultTimeLimit;  // zero or less: the default
  std::optional<std::string> stdinText;  // nullopt: standard input is /dev/null
};

struct ProcessOutput {
  std::string out;
  std::string err;
  int exitStatus = 0;   // exit code, or 128 + signal when killed by a signal
  int signal = 0;       // non-zero when the program was ended by a signal
  bool timedOut = false;
  std::chrono::milliseconds timeLimit{0};  // the limit that applied, for the failure text

  bool ok() const { return exitStatus == 0 && signal == 0 && !timedOut; }
  // The text of the failure, in the form operators know from shells: "exit status 2",
  // "signal: killed", "time limit of 10s exceeded, killed".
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

// Passes every run on to another runner and remembers the programs that ran out of time, so
// the collection can report a metric as failed even when its collector turns any program
// failure into a fallback value.
class TimeLimitWatch : public ProcessRunner {
 public:
  explicit TimeLimitWatch(ProcessRunner& inner) : inner_(inner) {}
  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) override;
  // "<failure text>: <program and arguments>" of each expired program, in order.
  const std::vector<std::string>& expired() const { return expired_; }

 private:
  ProcessRunner& inner_;
  std::vector<std::string> expired_;
};

// Runs argv and returns its standard output; a start failure or non-zero exit is an error.
Result<std::string> runChecked(ProcessRunner& runner, const std::vector<std::string>& argv,
                               const ProcessOptions& options = {});

}  // namespace vela
