/*
 * Drives one run from arguments to exit status. `runAgent` builds the real platform and context,
 * and `runCycle` hands them to a single-use Run whose `execute` calls the steps in order. The
 * steps talk through the context and a few members: the API check decides whether the payload is
 * sent, printed or kept for later, the service check decides whether PostgreSQL is available, and
 * `collect` acts on both. A server command can end the run early through `endRun_` and
 * `endStatus_`, which `execute` reads after the API check.
 */
#include "agent/run_cycle.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <sstream>
#include <optional>
#include <thread>

#include "common/console.h"
#include "base/time_text.h"
#include "agent/flags.h"
#include "agent/online.h"
#include "agent/summary.h"
#include "agent/update_step.h"
#include "central/client.h"
#include "common/run_context.h"
#include "common/system.h"
#include "base/state_file.h"
#include "base/text.h"
#include "collect/collector.h"
#include "collect/pg/catalogue.h"
#include "collect/engine.h"
#include "collect/psql.h"
#include "collect/registry.h"
#include "collect/schedule.h"
#include "collect/os/disk.h"
#include "collect/os/network.h"
#include "enroll/claim.h"
#include "enroll/enrollment.h"
#include "enroll/regions.h"
#include "enroll/registration.h"
#include "enroll/reregister.h"

namespace vela {

// The text is fixed and not built from the parser's table, so a new flag has to be added in both
// places.
void printHelp() {
  out("\n"
      "Usage: pg_vela [options]\n"
      "\n"
      "Options:\n"
      "  -freq string   Collection frequency (default \"03m\")\n"
      "                 Examples: 01m, 03m, 05m, 10m, 30m, 01h\n"
      "  -local-only    Local collection only, no API send\n"
      "  -internal      Use internal VPC IP instead of external URL\n"
      "  -psql-path     Path to psql binary (auto-detect if not specified)\n"
      "  -email string  Associate agent with email (claim ownership)\n"
      "  -region string Region: br, au, ca, eu (asked interactively on first run)\n"
      "  -update        Download and install latest version now\n"
      "  -source string Custom download URL (use with -update)\n"
      "  -reregister    Force re-registration (clears ingestkeys, preserves server ID)\n"
      "  -version       Print version and exit\n"
      "  -info          Print ingestkeys + claim URL (le o toml local)\n"
      "  -v             Verbose output\n"
      "  -help          Show this help message\n"
      "\n"
      "Environment Variables:\n"
      "  language       Display language (es,pt,fr,de,it,ru,tr,pl,zh,ar,ja,ko,en)\n"
      "\n"
      "Note: PostgreSQL connection must be configured via environment\n"
      "      variables (PGHOST, PGPORT, etc.) or .pgpass file\n");
}

// With four URLs and channel 3, index 2 comes first and indexes 0, 1 and 3 follow shuffled. The
// shuffle spreads agents that lose their preferred endpoint over the others. A region without URLs
// gives an empty list.
std::vector<std::string> orderEndpoints(const RegionConfig& region, int channel,
                                        std::mt19937& rng) {
  const auto& urls = region.APIURLs;
  if (urls.empty()) return {};
  // A channel below 1 becomes `urls.size()`, so the range check on the next line handles it
  // together with a channel that is too large.
  size_t preferred = channel >= 1 ? static_cast<size_t>(channel - 1) : urls.size();
  if (preferred >= urls.size()) preferred = 0;
  std::vector<std::string> rest;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i != preferred) rest.push_back(urls[i]);
  }
  std::shuffle(rest.begin(), rest.end(), rng);
  std::vector<std::string> ordered{urls[preferred]};
  ordered.insert(ordered.end(), rest.begin(), rest.end());
  return ordered;
}

