// The work behind every operation of the central API, as plain functions of parsed requests
// against a `Store`. The HTTP layer (listeners.h) only copies headers and bodies in and renders
// the `Answer` out, so all of this is testable without sockets.
//
//   ingest          bearer key (as stored or in transmission form) → open the sealed body →
//                   check "X-Original-Size" → store payload and lines → `APIResponse` JSON with
//                   ack_id, server_id_ext, telemetry and a queued action. A server with a
//                   pending re-registration order gets 409 with cmd "reregister" instead, and
//                   its payload is not stored (the agent acts on cmd only when not accepted).
//   health          compact "|" text: "v3x|h|<region letter>|<trace>|<unix seconds>|<version>",
//                   then "c:<word>" for a queued command and "s:<server id>" for a known key.
//   auth health     "auth|<region letter>|ok".
//   register        JSON host description → `RegisterResult` with two fresh keys.
//   associate       bearer main key + {"email"} → 200, or 404 for an unknown account.
//   profile         bearer main key + {"pg_profile": {...}} → stored.
//
// Bad input of any kind is a 4xx with {"error": "<short message>"} and stores nothing: JSON is
// read with a depth limit (400), a payload past its line caps is 413, a registration profile
// past 64 KiB is 413, and registrations beyond a client address's allowance are 429 with
// Retry-After. Input the database refuses is 400; a busy or unavailable database, or a
// decompressor that cannot be had, is 503 with Retry-After. An ingest of a payload the server
// delivered already (same envelope nonce: a retry or a replay) is answered 200 with the first
// copy's ack id and stores nothing.
//
// Counted (`ApiSettings::metrics`): pg_vela_central_ingest_total{outcome,reason} with outcome
// stored, duplicate or rejected and, for a rejection, one of the words of `IngestOutcome`;
// pg_vela_central_registrations_total{outcome} with outcome registered, kept_identity,
// rate_limited, rejected or unavailable. Answers name the server and the ack id for the request
// log (answer.h).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/core/answer.h"
#include "service/core/envelope.h"
#include "service/core/metrics.h"
#include "service/core/rate_limit.h"
#include "service/core/store.h"

namespace vela::central {

struct ApiSettings {
  std::string region = "br";
  PayloadKey payloadKey{};
  size_t maxPayloadBytes = 4 << 20;  // decompressed
  PayloadLimits payloadLimits;       // lines of a payload and bytes of a line
  size_t maxSystemProfileBytes = 64 << 10;
  RateSettings registrations;        // per client address
  std::string compactVersion = "316131";
  std::string panelURL;  // claim_url is returned only when set
  // Where ingests and registrations are counted by outcome; may be null.
  Metrics* metrics = nullptr;
};

// Headers of an ingest request, as received (empty when absent).
struct IngestRequest {
  std::string authorization, requestId, band, encrypted, originalSize;
  std::string hostName, localIP, serverId, collectorId, healthNanoId, rttMs;
  std::string collectedAt;  // X-Collected-At: Unix seconds, sent with payloads resent later
  std::string body;
};

struct HealthRequest {
  std::string authorization, mainKey, backKey;
};

struct RegisterRequest {
  std::string clientAddress;  // the peer's IP address as text: registrations are metered by it
  std::string authorization;  // "Bearer <key>" proves the right to keep server_id_ext
  std::string body;
};

// The collection time an X-Collected-At header claims, when it is plausible against the time
// the payload arrived (both Unix seconds): decimal, not far in the future, not weeks old.
// Anything else is ignored, not refused: the payload itself is still good.
std::optional<int64_t> plausibleCollectedAt(std::string_view header, int64_t receivedAt);

class CentralApi {
 public:
  // How an ingest ended, for its counter. The reasons of a rejection are fixed words:
  //   no_key, unknown_key   the bearer key is missing or is no live key
  //   reregister            the server must register again first
  //   scheme, original_size, too_large, size_mismatch
  //                         X-Encrypted, X-Original-Size or the opened payload's size is wrong
  //   envelope              the sealed body does not open (base64, tag, Zstandard frame)
  //   decompressor          no decompressor could be had (503)
  //   payload               the payload's lines break the format or its caps
  //   storage               the database refused or could not take it
  struct IngestOutcome {
    const char* outcome = "rejected";
    const char* reason = "";
  };

  CentralApi(Store& store, ApiSettings settings, Clock clock = systemClock());

  Answer ingest(const IngestRequest& request);
  Answer health(const HealthRequest& request);
  Answer authHealth() const;
  Answer registerServer(const RegisterRequest& request);
  Answer associate(std::string_view authorization, std::string_view body);
  Answer profile(std::string_view authorization, std::string_view body);

  const ApiSettings& settings() const { return settings_; }
  Store& store() { return store_; }

 private:
  // Health traces issued recently, so that an ingest can report the whole cycle's time.
  int64_t traceIssuedMs(const std::string& trace);
  void rememberTrace(const std::string& trace, int64_t issuedMs);
  int64_t nowMs() const;
  Answer ingestWork(const IngestRequest& request, IngestOutcome& outcome);
  Answer registerWork(const RegisterRequest& request, bool& identityKept);

  Store& store_;
  ApiSettings settings_;
  Clock clock_;
  std::mutex tracesMutex_;
  std::map<std::string, int64_t> traces_;
  RateLimiter registrations_;
};

// {"error": message} with the rejection's status.
Answer errorAnswer(int status, std::string_view message);

// {"error": message} with the rejection's status; a 503 (a decompressor that cannot be had)
// also tells when to come back.
Answer rejectionAnswer(const Rejection& rejection);

// The answer to a failure of the storage: 400 for input the database refused, else 503 with
// Retry-After (1 s when busy, 5 s when unavailable).
Answer storeFailureAnswer(const StoreError& error);

// The key of an "Authorization: Bearer <key>" header; empty when the header has another form.
std::string bearerKey(std::string_view authorization);

}  // namespace vela::central
