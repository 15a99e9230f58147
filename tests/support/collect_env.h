// Test support for collectors: a scripted program runner keyed by command line, a collector
// environment around it, and the fixture files under tests/fixtures.
//
// Replies are keyed by what the collector asked for: the command line for `bash -c`, the
// argv joined by single blanks for programs run directly. Anything not served fails to start,
// as a missing program does, so a test also catches a collector that runs an unexpected
// command.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/run_context.h"
#include "base/build_settings.h"
#include "base/process.h"
#include "base/text.h"
#include "collect/collector.h"
#include "collect/psql.h"

namespace vela {

// Readable failure messages for collector outcomes.
inline void PrintTo(const Result<std::vector<std::string>>& outcome, std::ostream* os) {
  if (!outcome) {
    *os << "error(" << outcome.error().message() << ")";
    return;
  }
  *os << "lines{";
  for (const auto& line : *outcome) *os << "\n  \"" << line << "\"";
  *os << "}";
}

}  // namespace vela

namespace vela::testing {

class ScriptedRunner : public ProcessRunner {
 public:
  // Serves `out` with exit status `status` for a command.
  ScriptedRunner& serve(const std::string& command, std::string out, int status = 0) {
    replies_[command] = {std::move(out), status};
    return *this;
  }
  // Answers a command as a program killed at its time limit of `limit`.
  ScriptedRunner& serveTimeout(const std::string& command,
                               std::chrono::milliseconds limit = kDefaultTimeLimit) {
    timeouts_[command] = limit;
    return *this;
  }

  Result<ProcessOutput> run(const std::vector<std::string>& argv,
                            const ProcessOptions&) override {
    std::string key = argv.size() == 3 && argv[0] == "bash" && argv[1] == "-c" ? argv[2]
                                                                                : join(argv, " ");
    calls.push_back(key);
    if (auto t = timeouts_.find(key); t != timeouts_.end()) {
      ProcessOutput killed;
      killed.timedOut = true;
      killed.timeLimit = t->second;
      killed.signal = 9;
      killed.exitStatus = 137;
      return killed;
    }
    auto it = replies_.find(key);
    if (it == replies_.end()) {
      return fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    ProcessOutput out;
    out.out = it->second.first;
    out.exitStatus = it->second.second;
    return out;
  }

  std::vector<std::string> calls;

 private:
  std::map<std::string, std::pair<std::string, int>> replies_;
  std::map<std::string, std::chrono::milliseconds> timeouts_;
};

// A collector environment over a fixture root (or "/") and a fake runner.
struct TestEnv {
  explicit TestEnv(std::string root = "/", BuildSettings settingsIn = {})
      : settings(std::move(settingsIn)),
        psql(ctx, runner, FileSystem(root), 1000),
        env{ctx, runner, FileSystem(root), psql, settings} {}

  RunContext ctx;
  ScriptedRunner runner;
  BuildSettings settings;
  Psql psql;
  CollectEnv env;
};

inline std::string fixturePath(const std::string& relative) {
  return std::string(VELA_FIXTURES) + "/" + relative;
}

// The whole text of a fixture file.
std::string fixture(const std::string& relative);

}  // namespace vela::testing