namespace {

std::string localDateTime(int64_t epochMs) {
  return formatTime(static_cast<std::time_t>(epochMs / 1000), "%Y-%m-%d %H:%M:%S");
}

std::string healthURLOf(const std::string& apiURL) {
  return replaceFirst(apiURL, "/vla/v3x/ingest", "/vla/v3x/health");
}

// The answer of a successful probe: its response line, the dashboard line and the command.
void reportHealthAnswer(RunContext& ctx, const RegionConfig& region, const std::string& healthURL,
                        double seconds) {
  out("API: " + padRight(healthURL, 55) + sprintf(" ✅ OK  (%.3fs)\n", seconds));
  // The probe has already filled the context fields used here. Latency is cut to whole
  // milliseconds: 0.1239 seconds prints as 123ms.
  std::string resp = "RESP: " + localDateTime(ctx.serverTimeMs) + " | Trace: " + ctx.traceID +
                     sprintf(" | Latency: %lldms", static_cast<long long>(seconds * 1000)) +
                     " | API v" + ctx.apiVersion + " | Region: " + ctx.apiRegion;
  if (!ctx.pendingCommand.empty()) resp += " | CMD: " + ctx.pendingCommand;
  outLine(resp);
  if (!ctx.serverID.empty()) {
    logInfo("🌐 Dashboard", region.PanelURL + "/vla/server/" + ctx.serverID);
  }
}

}  // namespace

bool runHealthLoop(RunContext& ctx, const RegionConfig& region, const HealthProbe& probe,
                   const std::function<void(std::chrono::seconds)>& sleep,
                   const std::function<void(int)>& rememberChannel, bool jitter,
                   const std::function<bool()>& command) {
  constexpr int kPasses = 3;
  static const std::chrono::seconds backoff[] = {std::chrono::seconds(3), std::chrono::seconds(4)};
  if (jitter) applyJitter(1, 3, ctx.verbose);
  for (int pass = 1; pass <= kPasses; ++pass) {
    if (pass > 1) {
      // Pass 2 takes entry 0 (3 seconds) and pass 3 takes entry 1 (4 seconds). The clamp repeats
      // the last delay if `kPasses` is raised without extending the table.
      size_t entry = std::min<size_t>(static_cast<size_t>(pass - 2), std::size(backoff) - 1);
      auto delay = backoff[entry];
      out(sprintf("CENTRAL: passada %d/%d sem API — backoff %llds antes da próxima...\n", pass - 1,
                  kPasses, static_cast<long long>(delay.count())));
      // Reached once a whole pass has failed. `sleep` must hold a function by then, because
      // calling an empty std::function throws.
      sleep(delay);
    }
    for (const auto& url : ctx.endpoints) {
      // Set before the probe, which works from the context. On success it stays on the endpoint
      // that answered, and the delivery that follows finds it there; after a total failure it
      // holds the last one tried.
      ctx.apiURL = url;
      std::string healthURL = healthURLOf(url);
      auto start = std::chrono::steady_clock::now();
      Status answer = probe(ctx, healthURL);
      double seconds = secondsSince(start);
      if (!answer) {
        out("API: " + padRight(healthURL, 55) +
            sprintf(" ❌ FAIL (%.1fs) [passada %d/%d]\n", seconds, pass, kPasses));
        continue;
      }
      reportHealthAnswer(ctx, region, healthURL, seconds);
      // True is returned even though the run is ending, because the endpoint did answer; returning
      // false would make the caller switch to local mode. The end itself is recorded by the
      // command callback.
      if (command && !command()) return true;
      // The position is looked up in the catalogue and not in `ctx.endpoints`, whose order is
      // shuffled. `orderEndpoints` reads the stored number back as a catalogue position, so the
      // second endpoint tried may well be channel 4.
      auto pos = std::find(region.APIURLs.begin(), region.APIURLs.end(), ctx.apiURL);
      if (pos != region.APIURLs.end()) {
        rememberChannel(static_cast<int>(pos - region.APIURLs.begin()) + 1);
      }
      return true;
    }
  }
  out(sprintf("CENTRAL: %d passadas sem resposta — modo local ativado\n", kPasses));
  return false;
}

namespace {

// State of one run, meant for a single `execute`. `watch_` must stay declared before `psql_`,
// whose constructor receives it. Several callbacks capture `this`, so the object must stay in
// place while they can be called.
class Run {
 public:
  Run(RunPlatform& platform, RunContext& ctx)
      : p_(platform),
        ctx_(ctx),
        watch_(platform.runner),
        psql_(ctx, watch_, FileSystem("/"), platform.uid) {}

  int execute(const std::vector<std::string>& args);

