/*
 * Connects one run to the central API by packing the context, client, clock, state paths and spool
 * into calls on the central functions, and turning their results into a Flow the run cycle can act
 * on. The pause check stands apart and needs no client. The steps share the context: the health
 * probe comes first, since the command and profile steps act on the `pendingCommand` found there.
 * A payload is either delivered or, after an outage, sealed and put in the spool.
 */
#include "agent/online.h"

#include "base/state_file.h"

#include "agent/summary.h"
#include "base/text.h"
#include "central/delivery.h"
#include "central/health.h"
#include "central/seal.h"
#include "common/console.h"
#include "enroll/regions.h"
#include "enroll/settings_file.h"

namespace vela {

LocalState localStateIn(const std::string& exeDir) {
  LocalState state;
  state.settingsPath = getIngestkeyPath(exeDir);
  state.idPath = idFilePathFor(state.settingsPath);
  auto slash = state.settingsPath.rfind('/');
  state.dir = slash == std::string::npos ? std::string() : state.settingsPath.substr(0, slash);
  // The callbacks capture copies of the paths, so they stay valid when the state is moved. The ID
  // file is read on each call, which lets a caller see an identity written during the run.
  state.identityServerID = [idPath = state.idPath] { return readIDFile(idPath).serverID; };
  state.removeStaleTemporaries = [settingsPath = state.settingsPath,
                                  pausePath = state.pausePath()] {
    removeStaleSettingsTemporaries(settingsPath, std::chrono::seconds(0));
    removeStaleTemporaries({pausePath});
  };
  return state;
}

bool pausedAtStart(const LocalState& state, int64_t nowUnix) {
  PauseCheck pause = checkPauseActive(state, nowUnix);
  if (!pause.active) return false;
  out(sprintf("%s v%s: PAUSED (reason=", kProgramName, kVersion) + pause.reason +
      sprintf(", resume in %llds)\n", static_cast<long long>(pause.resumeAt - nowUnix)));
  return true;
}

// `state` has been moved from by the time the spool is built, so its directory comes from
// `state_`. This relies on `state_` being declared before `spool_`.
OnlineRun::OnlineRun(RunContext& ctx, CentralClient& client, const CentralClock& clock,
                     LocalState state, bool plainHTTPFallback, SpoolLimits spoolLimits)
    : ctx_(ctx),
      client_(client),
      clock_(clock),
      state_(std::move(state)),
      plainHTTPFallback_(plainHTTPFallback),
      spool_(spoolDirIn(state_.dir), spoolLimits) {}

void OnlineRun::loadTickets() {
  client_.loadTickets();
  logInfo("TLS", sprintf("ticket cache loaded: %zu entries from %zu hosts", client_.ticketEntries(),
                         client_.ticketHosts()));
}

Status OnlineRun::probe(RunContext& ctx, const std::string&) {
  return fetchHealthTelemetry(ctx, client_);
}

Flow OnlineRun::command(const OnlineHooks& hooks) {
  if (ctx_.pendingCommand.empty()) return Flow::Continue;
  return processCommand(ctx_, ctx_.pendingCommand, {hooks.selfUpdate, hooks.reregister});
}

Flow OnlineRun::deliver(const RegionConfig& region, std::string_view payload,
                        std::string_view band, const OnlineHooks& hooks) {
  // The callbacks refer to `region` and `hooks` of the caller, so `env` must not outlive this
  // call.
  DeliveryEnv env{
      .ctx = ctx_,
      .client = client_,
      .clock = clock_,
      .regionURLs = region.APIURLs,
      .plainHTTPFallback = plainHTTPFallback_,
      .state = state_,
      .storeChannel = [this](int channel) { (void)updateChannelInTOML(state_.settingsPath, channel); },
      .enroll = hooks.enroll,
      .printSummary =
          [this, &region, &hooks](std::string_view b, size_t plain, size_t sealed) {
            printFinalSummary(ctx_, region.PanelURL, b, plain, sealed, hooks.claimInfo);
          },
  };
  env.spool = &spool_;
  auto delivered = sendIngestWithFailover(env, payload, band);
  if (!delivered) {
    logError("API Send", delivered.error().message());
    // A failed delivery does not by itself fail the run: it is logged and the run continues,
    // unless the delivery marked a failed re-registration in `env`.
    return env.reregistrationFailed ? Flow::Fail : Flow::Continue;
  }
  return *delivered;
}

void OnlineRun::keepForLater(std::string_view payload, std::string_view band) {
  // If sealing fails, the payload is logged as lost and nothing enters the spool.
  auto sealed = CompressAndEncrypt(payload);
  if (!sealed) {
    logError("SPOOL", "payload not kept: " + sealed.error().message());
    return;
  }
  keepUndelivered(spool_, ctx_, *sealed, payload, band, clock_.unixNow());
}

void OnlineRun::profile(const RegionConfig& region, const OnlineHooks& hooks) {
  if (ctx_.pendingCommand != "profile") return;
  sendPgProfile(ctx_, client_, hooks.profile, region.APIURLs);
}

}  // namespace vela
