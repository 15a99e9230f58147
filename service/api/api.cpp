/*
 * Carries out the central API's operations: each checks its request step by step, asks the Store,
 * and builds an Answer. Calls that present a key share one path, in which bearerKey cuts the key
 * from the header, its hash goes to findKey, and a storage failure becomes a 503 or 400 through
 * storeFailureAnswer. The public ingest and registerServer wrap worker methods, so that counting
 * sits in one place whichever return the worker takes. Health and ingest are linked by the trace
 * map, guarded by its mutex: health notes when it issued a trace, and an ingest quoting that trace
 * reports the time since.
 */
#include "service/api/api.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "service/core/bounded_json.h"
#include "service/core/credentials.h"
#include "service/core/figures.h"

namespace vela::central {

namespace {

using nlohmann::json;

constexpr size_t kMaxTraces = 100000;
constexpr const char* kEncryptionScheme = "aes-256-gcm-zstd22";

// Header values reach the answer unchecked; invalid UTF-8 in them must not make dump() throw.
std::string dumpJson(const json& value) {
  // The -1 keeps the text on one line, and false leaves non-ASCII characters as UTF-8 instead of
  // escaping them.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Answer jsonAnswer(int status, const json& body) {
  return Answer{status, "application/json", dumpJson(body)};
}

// PostgreSQL text and jsonb cannot hold NUL, so such input is refused up front.
bool holdsNul(std::string_view jsonText) { return jsonText.find("\\u0000") != std::string_view::npos; }

// Two lower-case digits for each byte, high half first, so 0x1f becomes "1f". The loop variable is
// unsigned so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The whole trimmed text must be one decimal number: "12" parses, while "12x", "+5", an empty text
// and a value beyond 64 bits give nothing. A minus sign is accepted, so callers that need a
// non-negative number must test for it.
std::optional<int64_t> parseInt(std::string_view text) {
  text = trimSpace(text);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Answer errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, json{{"error", std::string(message)}});
}

Answer rejectionAnswer(const Rejection& rejection) {
  Answer answer = errorAnswer(rejection.status, rejection.message);
  if (rejection.status == 503) answer.headers.emplace_back("Retry-After", "1");
  return answer;
}

Answer storeFailureAnswer(const StoreError& error) {
  switch (error.kind) {
    case StoreError::Kind::BadInput:
      return errorAnswer(400, "the storage refused the request's data");
    case StoreError::Kind::Busy: {
      Answer answer = errorAnswer(503, "storage busy");
      answer.headers.emplace_back("Retry-After", "1");
      return answer;
    }
    case StoreError::Kind::Unavailable:
      break;
  }
  // Kept outside the switch so that Unavailable, which breaks out of it, ends in an answer.
  Answer answer = errorAnswer(503, "storage unavailable");
  answer.headers.emplace_back("Retry-After", "5");
  return answer;
}

// The seven characters are the word and its blank, matched in any case: "BEARER  abc" gives "abc".
// Callers treat an empty result as no key presented, so a header with nothing after the word
// counts the same as none.
std::string bearerKey(std::string_view authorization) {
  authorization = trimSpace(authorization);
  if (authorization.size() < 7 || toLower(authorization.substr(0, 7)) != "bearer ") return {};
  return std::string(trimSpace(authorization.substr(7)));
}

// The limiter must read settings_, not the parameter, which has been moved from by then. This
// relies on settings_ being declared before registrations_ in the class. The store is held by
// reference and has to outlive this object.
CentralApi::CentralApi(Store& store, ApiSettings settings, Clock clock)
    : store_(store),
      settings_(std::move(settings)),
      clock_(std::move(clock)),
      registrations_(settings_.registrations) {}

int64_t CentralApi::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

void CentralApi::rememberTrace(const std::string& trace, int64_t issuedMs) {
  std::lock_guard lock(tracesMutex_);
  // A crude bound: agents come back within one band, so forgetting everything now and then
  // only loses the cycle time of runs that straddle the reset.
  if (traces_.size() >= kMaxTraces) traces_.clear();
  // Written after the possible reset, so the newest trace survives it.
  traces_[trace] = issuedMs;
}

// Returns 0 for a trace that is not held, which ingest reports as no cycle time. The entry is left
// in place, so a second ingest quoting the same trace also gets a time.
int64_t CentralApi::traceIssuedMs(const std::string& trace) {
  std::lock_guard lock(tracesMutex_);
  auto it = traces_.find(trace);
  return it == traces_.end() ? 0 : it->second;
}

std::optional<int64_t> plausibleCollectedAt(std::string_view header, int64_t receivedAt) {
  // Clocks drift a little; a payload older than the spool could have kept is not a resend.
  constexpr int64_t kSkew = 5 * 60;
  constexpr int64_t kOldest = 35 * 24 * 3600;
  // Twelve digits always fit in 64 bits, so with the digit test below from_chars cannot fail and
  // its result goes unchecked.
  if (header.empty() || header.size() > 12) return std::nullopt;
  if (!std::all_of(header.begin(), header.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int64_t at = 0;
  std::from_chars(header.data(), header.data() + header.size(), at);
  // Both ends are inclusive: for a payload received at 1000000000, times from 996976000 to
  // 1000000300 are accepted.
  if (at > receivedAt + kSkew || at < receivedAt - kOldest) return std::nullopt;
  return at;
}

// The outcome starts as "rejected" with no reason, so ingestWork only names the reason when it
// refuses and replaces both words when the store has accepted the payload.
Answer CentralApi::ingest(const IngestRequest& request) {
  IngestOutcome outcome;
  Answer answer = ingestWork(request, outcome);
  if (settings_.metrics != nullptr) {
    settings_.metrics
        ->counter("pg_vela_central_ingest_total", "Ingest requests, by outcome and reason of a rejection.",
                  {{"outcome", outcome.outcome}, {"reason", outcome.reason}})
        .add();
  }
  return answer;
}

// The order of checks matters: the key comes first, then the headers, then the costly opening of
// the body, so an unknown sender costs one lookup. No payload is stored before every check has
// passed.
Answer CentralApi::ingestWork(const IngestRequest& request, IngestOutcome& outcome) {
  // Reasons are string literals because IngestOutcome keeps only the pointer. They also become
  // metric labels, so request text must not be passed here.
  auto refused = [&outcome](const char* reason, Answer answer) {
    outcome.reason = reason;
    return answer;
  };
  // Taken before any work, so the reported arrival time leaves out the time spent opening and
  // storing.
  const int64_t receivedMs = nowMs();
  const std::string key = bearerKey(request.authorization);
  if (key.empty()) return refused("no_key", errorAnswer(401, "missing bearer ingest key"));
  auto owner = store_.findKey(keyHash(key));
  // The lookup has two layers: an error means the storage failed, an empty value means the key is
  // unknown. Keeping them apart stops an outage from telling agents that their keys are invalid.
  if (!owner) return refused("storage", storeFailureAnswer(owner.error()));
  if (!*owner) return refused("unknown_key", errorAnswer(401, "unknown ingest key"));
  const std::string serverId = (*owner)->serverId;

  // Tested before the headers and body, so the order reaches the agent even when its payload would
  // have been refused.
  if ((*owner)->reregisterPending) {
    outcome.reason = "reregister";
    return jsonAnswer(409, json{{"status", "reregister"},
                                {"cmd", "reregister"},
                                {"message", "server must register again"},
                                {"request_id", request.requestId},
                                {"server_id_ext", serverId}});
  }

  if (request.encrypted != kEncryptionScheme) {
    return refused("scheme", errorAnswer(400, "unsupported X-Encrypted scheme"));
  }
  auto originalSize = parseInt(request.originalSize);
  // The negative case has to go before the cast below, where -1 would turn into a huge number and
  // be reported as too large.
  if (!originalSize || *originalSize < 0) {
    return refused("original_size", errorAnswer(400, "missing or invalid X-Original-Size"));
  }
  // Refuses an oversized claim before anything is opened. The claim proves nothing about the real
  // size, so openSealed gets the same limit.
  if (static_cast<uint64_t>(*originalSize) > settings_.maxPayloadBytes) {
    return refused("too_large", errorAnswer(413, "payload larger than the service accepts"));
  }
  auto opened = openSealed(request.body, settings_.payloadKey, settings_.maxPayloadBytes);
  if (!opened) {
    return refused(opened.error().status == 503 ? "decompressor" : "envelope", rejectionAnswer(opened.error()));
  }
  if (static_cast<int64_t>(opened->text.size()) != *originalSize) {
    return refused("size_mismatch", errorAnswer(400, "X-Original-Size does not match the payload"));
  }
  auto content = parsePayload(opened->text, settings_.payloadLimits);
  if (!content) return refused("payload", rejectionAnswer(content.error()));

  ReceivedPayload payload;
  // The answer quotes the id that the store returns rather than this one, since a repeated payload
  // keeps the id of its first copy.
  payload.ackId = newAckId();
  payload.serverId = serverId;
  payload.nonce = hex(opened->nonce);
  payload.band = repairUtf8(request.band);
  // Reads the payload's header, so it must stay above the line that moves the content away.
  payload.collectorId = repairUtf8(request.collectorId.empty() ? content->header : request.collectorId);
  payload.requestId = repairUtf8(request.requestId);
  payload.hostName = repairUtf8(request.hostName);
  payload.localIP = repairUtf8(request.localIP);
  payload.sealedSize = static_cast<int64_t>(request.body.size());
  payload.originalSize = *originalSize;
  payload.content = std::move(*content);
  // Computed from payload.content because the parsed original has just been moved from.
  payload.figures = payloadFigures(payload.content);
  // The header counts in seconds, the clock here in milliseconds.
  payload.collectedAt = plausibleCollectedAt(request.collectedAt, receivedMs / 1000);
  payload.actionPending = (*owner)->actionPending;
  auto stored = store_.storePayload(payload);
  if (!stored) return refused("storage", storeFailureAnswer(stored.error()));
  outcome = {stored->repeated ? "duplicate" : "stored", ""};

  // The payload is stored by now, so a missing or malformed round-trip time becomes 0 instead of
  // an error. Half of it is reported as network latency in whole milliseconds: 85 gives 42.
  const int64_t rtt = parseInt(request.rttMs).value_or(0);
  // An unknown or forgotten trace gives 0, and the cycle time is then 0 too. A trace issued at
  // 1000 and answered at 61000 reports 60000.
  const int64_t issued = request.healthNanoId.empty() ? 0 : traceIssuedMs(request.healthNanoId);
  json answer = {{"status", "ok"},
                 {"ack_id", stored->ackId},
                 {"request_id", request.requestId},
                 {"server_id_ext", serverId},
                 {"telemetry",
                  {{"nano_id", request.healthNanoId},
                   {"ts_emitido", issued},
                   {"ts_recebido", receivedMs},
                   {"ciclo_total_ms", issued > 0 ? nowMs() - issued : 0},
                   {"rtt_ms", rtt},
                   {"latencia_rede_ms", rtt / 2}}}};
  if (stored->action) {
    answer["action"] = stored->action->word;
    answer["pause_secs"] = stored->action->pauseSecs;
    answer["message"] = stored->action->message;
  }
  Answer out = jsonAnswer(200, answer);
  out.logServerId = serverId;
  out.logAckId = stored->ackId;
  return out;
}

Answer CentralApi::health(const HealthRequest& request) {
  std::optional<std::string> serverId;
  // The first key the store knows decides the server; empty and unknown keys are passed over.
  // Knowing none is no error: the answer then just lacks the command and server parts. A storage
  // failure ends the call at once.
  for (const std::string& key : {bearerKey(request.authorization), request.mainKey, request.backKey}) {
    if (key.empty()) continue;
    auto owner = store_.findKey(keyHash(key));
    if (!owner) return storeFailureAnswer(owner.error());
    if (*owner) {
      serverId = (*owner)->serverId;
      break;
    }
  }
  const std::string trace = newTraceId();
  const int64_t now = nowMs();
  // Noted before the answer leaves, so an ingest that quotes the trace can find it. The map keeps
  // milliseconds while the text below carries whole seconds.
  rememberTrace(trace, now);
  std::string body = "v3x|h|" + regionLetter(settings_.region) + "|" + trace + "|" +
                     std::to_string(now / 1000) + "|" + settings_.compactVersion;
  if (serverId) {
    // Asked for only once a key has identified the server, so a caller without a known key cannot
    // draw a command.
    auto command = store_.takeCommand(*serverId);
    if (!command) return storeFailureAnswer(command.error());
    if (*command) body += "|c:" + **command;
    body += "|s:" + *serverId;
  }
  Answer answer{200, "text/plain", body};
  answer.logServerId = serverId.value_or("");
  return answer;
}

// Uses neither key nor store, so it answers even while the storage is down.
Answer CentralApi::authHealth() const {
  return Answer{200, "text/plain", "auth|" + regionLetter(settings_.region) + "|ok"};
}

Answer CentralApi::registerServer(const RegisterRequest& in) {
  bool identityKept = false;
  Answer answer = registerWork(in, identityKept);
  if (settings_.metrics != nullptr) {
    // The outcome is read off the status, and the order of tests matters: 429 must be picked out
    // before the test for below 500, which would count it as rejected. The identity flag means
    // something only with a 200.
    const char* outcome = answer.status == 200   ? (identityKept ? "kept_identity" : "registered")
                          : answer.status == 429 ? "rate_limited"
                          : answer.status < 500  ? "rejected"
                                                 : "unavailable";
    settings_.metrics
        ->counter("pg_vela_central_registrations_total", "Registration requests, by outcome.",
                  {{"outcome", outcome}})
        .add();
  }
  return answer;
}

Answer CentralApi::registerWork(const RegisterRequest& in, bool& identityKept) {
  const double now = std::chrono::duration<double>(clock_().time_since_epoch()).count();
  // Metered before the body is parsed, so malformed requests use up the allowance too and a
  // refused one costs little. A returned value is the wait to announce; no value means go ahead.
  if (auto wait = registrations_.take(in.clientAddress, now)) {
    Answer answer = errorAnswer(429, "too many registrations from this address");
    answer.headers.emplace_back("Retry-After", std::to_string(*wait));
    return answer;
  }
  auto parsed = parseBoundedJson(in.body);
  if (!parsed) return errorAnswer(parsed.error().status, parsed.error().message);
  const json& request = *parsed;
  if (!request.is_object()) return errorAnswer(400, "registration must be a JSON object");
  Registration reg;
  const bool shapeOk = textMember(request, "hostname", reg.hostname) &&
                       textMember(request, "ip_address", reg.ipAddress) &&
                       textMember(request, "machine_id", reg.machineId) &&
                       textMember(request, "fingerprint", reg.fingerprint) &&
                       textMember(request, "os", reg.os) &&
                       textMember(request, "pg_version", reg.pgVersion) &&
                       textMember(request, "server_id_ext", reg.requestedServerId);
  if (!shapeOk) return errorAnswer(400, "registration members must be text");
  // A hostname of blanks counts as missing, though an accepted one is passed on untrimmed.
  if (trimSpace(reg.hostname).empty()) return errorAnswer(400, "registration needs a hostname");
  auto profile = request.find("system_profile");
  if (profile != request.end() && !profile->is_null() && !profile->is_object()) {
    return errorAnswer(400, "system_profile must be an object");
  }
  // An absent profile and an explicit null both reach the store as the JSON text "null".
  reg.systemProfileJson = profile == request.end() ? "null" : dumpJson(*profile);
  // Measures the compact text that will be stored, so blanks between members in the request do not
  // count.
  if (reg.systemProfileJson.size() > settings_.maxSystemProfileBytes) {
    return errorAnswer(413, "system_profile larger than the service accepts");
  }
  // A NUL character appears as an escape in the dumped text, which is what the test looks for.
  // Dumping the whole request also covers the other members.
  if (holdsNul(reg.systemProfileJson) || holdsNul(dumpJson(request))) {
    return errorAnswer(400, "registration holds a NUL character");
  }
  if (const std::string key = bearerKey(in.authorization); !key.empty()) {
    reg.presentedKeyHash = keyHash(key);
  }
  reg.region = settings_.region;
  // Only a candidate: the store decides whether an existing identity is kept, so the answer and
  // log use the id it returns.
  reg.candidateServerId = newServerId(settings_.region);
  reg.shortCode = newShortCode();
  // The plain keys go into the answer alone. The store receives hashes, so a lost key cannot be
  // read back from it.
  const std::string mainKey = newIngestKey();
  const std::string backKey = newIngestKey();
  // Each key is stored under two hashes, as issued and in transmission form, so a lookup can match
  // whichever form the agent presents.
  reg.keys = {{keyHash(mainKey), keyHash(transmissionForm(mainKey)), KeySlot::Main},
              {keyHash(backKey), keyHash(transmissionForm(backKey)), KeySlot::Back}};
  auto registered = store_.registerServer(reg);
  if (!registered) return storeFailureAnswer(registered.error());
  // Set only after the store has succeeded; registerServer reads it to choose the counter's label.
  identityKept = registered->identityKept;
  json answer = {{"status", "ok"},
                 {"server_id_ext", registered->serverId},
                 {"ingestkey_main", mainKey},
                 {"ingestkey_back", backKey},
                 {"short_code", reg.shortCode}};
  if (!settings_.panelURL.empty()) {
    answer["claim_url"] = settings_.panelURL + "/vla/server/" + registered->serverId;
  }
  Answer out = jsonAnswer(200, answer);
  out.logServerId = registered->serverId;
  return out;
}

Answer CentralApi::associate(std::string_view authorization, std::string_view body) {
  const std::string key = bearerKey(authorization);
  if (key.empty()) return errorAnswer(401, "missing bearer ingest key");
  auto owner = store_.findKey(keyHash(key));
  if (!owner) return storeFailureAnswer(owner.error());
  if (!*owner) return errorAnswer(401, "unknown ingest key");
  // Both keys identify the server, but the back key is refused here with 403, before the body is
  // parsed.
  if ((*owner)->slot != KeySlot::Main) return errorAnswer(403, "association needs the main key");
  auto parsed = parseBoundedJson(body);
  if (!parsed) return errorAnswer(parsed.error().status, parsed.error().message);
  const json& request = *parsed;
  // The order of tests is needed: operator[] on a const object requires the member to exist, so
  // contains has to come first.
  if (!request.is_object() || !request.contains("email") || !request["email"].is_string()) {
    return errorAnswer(400, "association needs an email text");
  }
  // Trimmed and lower-cased so that the lookup does not depend on how the address was typed.
  const std::string email = toLower(trimSpace(request["email"].get<std::string>()));
  auto associated = store_.associate((*owner)->serverId, email);
  if (!associated) return storeFailureAnswer(associated.error());
  if (!*associated) return errorAnswer(404, "email not registered");
  Answer answer = jsonAnswer(200, json{{"status", "associated"}, {"server_id_ext", (*owner)->serverId}});
  answer.logServerId = (*owner)->serverId;
  return answer;
}

// Takes the same steps as associate up to the body, including the demand for the main key.
Answer CentralApi::profile(std::string_view authorization, std::string_view body) {
  const std::string key = bearerKey(authorization);
  if (key.empty()) return errorAnswer(401, "missing bearer ingest key");
  auto owner = store_.findKey(keyHash(key));
  if (!owner) return storeFailureAnswer(owner.error());
  if (!*owner) return errorAnswer(401, "unknown ingest key");
  if ((*owner)->slot != KeySlot::Main) return errorAnswer(403, "profile upload needs the main key");
  auto parsed = parseBoundedJson(body);
  if (!parsed) return errorAnswer(parsed.error().status, parsed.error().message);
  const json& request = *parsed;
  if (!request.is_object() || !request.contains("pg_profile") || !request["pg_profile"].is_object()) {
    return errorAnswer(400, "profile needs a pg_profile object");
  }
  // The NUL test and the store both use this one text, so what was checked is exactly what is
  // stored.
  const std::string profileJson = dumpJson(request["pg_profile"]);
  if (holdsNul(profileJson)) return errorAnswer(400, "profile holds a NUL character");
  if (auto stored = store_.storeProfile((*owner)->serverId, profileJson); !stored) {
    return storeFailureAnswer(stored.error());
  }
  Answer answer = jsonAnswer(200, json{{"status", "stored"}});
  answer.logServerId = (*owner)->serverId;
  return answer;
}

}  // namespace vela::central