 private:
  std::string settingsPath() const { return getIngestkeyPath(p_.exeDir); }
  // Without an operator stream the empty `noInput_` is used, so a question reads end of input at
  // once instead of waiting.
  std::istream& input() { return p_.input ? *p_.input : noInput_; }
  EnrollPlatform& enrollment();
  bool enroll();
  void orderEndpointsStep();
  void apiCheck();
  void serviceCheck();
  int collect();
  OnlineHooks onlineHooks();

  RunPlatform& p_;
  RunContext& ctx_;
  TimeLimitWatch watch_;  // every program of the run, so a metric can tell it had one killed
  Psql psql_;
  Flags flags_;
  std::string payload_;
  std::istringstream noInput_;
  CentralClock defaultClock_;
  std::optional<OnlineRun> online_;
  bool endRun_ = false;  // the central API ended the run (suspend, failed re-registration)
  int endStatus_ = 0;
  bool undelivered_ = false;  // the run wanted to send, but no endpoint answered the health check
  // Carries out the health answer's command; false when the run ends with it.
  bool obeyCommand();
  std::unique_ptr<Updater> updater_;
  Updater& updater() {
    // Built on first use, which in `execute` comes after the flags have been copied into the
    // context.
    if (!updater_) updater_ = makeUpdater(p_, ctx_, settingsPath());
    return *updater_;
  }
  std::shared_ptr<EnrollPlatform> enrollment_;
};

int Run::execute(const std::vector<std::string>& args) {
  ctx_.collectionStart = std::chrono::steady_clock::now();

  // Early scan: whole arguments only, so "-version=true" is left to the flag parser.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first match in argument order wins, so "-version -info" prints the version. Values are
    // scanned too: in "-source -version" the second word counts as the request, before the parser
    // could take it as the source.
    if (arg == "-info" || arg == "--info") {
      return runInfo(settingsPath(), p_.catalogue, ctx_.regionCode, showKeysRequested(args, i));
    }
    if (arg == "-version" || arg == "--version") {
      out(sprintf("%s v%s\n", kProgramName, kVersion));
      return 0;
    }
  }

  // A run killed while writing leaves temporary copies behind, of the keys too.
  removeStaleSettingsTemporaries(settingsPath());
  removeStaleTemporaries({ctx_.configPath});

  if (IDFile id = readIDFile(idFilePathFor(settingsPath())); !id.serverID.empty()) {
    ctx_.serverID = id.serverID;
  }
  const CentralClock& clock = p_.clock ? *p_.clock : defaultClock_;
  // The pause comes before the header and the flag parsing, so a paused run ends with 0 whatever
  // other flags it has, while -info and -version still answer. It also comes before any enrollment
  // or request.
  if (pausedAtStart(localStateIn(p_.exeDir), clock.unixNow())) return 0;
  if (p_.central) {
    online_.emplace(ctx_, *p_.central, clock, localStateIn(p_.exeDir),
                    p_.settings.plainHTTPFallback,
                    SpoolLimits{p_.settings.spoolMaxPayloads, p_.settings.spoolMaxBytes});
  }

  printHeader(ctx_.displayLanguage);

  // Seeds the flag with the value from the environment, since the parser leaves absent flags
  // alone. "-local-only=false" can thus override LOCAL_ONLY, and the result is copied back below.
  flags_.localOnly = ctx_.localOnly;
  FlagParse parsed = parseFlags(args, flags_);
  if (parsed.outcome == FlagParse::Outcome::Help) {
    printHelp();
    return 0;
  }
  if (parsed.outcome == FlagParse::Outcome::Error) {
    std::cerr << parsed.error << std::endl;
    printHelp();
    // Usage mistakes end with 2; steps that fail later in the run end with 1.
    return 2;
  }
  if (!flags_.rest.empty()) {
    std::cerr << "Error: unknown argument(s): " << listText(flags_.rest) << "\n" << std::endl;
    printHelp();
    return 2;
  }
  if (flags_.help) {
    printHelp();
    return 0;
  }
  ctx_.localOnly = flags_.localOnly;
  ctx_.internalMode = flags_.internal;
  ctx_.psqlPathFlag = flags_.psqlPath;
  ctx_.verbose = flags_.verbose;
  ctx_.emailFlag = flags_.email;
  ctx_.updateSource = flags_.source;

