// The run cycle: the fixed order of one run, from the early argument scan to the exit status.
//
// One process performs one run on one thread: scan -info/-version, read the identity, parse
// the flags, settle the region, enroll (unless local-only), locate psql, order the endpoints,
// check the API, test PostgreSQL, collect the band into the payload, print the statistics,
// then print the payload (local mode) or deliver it. Everything outside the process reaches
// the cycle through `RunPlatform`, so tests can run whole cycles against fixtures.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <random>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"

namespace vela {

struct RunContext;
struct RegionConfig;
class RegionCatalogue;
class CentralClient;
struct CentralClock;

// One health probe of an ingest endpoint: on success it has filled the context's trace,
// command, API version and region, server time and round-trip time.
using HealthProbe = std::function<Status(RunContext& ctx, const std::string& healthURL)>;

struct RunPlatform {
  ProcessRunner& runner;
  FileSystem fs;  // root of /proc, /sys, /etc for the collectors
  const BuildSettings& settings;
  const RegionCatalogue& catalogue;
  std::string exeDir;  // where the agent keeps its files
  std::string exePath{};  // the running executable, which a self-update replaces; empty: unknown
  unsigned uid = 0;    // real user id: decides how psql runs
  std::istream* input = nullptr;  // operator answers (region menu)
  // Replaces the health request of `central`; with neither, the API check goes straight to
  // local mode.
  HealthProbe healthProbe;
  std::function<void(std::chrono::seconds)> sleep;
  // The central API client and its clock; without a client nothing is sent.
  CentralClient* central = nullptr;
  const CentralClock* clock = nullptr;
  // The random pauses of the enrollment's endpoint probes; empty: applyJitter.
  std::function<void(int low, int high)> jitter{};
};

// Performs one run of the agent with the real platform and returns the process exit status.
int runAgent(int argc, char** argv);

// Performs one run with the given platform; `args` excludes the program name.
int runCycle(RunPlatform& platform, RunContext& ctx, const std::vector<std::string>& args);

// The region's endpoints: the preferred channel's URL first (channel 1 when none is stored or
// when the channel is out of range), then the others in random order.
std::vector<std::string> orderEndpoints(const RegionConfig& region, int channel,
                                        std::mt19937& rng);

// The help text.
void printHelp();


// The health loop over `ctx.endpoints`: up to three passes with backoff; on the first answer
// it reports the answer, carries out its command (`command`, which returns false when the run
// ends there) and only then hands `rememberChannel` the 1-based catalogue position of the
// answering endpoint; returns true. A command that re-registers rewrites the settings file, so
// the channel is stored after it; one that ends the run stores none.
bool runHealthLoop(RunContext& ctx, const RegionConfig& region, const HealthProbe& probe,
                   const std::function<void(std::chrono::seconds)>& sleep,
                   const std::function<void(int)>& rememberChannel, bool jitter,
                   const std::function<bool()>& command = {});

}  // namespace vela
