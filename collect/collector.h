// What every metric collector sees: the collector signature and the environment it runs in.
//
// A collector takes no arguments of its own and returns the metric's lines (fields joined by
// "|") or an error; it never writes to the payload. Everything outside the process that a
// collector touches goes through `CollectEnv`: the run context, the program runner, the
// file-system root, psql and the build settings, so tests can hand it fixtures and fakes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"

namespace vela {

struct RunContext;
class Psql;

using Lines = std::vector<std::string>;

struct CollectEnv {
  RunContext& ctx;
  ProcessRunner& runner;
  FileSystem fs;
  Psql& psql;
  const BuildSettings& settings;
  // Base of the local Patroni REST API; tests point it at a loopback server.
  std::string patroniBaseURL = "http://127.0.0.1:8008";
  // Records the programs that ran out of time; `runner` and psql run through it when set.
  const TimeLimitWatch* watch = nullptr;
};

using Collector = std::function<Result<Lines>(CollectEnv&)>;

}  // namespace vela