  // Settled before the audit, update and re-registration branches, which work from the same
  // context. The header above was printed with the earlier display language; from here the
  // region's replaces it.
  ctx_.regionCode =
      resolveRegionEarly(ctx_, flags_.region, settingsPath(), p_.catalogue, input());
  ctx_.displayLanguage = languageForRegion(ctx_.regionCode);

  if (flags_.audit) {
    runAudit(p_, ctx_, psql_, settingsPath(), flags_.freq);
    return 0;
  }
  // The one-shot actions exclude each other by order: audit, then update, then re-registration.
  // "-update -reregister" performs the update alone. All three end the run before the normal
  // enrollment.
  if (flags_.update) return updater().doSelfUpdate("[UPDT]") ? 0 : 1;
  if (flags_.reregister) {
    // Called for its effect: it fills `enrollment_`, which would otherwise be null when passed to
    // `makeEnroller`.
    enrollment();
    return doReregister(ctx_, settingsPath(), makeEnroller(enrollment_)) ? 0 : 1;
  }

  if (!ctx_.localOnly && !enroll()) return 1;

  ctx_.psqlPath = psql_.findPsqlPath();
  orderEndpointsStep();
  if (online_) online_->loadTickets();
  if (!ctx_.localOnly) updater().checkVersionAndUpdate();

  if (auto created = createDefaultConfig(ctx_); !created) {
    logError("Config", "Failed to create default config: " + created.error().message());
    return 1;
  }

  ctx_.hostName = getHostname();
  // `hostname -I` lists the host's addresses and awk keeps the first. If the command fails,
  // `localIP` keeps its previous value and the run goes on.
  if (auto ip = runCommand(p_.runner, "hostname -I | awk '{print $1}'")) {
    ctx_.localIP = trimSpace(*ip);
  }
  syncTomlHostname(settingsPath());
  // Stands until the service check connects, so an OS-only run reports "N/A".
  ctx_.pgVersion = "N/A";

  apiCheck();
  // `apiCheck` returns nothing, so a command that ended the run is seen here. Without this test a
  // suspended agent would go on to collect.
  if (endRun_) return endStatus_;
  serviceCheck();
  return collect();
}

// Builds the enrollment platform once and returns the same one afterwards, so later enrollers
// share its settings. The pauses are replaced when the run's platform supplies its own, and
// otherwise keep their system defaults.
EnrollPlatform& Run::enrollment() {
  if (enrollment_) return *enrollment_;
  enrollment_ = std::make_shared<EnrollPlatform>(systemEnrollPlatform(
      p_.runner, p_.settings, p_.catalogue, settingsPath(), ctx_.verbose));
  enrollment_->host.fs = p_.fs;
  if (p_.sleep) enrollment_->sleep = p_.sleep;
  if (p_.jitter) enrollment_->jitter = p_.jitter;
  // The profile lists the host's file systems and listening ports as the collectors see them.
  enrollment_->host.diskSpace = [this] {
    CollectEnv env{ctx_, p_.runner, p_.fs, psql_, p_.settings};
    return collectDiskSpace(env);
  };
  enrollment_->host.listeningPorts = [this] {
    CollectEnv env{ctx_, p_.runner, p_.fs, psql_, p_.settings};
    return collectListeningPorts(env);
  };
  return *enrollment_;
}

