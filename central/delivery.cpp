/*
 * Seals one payload and walks the run's endpoints until one of them gives a final outcome. The
 * failover loop hands each URL to an Attempt through `ctx.apiURL` and `ctx.ingestTimeout`; the
 * attempt sends its first request and any retries, reads orders from the answer and records the
 * accepting endpoint in `env.acceptedURL`. That field opens the resend of spooled payloads, while
 * a loop that runs out of rounds or time puts the sealed payload in the spool. Fresh and spooled
 * payloads share the same request builder, order handling and deadline, which counts from the
 * start of collection.
 */
#include "central/delivery.h"

#include <ctime>

#include "base/text.h"
#include "base/time_text.h"
#include "central/seal.h"
#include "common/band.h"
#include "common/console.h"

namespace vela {

namespace {

using Millis = std::chrono::milliseconds;

// Tied to `kPauses` in `sendIngestWithFailover`, which holds one pause for each round after the
// first, and to the round count written in its final error text. Raising this alone would read
// past the end of that array.
constexpr int kRounds = 4;
constexpr Millis kAttemptLimit{4000};
// Limit of a single request when `ctx.ingestTimeout` is zero. The failover loop sets at most
// `kAttemptLimit`, so under it the time left in the attempt is the smaller value.
constexpr Millis kClientLimit{30000};
// Ingest answers are small JSON records; the rest of a larger or endless body is not read.
constexpr size_t kAnswerCap = 1 << 20;
// A pause longer than this is taken as this long: the resume time must stay a real instant.
constexpr int64_t kMaxPauseSeconds = int64_t{30} * 24 * 3600;

std::string localStamp() {
  return formatTime(std::time(nullptr), "%Y%m%d_%H%M%S");
}

std::string durationText(Millis d) { return std::to_string(d.count() / 1000) + "s"; }

// The end of the band's budget: its cycle length less 10 seconds, at least 5, from the start.
SteadyTime deliveryDeadline(const RunContext& ctx, std::string_view band) {
  // The clock starts with the collection, so a slow collection shortens the time for sending. A
  // 60-second cycle gives 50 seconds; a 10-second cycle gives 0 and is raised to 5.
  return ctx.collectionStart + std::chrono::seconds(std::max<int64_t>(freqToSeconds(band) - 10, 5));
}

// The payload's header line without its "#", or empty.
std::string collectorID(std::string_view payload) {
  // Without a newline `find` returns npos and the whole payload is taken as its first line.
  std::string_view first = payload.substr(0, payload.find('\n'));
  if (!startsWith(first, "#")) return {};
  return std::string(first.substr(1));
}

// A member that is absent or of another type reads as empty, so one odd member does not spoil the
// rest of the record.
std::string stringMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t integerMember(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A number written with a fraction is cut toward zero: 90.7 becomes 90. A number sent as a
  // string gives 0.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// The form decides how the key is written and which marker headers go along. Spooled payloads go
// out as First too.
enum class Form { First, PlainRetry, BackupRetry };

// What one ingest request carries besides the key: the sealed body and the headers that
// describe the payload it came from.
struct Outgoing {
  // Only a reference: the sealed text must outlive this object. `ingestRequest` copies it into the
  // request body, so the finished request does not depend on it.
  const std::string& sealed;
  std::string band;
  size_t originalSize = 0;
  std::string collectorID;
  int64_t collectedAt = 0;  // Unix seconds (UTC), set only for a payload resent from the spool
};

// Builds the request without sending it or touching the context. The timeout is left to the
// caller: `Attempt::send` and `resendKept` each set their own.
HttpRequest ingestRequest(const RunContext& ctx, Form form, const std::string& url,
                          const std::string& requestID, const Outgoing& out) {
  // Any slot other than 1 selects the backup key. First and PlainRetry follow the slot;
  // BackupRetry names the backup key itself.
  const std::string& keyInUse = ctx.activeKeySlot == 1 ? ctx.ingestKey : ctx.ingestKeyBack;
  std::string authorization;
  switch (form) {
    case Form::First:
      authorization = compressIngestkeyForTransmission(keyInUse);
      break;
    case Form::PlainRetry:
      authorization = keyInUse;
      break;
    case Form::BackupRetry:
      authorization = compressIngestkeyForTransmission(ctx.ingestKeyBack);
      break;
  }
  HttpRequest request{.method = "POST", .url = url};
  auto& h = request.headers;
  h.emplace_back("Content-Type", "application/octet-stream");
  h.emplace_back("Authorization", "Bearer " + authorization);
  h.emplace_back("X-Request-ID", requestID);
  h.emplace_back("X-Frequency", out.band);
  h.emplace_back("X-Encrypted", "aes-256-gcm-zstd22");
  // The size before compression and sealing, not the length of the body sent here.
  h.emplace_back("X-Original-Size", std::to_string(out.originalSize));
  if (form == Form::PlainRetry) h.emplace_back("X-Protocol-Fallback", "http");
  if (form == Form::BackupRetry) h.emplace_back("X-Ingestkey-Fallback", "secondary");
  if (form != Form::PlainRetry) h.emplace_back("X-Host-Name", ctx.hostName);
  h.emplace_back("X-Local-IP", ctx.localIP);
  if (!ctx.serverID.empty()) h.emplace_back("X-Server-Id", ctx.serverID);
  // A first request carries this header even when it is empty; the retries leave an empty one out.
  if (form == Form::First || !out.collectorID.empty()) {
    h.emplace_back("X-Collector-Id", out.collectorID);
  }
  // Trace and round-trip time both come from the health check, so without a trace neither is sent.
  if (!ctx.traceID.empty()) {
    h.emplace_back("X-Health-NanoId", ctx.traceID);
    h.emplace_back("X-RTT-Ms", std::to_string(ctx.healthRttMs));
  }
  // The payload's own header has only the host's local time: without this a resent payload
  // would be charted at the time it arrived, leaving a hole where the outage was.
  if (out.collectedAt > 0) h.emplace_back("X-Collected-At", std::to_string(out.collectedAt));
  request.body = out.sealed;
  request.maxBodyBytes = kAnswerCap;
  return request;
}

std::string requestIDFor(std::string_view band, const RunContext& ctx) {
  return "pgv_" + localStamp() + "_" + std::string(band) + "_" + ctx.hostName;
}

// An accepted answer whose body did not arrive whole is still an acceptance: the service has
// stored the payload, and sending it again would store it twice. Only the body is lost.
// Any other answer that did not arrive whole counts as no answer.
Result<HttpResponse> readable(Result<HttpResponse> response) {
  if (!response || !response->bodyError) return response;
  // Turning this into an error means that a 401 cut off midway is handled like a lost connection
  // and does not reach the backup-key branch of `Attempt::run`.
  if (response->status != 200) return fail(*response->bodyError);
  logWarn("API", "answer body ignored: " + *response->bodyError);
  // Clearing the partial text makes `parseAPIResponse` return nullopt, so no order is taken from
  // half an answer.
  response->body.clear();
  response->bodyError.reset();
  return response;
}

void takeRecord(RunContext& ctx, const std::optional<APIResponse>& record) {
  if (!record) return;
  // The acknowledgement belongs to one answer: a record without a usable one clears the earlier
  // value. The server identifier below is kept until a usable new one arrives.
  ctx.ackID = safeServiceValue(record->AckID, 128) ? record->AckID : std::string();
  if (!record->ServerIDExt.empty() && safeServiceValue(record->ServerIDExt, 128)) {
    ctx.serverID = record->ServerIDExt;
  }
}

// The orders "cleanup" and "pause" of an answer, whatever its status; nullopt when it has none.
std::optional<Flow> obeyOrders(DeliveryEnv& env, const APIResponse& orders) {
  // Callers ask for orders before they look at the status, so an order takes effect on a rejected
  // request as well. The message is used as the reason only if it passes `safeServiceValue`,
  // because it goes to the console and into local state.
  if (orders.Action == "cleanup") {
    std::string reason = orders.Message.empty() || !safeServiceValue(orders.Message)
                             ? std::string("revoked")
                             : orders.Message;
    logWarn("API", "Server revoked by user (" + reason + "). Running cleanup.");
    performCleanup(env.state, reason);
    return Flow::EndRun;
  }
  if (orders.Action == "pause") {
    // Zero, negative or absent seconds give 900. A request for 5000000 seconds is cut to 2592000,
    // which is 30 days.
    int64_t seconds = orders.PauseSecs > 0 ? std::min(orders.PauseSecs, kMaxPauseSeconds) : 900;
    std::string reason = orders.Message.empty() || !safeServiceValue(orders.Message)
                             ? std::string("trashed")
                             : orders.Message;
    logWarn("API", "Server trashed by user (" + reason + sprintf("). Pausing %llds.",
                                                                 static_cast<long long>(seconds)));
    // A failed write is only logged; the run ends as ordered either way.
    if (auto written =
            writePauseFile(env.state, env.ctx.serverID, seconds, reason, env.clock.unixNow());
        !written) {
      logError("API", "failed to write pause file: " + written.error().message());
    }
    return Flow::EndRun;
  }
  return std::nullopt;
}

// The catalogue's telemetry text with its integer placeholders fit for 64-bit values.
std::string telemetryText(const std::string& format, const TelemetryResponse& t, double seconds) {
  // The arguments below are passed as `long long`, and a plain "%d" would read them with the wrong
  // width. The search resumes 4 characters on, past the "%lld" just written: "%d/%d" becomes
  // "%lld/%d" and then "%lld/%lld".
  std::string wide = format;
  for (size_t at = wide.find("%d"); at != std::string::npos; at = wide.find("%d", at + 4)) {
    wide.replace(at, 2, "%lld");
  }
  // The catalogue text must name its values in this order: cycle total, network latency, round
  // trip, then the seconds as a floating-point placeholder.
  return sprintf(wide.c_str(), static_cast<long long>(t.CicloTotalMs),
                 static_cast<long long>(t.LatenciaRedeMs), static_cast<long long>(t.RttMs),
                 seconds);
}

// Lives for one URL of one round. It keeps references and views to the caller's environment,
// sealed text, payload and band, so it must not outlive them. The first request and its retries
// share `requestID_` and `deadline_`.
class Attempt {
 public:
  Attempt(DeliveryEnv& env, const std::string& sealed, std::string_view payload,
          std::string_view band)
      : env_(env), ctx_(env.ctx), sealed_(sealed), payload_(payload), band_(band) {}

  // One attempt against `ctx.apiURL`; returns the flow, or the attempt's error.
  Result<Flow> run();

 private:
  HttpRequest build(Form form, const std::string& url) const;
  Result<HttpResponse> send(const HttpRequest& request);
  double secondsFrom(SteadyTime start) const { return secondsSince(start, env_.clock.now()); }
  // The `vela::` prefix is needed: inside the class the plain name finds this one-argument member
  // and hides the free function.
  void takeRecord(const std::optional<APIResponse>& record) { vela::takeRecord(ctx_, record); }
  std::string lang() const { return ctx_.displayLanguage; }

  DeliveryEnv& env_;
  RunContext& ctx_;
  const std::string& sealed_;
  std::string_view payload_;
  std::string_view band_;
  std::string requestID_;
  // Unset when the context gives no ingest timeout; then each request is bounded by `kClientLimit`
  // alone.
  std::optional<SteadyTime> deadline_;
};

HttpRequest Attempt::build(Form form, const std::string& url) const {
  // `collectedAt` stays 0 for a fresh payload, so the X-Collected-At header is not sent.
  return ingestRequest(ctx_, form, url, requestID_,
                       Outgoing{sealed_, std::string(band_), payload_.size(), collectorID(payload_)});
}

Result<HttpResponse> Attempt::send(const HttpRequest& request) {
  // Works on a copy because the limit depends on when the request is sent. If the first request
  // used 1500 ms of a 4000 ms attempt, the retry gets 2500 ms.
  HttpRequest bounded = request;
  Millis limit = kClientLimit;
  if (deadline_) {
    auto left = std::chrono::duration_cast<Millis>(*deadline_ - env_.clock.now());
    // The attempt's one time limit covers every request in it; once it is spent, the
    // remaining requests fail at once, as if no answer had come.
    if (left.count() <= 0) return fail(request.method + " " + request.url + ": time limit of the attempt reached");
    limit = std::min(limit, left);
  }
  bounded.timeout = limit;
  return readable(env_.client.send(bounded));
}

// Each step either settles the attempt or falls through to the next: transport error, orders,
// acceptance, backup key, re-registration, plain failure. An error returned here lets the failover
// loop go on to the next URL, unless `reregistrationFailed` is set.
Result<Flow> Attempt::run() {
  if (ctx_.ingestTimeout.count() > 0) deadline_ = env_.clock.now() + ctx_.ingestTimeout;
  const std::string url = ctx_.apiURL;
  logInfo("🌐 API", url);
  // Made once, before any request, so that a retry repeats the identifier of the request it
  // follows.
  requestID_ = requestIDFor(band_, ctx_);
  // The parsed parts are not used; this only stops a URL that cannot be sent to before a request
  // is built.
  auto parts = parseURL(url);
  if (!parts) return fail("unsupported URL " + vela::quoted(url));

  const std::string payloadLabel = i18n("send_payload", lang());
  SteadyTime start = env_.clock.now();
  auto response = send(build(Form::First, url));
  if (!response) {
    // Reached only when no usable answer came. An HTTP error status with a whole body is an answer
    // and is handled further down.
    if (url.find("https://") != std::string::npos && env_.plainHTTPFallback) {
      logWarn("API", "⚠️ HTTPS falhou, tentando HTTP...");
      response = send(build(Form::PlainRetry, replaceFirst(url, "https://", "http://")));
      if (!response) {
        const std::string& why = response.error().message();
        logProgress(payloadLabel, "FAIL", false, secondsFrom(start));
        logError("API", "HTTPS e HTTP falharam: " + why);
        return fail("❌ API error (HTTPS e HTTP falharam): " + why);
      }
    } else {
      const std::string& why = response.error().message();
      logProgress(payloadLabel, "FAIL", false, secondsFrom(start));
      logError("API", why);
      return fail("❌ API error: " + why);
    }
  }

  std::optional<APIResponse> record = parseAPIResponse(response->body);
  // Must come before `obeyOrders`: a pause writes `ctx.serverID` to its file, and this answer may
  // have just supplied that identifier.
  takeRecord(record);
  // A body that is not a JSON object gives empty orders, and the status alone decides.
  APIResponse orders = record.value_or(APIResponse{});
  if (auto ordered = obeyOrders(env_, orders)) return *ordered;

  if (response->status == 200) {
    logProgress(payloadLabel, "OK", true, secondsFrom(start));
    logInfo("🔄 API-Response", "200 OK");
    if (orders.Telemetry) {
      logInfo(i18n("send_telemetry", lang()),
              telemetryText(i18n("send_telemetry_value", lang()), *orders.Telemetry,
                            secondsFrom(start)));
    }
    // Records which key the service took, according to the slot used for this request. Setting
    // `acceptedURL` next is what makes the failover loop call `resendKept`.
    ctx_.acceptedIngestKey = ctx_.activeKeySlot == 1 ? ctx_.ingestKey : ctx_.ingestKeyBack;
    env_.acceptedURL = url;
    if (env_.printSummary) env_.printSummary(band_, payload_.size(), sealed_.size());
    return Flow::Continue;
  }

  long status = response->status;
  std::string body = response->body;
  // Runs only while the main key is active and a backup exists, so a rejected backup key does not
  // lead to a second switch.
  if ((status == 401 || status == 403) && ctx_.activeKeySlot == 1 && !ctx_.ingestKeyBack.empty()) {
    logWarn("Ingestkey", "⚠️ Primary ingestkey rejected, trying secondary...");
    // Switched before the send and not switched back if the backup fails: the remaining URLs and
    // rounds then start with the backup key directly.
    ctx_.activeKeySlot = 2;
    SteadyTime backupStart = env_.clock.now();
    auto backup = send(build(Form::BackupRetry, url));
    if (backup && backup->status == 200) {
      takeRecord(parseAPIResponse(backup->body));
      logProgress("🚀 Sending payload", "OK (SECONDARY INGESTKEY)", true, secondsFrom(backupStart));
      logInfo("🔄 API-Response", "200 OK");
      logWarn("Ingestkey", "⚠️ PRIMARY INGESTKEY EXPIRED - Update your main ingestkey");
      ctx_.acceptedIngestKey = ctx_.ingestKeyBack;
      env_.acceptedURL = url;
      out(formatSeparator("") + "\n");
      if (env_.printSummary) env_.printSummary(band_, payload_.size(), sealed_.size());
      return Flow::Continue;
    }
    // If the backup was answered but not accepted, the time shown on the failure line counts from
    // the backup request. The status and body reported below are still those of the first answer.
    if (backup) start = backupStart;
  }

  // Looked at after the 200 return and the backup key, so this command counts only in an answer
  // that was not accepted, and only when the backup key did not deliver.
  if (orders.Cmd == "reregister") {
    logWarn("API",
            "⚠️ Server commanded to re-register. Deleting ingestkey and triggering "
            "re-registration...");
    // The settings file stays until the enrollment has written the new keys whole: a service
    // that fails midway must not leave the host without credentials.
    ctx_.ingestKey.clear();
    ctx_.ingestKeyBack.clear();
    // Back to slot 1, so later requests read `ingestKey` again.
    ctx_.activeKeySlot = 1;
    Result<std::string> enrolled =
        env_.enroll ? env_.enroll(ctx_) : Result<std::string>(fail("enrollment is not available"));
    if (!enrolled) {
      logError("API", "Re-registration failed: " + enrolled.error().message());
      // Without keys no further attempt can succeed; the run ends here and reports it.
      env_.reregistrationFailed = true;
      return fail(Error::wrap("re-registration failed: ", enrolled.error()));
    }
    // This path does not set `acceptedURL`, so it leads to no resend of kept payloads. The
    // failover loop takes the result as final and tries no other URL.
    return Flow::Continue;
  }

  // The body is outside text and goes through `printable` before it reaches the console and the
  // error.
  std::string shown = printable(body);
  logProgress(payloadLabel, "FAIL", false, secondsFrom(start));
  logError("API", sprintf("%ld - ", status) + shown);
  return fail(sprintf("❌ API error: %ld - ", status) + shown);
}

}  // namespace

std::optional<APIResponse> parseAPIResponse(std::string_view body) {
  // With exceptions turned off, broken JSON, including an empty body, yields a discarded value
  // instead of throwing.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  APIResponse r;
  r.AckID = stringMember(j, "ack_id");
  r.Message = stringMember(j, "message");
  r.ServerIDExt = stringMember(j, "server_id_ext");
  r.Cmd = stringMember(j, "cmd");
  r.Action = stringMember(j, "action");
  r.PauseSecs = integerMember(j, "pause_secs");
  if (auto t = j.find("telemetry"); t != j.end() && t->is_object()) {
    // Filled by position, so the order must match the fields of `TelemetryResponse`: total, round
    // trip, network latency. `telemetryText` prints them in a different order.
    r.Telemetry = TelemetryResponse{integerMember(*t, "ciclo_total_ms"), integerMember(*t, "rtt_ms"),
                                    integerMember(*t, "latencia_rede_ms")};
  }
  return r;
}

// Returns as soon as an attempt yields a flow or a re-registration fails; other errors are
// remembered and the next URL is tried. It overwrites `ctx.apiURL`, which afterwards names the
// last endpoint tried.
Result<Flow> sendIngestWithFailover(DeliveryEnv& env, std::string_view payload,
                                    std::string_view band) {
  RunContext& ctx = env.ctx;
  const std::string lang = ctx.displayLanguage;
  out("\n" + formatSeparator(i18n("send_header", lang)) + "\n");

  SteadyTime sealStart = env.clock.now();
  auto sealed = CompressAndEncrypt(payload);
  if (!sealed) return fail(Error::wrap("erro ao comprimir/criptografar: ", sealed.error()));
  logProgress(i18n("send_compress", lang), sprintf("OK (%.3fs)", secondsSince(sealStart, env.clock.now())),
              true, 0);
  // The share of the plain size saved: 10000 bytes sealed to 2500 gives 75.0%. It is negative when
  // the sealed form is larger, and an empty payload avoids dividing by zero.
  double savings = payload.empty() ? 0
                                   : (static_cast<double>(payload.size()) - static_cast<double>(sealed->size())) /
                                         static_cast<double>(payload.size()) * 100;
  logInfo(i18n("send_final_size", lang),
          formatBytes(static_cast<int64_t>(sealed->size())) + " | " + i18n("send_savings", lang) +
              sprintf(": %.1f%%", savings));

  std::vector<std::string> urls = ctx.endpoints;
  // Without a list, the single configured URL is tried in every round.
  if (urls.empty()) urls.push_back(ctx.apiURL);
  const SteadyTime deadline = deliveryDeadline(ctx, band);
  static const Millis kPauses[] = {Millis(1000), Millis(2000), Millis(4000)};

  std::optional<Error> lastError;
  for (int round = 0; round < kRounds; ++round) {
    if (env.clock.now() >= deadline) break;
    if (round >= 1) {
      Millis pause = kPauses[round - 1];
      // A pause that would use up the budget is not begun: with 3 seconds left, the 4-second pause
      // before the last round ends the loop at once.
      if (env.clock.now() + pause >= deadline) break;
      logWarn("API", sprintf("ingest: rodada %d sem sucesso — backoff %s, tentando de novo...",
                             round, durationText(pause).c_str()));
      env.clock.pause(pause);
    }
    for (const auto& url : urls) {
      auto remaining = std::chrono::duration_cast<Millis>(deadline - env.clock.now());
      // Leaves only the URL loop; the deadline checks at the head of the next round then end the
      // outer one.
      if (remaining.count() <= 0) break;
      ctx.apiURL = url;
      // With 2500 ms of budget left the attempt gets 2500 ms, otherwise 4000. This one limit
      // covers the attempt's retries too.
      ctx.ingestTimeout = std::min(remaining, kAttemptLimit);
      Attempt attempt(env, *sealed, payload, band);
      Result<Flow> result = attempt.run();
      // Zero means no attempt limit, so the value must not linger in the context after the
      // attempt.
      ctx.ingestTimeout = Millis(0);
      if (result) {
        if (*result == Flow::Continue) {
          // Channels count from 1 in catalogue order: the second region URL is stored as 2. An
          // endpoint outside that list leaves the stored channel alone.
          auto pos = std::find(env.regionURLs.begin(), env.regionURLs.end(), url);
          if (pos != env.regionURLs.end() && env.storeChannel) {
            env.storeChannel(static_cast<int>(pos - env.regionURLs.begin()) + 1);
          }
          if (!env.acceptedURL.empty()) return resendKept(env, band);
        }
        return result;
      }
      // Checked before the error is remembered, because the keys have been cleared and the
      // remaining URLs could not be used.
      if (env.reregistrationFailed) return result;
      lastError = result.error();
    }
  }
  // No error exists when the deadline had passed before the first attempt; the payload is still
  // kept below.
  std::string last = lastError ? lastError->message() : std::string("<nil>");
  if (env.spool) keepUndelivered(*env.spool, ctx, *sealed, payload, band, env.clock.unixNow());
  return fail("ingest falhou em todas as APIs (4 rodadas/deadline): " + last);
}

void keepUndelivered(Spool& spool, const RunContext& ctx, const std::string& sealed,
                     std::string_view payload, std::string_view band, int64_t nowUnix) {
  // The payload is stored already sealed, so a resend posts these bytes as they are. Region, size
  // and collector header are saved beside it because they can no longer be read from the sealed
  // text. `resendKept` sends `keptAt` as X-Collected-At.
  auto kept = spool.keep({.name = {},
                          .region = ctx.regionCode,
                          .band = std::string(band),
                          .originalSize = payload.size(),
                          .collectorID = collectorID(payload),
                          .keptAt = nowUnix,
                          .sealed = sealed});
  if (!kept) {
    // A failed store is logged and not returned, so the caller still reports the delivery error
    // itself.
    logError("SPOOL", "payload not kept: " + kept.error().message());
    return;
  }
  logWarn("SPOOL", sprintf("payload kept for a later delivery (%zu kept)", *kept));
}

Result<Flow> resendKept(DeliveryEnv& env, std::string_view band) {
  // No spool, no acceptance, a busy lock or an empty spool all give Continue: the run's own
  // payload is already delivered and this step must not turn that into an error.
  if (!env.spool || env.acceptedURL.empty()) return Flow::Continue;
  RunContext& ctx = env.ctx;
  Spool& spool = *env.spool;
  // Another band's run that is resending right now sends these; none is sent twice.
  auto lock = spool.lockForResend();
  if (!lock) return Flow::Continue;
  // Loaded only once the lock is held, so payloads removed by another resend before that are not
  // in the list. The lock has to stay in scope until the loop is done.
  std::vector<SpooledPayload> kept = spool.load();
  if (kept.empty()) return Flow::Continue;

  // The same instant as in the failover loop, not a fresh budget: time spent on the run's own
  // delivery is already gone.
  const SteadyTime deadline = deliveryDeadline(ctx, band);
  const std::string& url = env.acceptedURL;
  size_t resent = 0;
  for (const auto& payload : kept) {
    // A payload belongs to the region that collected it: never handed to another one.
    if (payload.region != ctx.regionCode) continue;
    auto remaining = std::chrono::duration_cast<Millis>(deadline - env.clock.now());
    if (remaining.count() <= 0) break;
    // Goes out with the key and host data of the current run but the band, size and collector of
    // the stored payload. There is no backup-key or plain retry here.
    HttpRequest request = ingestRequest(
        ctx, Form::First, url, requestIDFor(payload.band, ctx),
        Outgoing{payload.sealed, payload.band, payload.originalSize, payload.collectorID, payload.keptAt});
    request.timeout = std::min(remaining, kAttemptLimit);
    auto response = readable(env.client.send(request));
    if (!response) break;  // the endpoint is gone again: the rest waits for the next run
    std::optional<APIResponse> record = parseAPIResponse(response->body);
    if (auto ordered = obeyOrders(env, record.value_or(APIResponse{}))) return *ordered;
    long status = response->status;
    if (status == 200) {
      (void)spool.remove(payload.name);
      ++resent;
      continue;
    }
    // A payload refused for its content would be refused again and block those behind it, so 400
    // or 413 drops it and the loop goes on. 401, 429 or 500 say nothing against the payload, so it
    // stays.
    bool refused = status >= 400 && status < 500 && status != 401 && status != 403 &&
                   status != 409 && status != 429;
    if (!refused) break;  // keys, conflicts, rate or the service itself: try again later
    logWarn("SPOOL", sprintf("kept payload %s refused (HTTP %ld), dropped: ", payload.name.c_str(),
                             status) +
                         printable(response->body, 256));
    (void)spool.remove(payload.name);
  }
  logInfo("📦 Spool", sprintf("%zu resent | %zu still kept", resent, spool.count()));
  return Flow::Continue;
}

}  // namespace vela
