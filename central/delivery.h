// Delivery of the payload to the region's ingest endpoints, with failover.
//
// The payload is sealed once and posted, within a budget derived from the band's cycle length,
// to the endpoints of the run in turn: up to four rounds with pauses of 1, 2 and 4 seconds,
// each attempt bounded by the time left and 4 seconds. A rejected main key (401/403) is
// retried once with the backup key, which then stays in use for the run. The answer may order
// a cleanup or a pause (the run ends), or a re-registration. The endpoint that accepts is
// stored as the next run's preferred channel.
//
// Over HTTPS the key travels in its transmission form; a plain-HTTP retry, which would carry
// the stored key in clear and accept an unauthenticated answer, happens only in builds that
// turn it on (`plainHTTPFallback`).
//
// Errors are returned to the run cycle, which prints them with the label "API Send"; a failed
// delivery does not change the exit status, but a failed ordered re-registration does (it
// leaves the run without keys). A delivery that failed in every round keeps its sealed payload
// in the spool (spool.h); the next accepted delivery sends the kept ones after its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "central/client.h"
#include "central/commands.h"
#include "central/spool.h"
#include "common/ingest_key.h"
#include "common/run_context.h"

namespace vela {

// The service's measurements of the exchange.
struct TelemetryResponse {
  int64_t CicloTotalMs = 0;
  int64_t RttMs = 0;
  int64_t LatenciaRedeMs = 0;
};

// The JSON answer of the ingest endpoint; missing members stay empty.
struct APIResponse {
  std::string AckID;
  std::string Message;
  std::string ServerIDExt;
  std::string Cmd;
  std::string Action;
  int64_t PauseSecs = 0;
  std::optional<TelemetryResponse> Telemetry;
};

// The record of a body, or nullopt when the body is not a JSON object.
std::optional<APIResponse> parseAPIResponse(std::string_view body);

struct DeliveryEnv {
  RunContext& ctx;
  CentralClient& client;
  const CentralClock& clock;
  std::vector<std::string> regionURLs;  // the region's ingest URLs in catalogue order
  bool plainHTTPFallback = false;
  LocalState state;
  std::function<void(int channel)> storeChannel;
  std::function<Result<std::string>(RunContext&)> enroll;  // the enrollment procedure
  std::function<void(std::string_view band, size_t plainBytes, size_t sealedBytes)> printSummary;
  // Where undelivered payloads are kept and from where kept ones are resent; none: no spool.
  Spool* spool = nullptr;

  // Set by the delivery: the endpoint that accepted the payload, and whether an ordered
  // re-registration failed (the run must then end with status 1).
  std::string acceptedURL{};
  bool reregistrationFailed = false;
};

// Seals and delivers the payload and acts on the answer. `Flow::EndRun` after a cleanup or a
// pause. After an acceptance the kept payloads are resent (`resendKept`); when every round
// failed, the sealed payload is kept in the spool.
Result<Flow> sendIngestWithFailover(DeliveryEnv& env, std::string_view payload,
                                    std::string_view band);

// Keeps a sealed payload that could not be delivered, and says so on one line.
void keepUndelivered(Spool& spool, const RunContext& ctx, const std::string& sealed,
                     std::string_view payload, std::string_view band, int64_t nowUnix);

// Sends the kept payloads of the run's region, oldest first, to `env.acceptedURL`, one request
// each, within the band's remaining budget and with each payload's own band, size and collector
// headers. Accepted ones and ones refused as malformed (a 4xx other than 401, 403, 409 and 429)
// are removed; the first other outcome stops the resend and the rest waits for a later run.
// Prints one line with the number resent and the number still kept when the spool held any.
// `Flow::EndRun` when an answer orders a cleanup or a pause.
Result<Flow> resendKept(DeliveryEnv& env, std::string_view band);

}  // namespace vela