bool Run::enroll() {
  settleFirstRunRegion(ctx_, !flags_.region.empty(), settingsPath(), p_.catalogue, input());
  enrollment();
  // A failed enrollment has printed its own diagnosis (the AUTH UNAVAILABLE or CONNECTIVITY
  // ERROR block) and ends the run with nothing more to say; a settings file without keys has
  // not, so its error is shown.
  bool enrolled = false;
  // The wrapper notes that an enrollment was attempted, not that it succeeded. It writes to a
  // local variable by reference, so it must not be kept beyond this function.
  Enroller enroller = [&, inner = makeEnroller(enrollment_)](RunContext& ctx) {
    enrolled = true;
    return inner(ctx);
  };
  if (auto key = checkSettingsAtStart(ctx_, settingsPath(), enroller); !key) {
    if (!enrolled) logError("Enrollment", key.error().message());
    return false;
  }
  (void)sanitizeTOML(settingsPath());
  printRegion(ctx_, p_.catalogue);
  // Needs both an email and a key. A failed association is a warning: the run continues and
  // `claimPending` is left as it was.
  if (!ctx_.emailFlag.empty() && !ctx_.ingestKey.empty()) {
    out("Associating with email: " + ctx_.emailFlag + "\n");
    EnrollPlatform& e = enrollment();
    Status associated = associateAgent(e.apiBase(p_.catalogue.lookup(ctx_.regionCode)),
                                       ctx_.ingestKey, ctx_.emailFlag, e.caBundle);
    if (!associated) {
      out("[WARN] Failed to associate email: " + associated.error().message() + "\n");
    } else {
      outLine("[OK] Server associated successfully!");
      ctx_.claimPending = false;
    }
  }
  return true;
}

void Run::orderEndpointsStep() {
  // Internal mode has one fixed URL and leaves `endpoints` empty, which is why `apiCheck` probes
  // it directly instead of entering the health loop.
  if (ctx_.internalMode) {
    ctx_.apiURL = p_.settings.internalIngestURL;
    return;
  }
  const RegionConfig& region = p_.catalogue.lookup(ctx_.regionCode);
  std::mt19937 rng{std::random_device{}()};
  int64_t stored = readChannelFromTOML(settingsPath());
  // The stored number is wider than int. One above INT_MAX is replaced by channel 1 before the
  // cast, which could otherwise turn it into an unrelated value.
  int channel = stored > INT_MAX ? 1 : static_cast<int>(stored);
  ctx_.endpoints = orderEndpoints(region, channel, rng);
  if (!ctx_.endpoints.empty()) ctx_.apiURL = ctx_.endpoints.front();
}

void Run::apiCheck() {
  out("\n" + formatSeparator("API Check:") + "\n");
  if (!ctx_.sendToAPI || ctx_.localOnly) return;

  bool answered = false;
  HealthProbe probe = p_.healthProbe;
  if (!probe && online_) {
    probe = [this](RunContext& ctx, const std::string& url) { return online_->probe(ctx, url); };
  }
  if (probe) {
    const RegionConfig& region = p_.catalogue.lookup(ctx_.regionCode);
    if (ctx_.internalMode) {
      std::string healthURL = healthURLOf(ctx_.apiURL);
      auto start = std::chrono::steady_clock::now();
      // One attempt, with no backoff and no channel to remember, since there is no other endpoint
      // to fall back on.
      if (probe(ctx_, healthURL)) {
        reportHealthAnswer(ctx_, region, healthURL, secondsSince(start));
        answered = true;
        // The result can be ignored because nothing follows in this branch; `endRun_` carries the
        // decision to `execute`.
        obeyCommand();
      } else {
        out("API: " + padRight(healthURL, 55) + " ❌ OFFLINE\n");
      }
    } else {
      auto remember = [this](int channel) { (void)updateChannelInTOML(settingsPath(), channel); };
      answered = runHealthLoop(ctx_, region, probe, p_.sleep, remember, true,
                               [this] { return obeyCommand(); });
    }
  }
  if (!answered) {
    // The health loop prints its own local-mode line after its last pass, so this one covers the
    // cases that did not go through the loop.
    if (!probe || ctx_.internalMode) outLine("CENTRAL: Local mode enabled");
    // True when a probe was made and failed, false when there was nothing to probe with. `collect`
    // uses the difference to keep the payload of an outage for later; the two assignments below
    // make it print the payload instead of sending it.
    undelivered_ = probe != nullptr;
    ctx_.localOnly = true;
    ctx_.sendToAPI = false;
  }
}

// Translates the command's Flow into the two end fields and returns whether the run goes on.
// EndRun gives status 0 and Fail gives 1. Without a central client there is nothing to carry out,
// even if a custom probe found a command.
bool Run::obeyCommand() {
  if (!online_) return true;
  switch (online_->command(onlineHooks())) {
    case Flow::Continue: return true;
    case Flow::EndRun: endRun_ = true; endStatus_ = 0; return false;
    case Flow::Fail: endRun_ = true; endStatus_ = 1; return false;
  }
  return true;
}

