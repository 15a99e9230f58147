// What the central API orders: the command words of a health answer, the pause file, the
// cleanup after a revocation, and the PostgreSQL profile uploaded on request.
//
// Commands that need another subsystem (self-update, re-registration) and the state files of
// enrollment reach this module as callbacks and paths handed in by the run cycle. Orders that
// end the run (suspend, pause, cleanup) return `Flow::EndRun`; the run cycle then exits 0. An
// ordered re-registration that fails returns `Flow::Fail`: the run ends with status 1 instead of
// going on with blank keys, so the scheduler sees it.
//
// The pause file `pg_vela.pause` silences every run of every band until its resume time. Runs
// of other bands read it at any moment, so it is replaced whole (temporary file, then rename):
// a torn read would look expired and cancel the pause.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "central/client.h"
#include "common/run_context.h"

namespace vela {

// What the run does after an order: go on, end with status 0, or end with status 1.
enum class Flow { Continue, EndRun, Fail };

inline constexpr const char* kPauseFileName = "pg_vela.pause";

// The agent's files beside the executable, as the run cycle names them.
struct LocalState {
  std::string dir;           // directory of the settings file
  std::string settingsPath;  // pg_vela.toml
  std::string idPath;        // pg_vela.id
  // Server identifier recorded in the identity file, empty when none.
  std::function<std::string()> identityServerID;
  // Removes temporary files that interrupted rewrites of the state files left behind.
  std::function<void()> removeStaleTemporaries;

  std::string pausePath() const;
};

struct CommandHooks {
  std::function<void()> selfUpdate;  // the self-update with the log tag "[CMD]"
  std::function<Status()> reregister;  // the re-registration
};

// Carries out one command word of a health answer.
Flow processCommand(RunContext& ctx, std::string_view word, const CommandHooks& hooks);

// Writes the pause file: resume at `nowUnix` + `seconds`, for `serverID` (the identity file's
// when empty), with the reason.
Status writePauseFile(const LocalState& state, std::string_view serverID, int64_t seconds,
                      std::string_view reason, int64_t nowUnix);

struct PauseCheck {
  bool active = false;
  int64_t resumeAt = 0;
  std::string reason;
};
// Whether a pause is in force; removes an expired pause file and one of another server.
PauseCheck checkPauseActive(const LocalState& state, int64_t nowUnix);

// Deletes every file of the agent's state after a revocation: settings, identity and pause files
// (each under its lock, so an edit in flight cannot write it back), their lock files, the ticket
// files and the spool of undelivered payloads.
void performCleanup(const LocalState& state, std::string_view reason);

// PostgreSQL as the profile sees it: one statement with its query label, the statement of a
// catalogue collector by operation name, and the uptime collector.
struct ProfileSource {
  std::function<Result<std::vector<std::string>>(std::string_view label, std::string_view sql)>
      query;
  std::function<std::string(std::string_view operation)> catalogueStatement;
  std::function<Result<std::vector<std::string>>()> uptime;
};

// The profile object (empty without PostgreSQL); members whose query fails or is empty are
// left out.
nlohmann::json collectPgProfile(bool pgAvailable, const ProfileSource& source);

// Gathers and uploads the profile to the reachable API base; silent unless verbose.
void sendPgProfile(const RunContext& ctx, CentralClient& client, const ProfileSource& source,
                   const std::vector<std::string>& apiURLs);

}  // namespace vela
