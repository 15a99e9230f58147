// The online part of a run, as the run cycle calls it: the pause check at start, the ticket
// cache, the health probe, the server's command words, the delivery with the spool of payloads
// kept through an outage, and the profile upload.
//
// It holds the one central API client of the process and ties the central subsystem to the
// others: enrollment's files and procedure, the self-update, the run summary and PostgreSQL
// for the profile are handed to `central/` as plain values and callbacks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "central/client.h"
#include "central/commands.h"
#include "central/spool.h"
#include "common/run_context.h"

namespace vela {

struct RegionConfig;

// The agent's state files beside the executable, as enrollment names them.
LocalState localStateIn(const std::string& exeDir);

// Whether a pause is in force; prints the PAUSED line when it is.
bool pausedAtStart(const LocalState& state, int64_t nowUnix);

struct OnlineHooks {
  std::function<Result<std::string>(RunContext&)> enroll;
  std::function<void()> selfUpdate;
  std::function<Status()> reregister;
  std::function<void()> claimInfo;
  ProfileSource profile;
};

class OnlineRun {
 public:
  OnlineRun(RunContext& ctx, CentralClient& client, const CentralClock& clock, LocalState state,
            bool plainHTTPFallback, SpoolLimits spoolLimits);

  // Loads the ticket files and prints what was loaded.
  void loadTickets();
  // One health probe of `healthURL` (the run cycle has set `apiURL`).
  Status probe(RunContext& ctx, const std::string& healthURL);
  // Carries out `pendingCommand`; EndRun after "suspend", Fail after a failed re-registration.
  Flow command(const OnlineHooks& hooks);
  // Seals the payload of a run that found no endpoint and keeps it in the spool.
  void keepForLater(std::string_view payload, std::string_view band);
  // Delivers the payload, then the kept ones; prints a failure with the label "API Send".
  // EndRun after a cleanup or a pause, Fail after a failed ordered re-registration.
  Flow deliver(const RegionConfig& region, std::string_view payload, std::string_view band,
               const OnlineHooks& hooks);
  // Uploads the profile when the health answer asked for it.
  void profile(const RegionConfig& region, const OnlineHooks& hooks);

 private:
  RunContext& ctx_;
  CentralClient& client_;
  const CentralClock& clock_;
  LocalState state_;
  bool plainHTTPFallback_;
  Spool spool_;
};

}  // namespace vela