void Run::serviceCheck() {
  out("\n" + formatSeparator("Service Check:") + "\n");
  logProgress("Host", ctx_.hostName, true, 0);

  auto start = std::chrono::steady_clock::now();
  Status client = psql_.checkPsqlCommand();
  double seconds = secondsSince(start);
  if (!client) {
    logProgress("PostgreSQL", "psql client not found - OS only mode", false, seconds);
    ctx_.pgAvailable = false;
  } else {
    logProgress("PostgreSQL", "psql client found", true, seconds);
    // Provisional: psql exists, but the connection test below can still withdraw it. Neither
    // failure ends the run, which then continues with OS metrics.
    ctx_.pgAvailable = true;
  }
  if (!ctx_.pgAvailable) return;

  start = std::chrono::steady_clock::now();
  Status connection = psql_.testPostgreSQLConnection();
  seconds = secondsSince(start);
  if (!connection) {
    ctx_.pgAvailable = false;
    logProgress("PostgreSQL", "Server not accessible - " + connection.error().message(), false,
                seconds);
    logInfo("Mode", "Collecting OS metrics only");
    out("DEBUG: PostgreSQL connection error: " + connection.error().message() + "\n");
  } else {
    ctx_.pgVersion = psql_.getPostgresVersion();
    logProgress("PostgreSQL", "Version " + ctx_.pgVersion + " connected", true, seconds);
  }
}

// Returns the exit status of the run. A bad configuration gives 1, while an empty metric list
// gives 0 and no payload. Once a payload exists, only a Fail from the delivery gives 1.
int Run::collect() {
  const std::string& freq = flags_.freq;
  auto start = std::chrono::steady_clock::now();
  Status checked = checkConfigFile(ctx_);
  logProgress("Config_file", "Config file found", checked.has_value(), secondsSince(start));
  if (!checked) return 1;

  auto metrics = readMetricsFromConfig(ctx_, freq);
  if (!metrics) {
    logError("Config", "Failed to read metrics from config: " + metrics.error().message());
    return 1;
  }
  const auto total = static_cast<int64_t>(metrics->size());
  if (total == 0) {
    // The schedule reader already named the empty section.
    logInfo("Warning", "No metrics to collect for this frequency");
    return 0;
  }

  out("\n" + formatSeparator("Collection:") + "\n");
  logInfo("Starting", "📊 Metrics collection [" + freq + "]");
  if (freq == "all") {
    logWarn("PROFILE",
            "⚠️ -freq all = parecer completo (TODAS as metricas). Uso MANUAL pelo DBA — NUNCA no "
            "cron.");
  }
  if (ctx_.pgAvailable) {
    logInfo("Full Mode", sprintf("📊 Total metrics to collect: %lld", static_cast<long long>(total)));
  } else {
    logInfo("OS Mode", sprintf("📊 PostgreSQL N/A: 91 PG metrics removed | %lld OS metrics kept",
                               static_cast<long long>(total)));
  }
  out("\n");

  // `watch_` stands in for the plain runner here and is also the one inside `psql_`, so direct
  // programs and psql calls are observed by the same object.
  CollectEnv env{ctx_, watch_, p_.fs, psql_, p_.settings};
  env.watch = &watch_;
  CollectorTable table = makeCollectorTable();
  PayloadWriter writer;
  writeHeader(writer, freq, p_.runner);
  collectAllMetrics(writer, *metrics, env, table);
  writeFooter(writer, freq, ctx_, p_.runner);
  writer.flush();
  // Taken after the footer and the flush, and unchanged from here on: the hash, statistics,
  // printed output, spool and delivery all refer to the same bytes.
  payload_ = writer.bytes();
  ctx_.payloadHash = calculateHash(payload_);

  printStatistics(ctx_, freq, total, payload_.size());

  // This covers a requested local run and also one that `apiCheck` switched to local mode after an
  // outage.
  if (ctx_.localOnly) {
    out(formatSeparator("") + "\n");
    out(payload_);
  }
  // Must come before the next return: an undelivered run has `localOnly` set, so it would leave
  // there without keeping its payload.
  if (undelivered_ && online_) online_->keepForLater(payload_, freq);
  // With sending switched off but local mode not requested, the run ends here with its statistics
  // printed and the payload neither printed nor sent.
  if (!ctx_.sendToAPI || ctx_.localOnly) return 0;
  if (!online_) {
    logError("API Send", "no central API client in this run");
    return 0;
  }
  const RegionConfig& region = p_.catalogue.lookup(ctx_.regionCode);
  OnlineHooks hooks = onlineHooks();
  switch (online_->deliver(region, payload_, freq, hooks)) {
    // Continue also covers a delivery that failed and was logged, so the profile step still runs
    // and the status stays 0.
    case Flow::Continue: break;
    case Flow::EndRun: return 0;
    case Flow::Fail: return 1;
  }
  online_->profile(region, hooks);
  return 0;
}

// Bundles what the central code needs from the rest of the agent. The callbacks capture `this` and
// act when called, so they are valid only while this Run exists. `enrollment()` runs first because
// two of them depend on `enrollment_` being filled.
OnlineHooks Run::onlineHooks() {
  OnlineHooks hooks;
  enrollment();
  hooks.enroll = makeEnroller(enrollment_);
  hooks.selfUpdate = [this] { updater().doSelfUpdate("[CMD]"); };
  hooks.reregister = [this] { return doReregister(ctx_, settingsPath(), makeEnroller(enrollment_)); };
  hooks.claimInfo = [this] { printOrphanClaimInfo(ctx_, enrollment().host, p_.catalogue); };
  hooks.profile.query = [this](std::string_view label, std::string_view sql) {
    return psql_.executeQuery(label, sql);
  };
  hooks.profile.catalogueStatement = [](std::string_view operation) {
    const pg::Statement* row = pg::findStatement(operation);
    // An unknown operation gives an empty text instead of an error, and the uptime callback below
    // likewise gives an empty list.
    return row ? std::string(row->sql) : std::string();
  };
  hooks.profile.uptime = [this]() -> Result<std::vector<std::string>> {
    const pg::Statement* row = pg::findStatement("collectPGUptime");
    if (!row) return std::vector<std::string>{};
    CollectEnv env{ctx_, p_.runner, p_.fs, psql_, p_.settings};
    return pg::collect(*row, env);
  };
  return hooks;
}

}  // namespace

// Each call makes a new Run, so what carries over between calls is limited to the platform and
// context the caller passes in.
int runCycle(RunPlatform& platform, RunContext& ctx, const std::vector<std::string>& args) {
  return Run(platform, ctx).execute(args);
}

// The environment is read before the arguments, so flags can override it. An empty `language` or
// CONFIG_FILE counts as unset, and the configuration then defaults to a file beside the
// executable.
int runAgent(int argc, char** argv) {
  RunContext ctx;
  ctx.collectionStart = std::chrono::steady_clock::now();
  setupColors();
  if (const char* lang = std::getenv("language"); lang && *lang) ctx.displayLanguage = lang;
  ctx.localOnly = getEnvBool("LOCAL_ONLY", false);
  ctx.sendToAPI = getEnvBool("SEND_TO_API", true);

  SystemProcessRunner runner;
  RunPlatform platform{
      .runner = runner,
      .fs = FileSystem("/"),
      .settings = builtSettings(),
      .catalogue = regionCatalogue(),
      .exeDir = executableDir(argc > 0 ? argv[0] : nullptr),
      .exePath = executablePath(argc > 0 ? argv[0] : nullptr),
      .uid = static_cast<unsigned>(::getuid()),
      .input = &std::cin,
      .healthProbe = {},
      .sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
  // The client loads libcurl on its first request only: runs that send nothing never do.
  CentralClient central(platform.settings.caBundle, platform.exeDir);
  // Linked afterwards because the client is built from the platform's own settings and directory.
  // Both are locals here and outlive the run.
  platform.central = &central;
  const char* configFile = std::getenv("CONFIG_FILE");
  ctx.configPath = configFile && *configFile ? configFile : platform.exeDir + "/pg_vela.onconfig";

  // Skips the program name; with `argc` 0 both ends of the range are `argv` and the list is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return runCycle(platform, ctx, args);
}

}  // namespace vela
