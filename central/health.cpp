/*
 * Asks the chosen endpoint for its compact health text and copies the result into the run context,
 * and separately looks for an API base that answers at all. The health request goes to the URL
 * derived from `ctx.apiURL`, and the context is written only after transport, status, body and
 * parsing have all passed. The parser keeps values as received; they are filtered when they are
 * copied to the context. The base search stores its find in the client, so later calls skip the
 * probing.
 */
#include "central/health.h"

#include <charconv>

#include "base/text.h"
#include "common/system.h"

namespace vela {

namespace {

constexpr std::string_view kIngestPath = "/vla/v3x/ingest";
constexpr std::string_view kHealthPath = "/vla/v3x/health";

// An unknown letter, or a region already written out, passes through unchanged.
std::string expandRegion(std::string_view letter) {
  if (letter == "a") return "au";
  if (letter == "b") return "br";
  if (letter == "c") return "ca";
  if (letter == "e") return "eu";
  return std::string(letter);
}

// A value of the answer, or empty when it may not reach the console or a file.
std::string keepIfSafe(std::string_view value) {
  return safeServiceValue(value, 128) ? std::string(value) : std::string();
}

}  // namespace

std::string expandVersion(std::string_view compact) {
  // Cut by position, without checking for digits: one character, then two, then the rest, so
  // "3161310" gives "3.16.1310".
  if (compact.size() < 6) return std::string(compact);
  return std::string(compact.substr(0, 1)) + "." + std::string(compact.substr(1, 2)) + "." +
         std::string(compact.substr(3));
}

Result<HealthAnswer> parseHealthCompact(std::string_view body) {
  std::string_view trimmed = trimSpace(body);
  std::vector<std::string> parts = split(trimmed, '|');
  // The first field must be present but is not read. For example "x|h|b|t1|1700000000|316131|s:42"
  // gives status "h", region "br", 1700000000000 ms, version "3.16.131" and server "42".
  if (parts.size() < 6) {
    return fail(sprintf("compact health: expected >=6 fields, got %zu (body=", parts.size()) +
                quoted(trimmed) + ")");
  }
  HealthAnswer answer;
  answer.status = parts[1];
  answer.region = expandRegion(parts[2]);
  answer.trace = parts[3];
  int64_t seconds = 0;
  const std::string& time = parts[4];
  // `from_chars` accepts a leading minus but not a plus, so the plus is stepped over.
  const char* first = time.data() + (startsWith(time, "+") ? 1 : 0);
  auto [end, ec] = std::from_chars(first, time.data() + time.size(), seconds);
  bool parsed = ec == std::errc() && end == time.data() + time.size() && first != end;
  // The text must be a number to its last character, so "12x" gives 0. The range test keeps the
  // multiplication by 1000 from overflowing. A bad time does not reject the answer.
  answer.serverTimeMs = parsed && seconds <= INT64_MAX / 1000 && seconds >= INT64_MIN / 1000
                            ? seconds * 1000
                            : 0;
  answer.version = expandVersion(parts[5]);
  for (size_t i = 6; i < parts.size(); ++i) {
    // A bare "c:" is ignored, as are unknown tags; if a tag is repeated, the last one counts.
    if (startsWith(parts[i], "c:") && parts[i].size() > 2) answer.command = parts[i].substr(2);
    if (startsWith(parts[i], "s:") && parts[i].size() > 2) answer.serverID = parts[i].substr(2);
  }
  return answer;
}

std::string healthURLFor(std::string_view apiURL) {
  return replaceFirst(apiURL, kIngestPath, kHealthPath);
}

Status fetchHealthTelemetry(RunContext& ctx, CentralClient& client) {
  if (ctx.localOnly) return {};
  HttpRequest request{.method = "GET", .url = healthURLFor(ctx.apiURL)};
  if (!parseURL(request.url)) {
    return fail("health check failed: unsupported URL " + quoted(request.url));
  }
  const std::string& keyInUse = ctx.activeKeySlot == 1 ? ctx.ingestKey : ctx.ingestKeyBack;
  // Empty keys are left out, so a host without credentials can still ask.
  if (!keyInUse.empty()) request.headers.emplace_back("Authorization", "Bearer " + keyInUse);
  if (!ctx.ingestKey.empty()) request.headers.emplace_back("X-Ingestkey-Main", ctx.ingestKey);
  if (!ctx.ingestKeyBack.empty()) request.headers.emplace_back("X-Ingestkey-Back", ctx.ingestKeyBack);
  request.headers.emplace_back("X-Host-Name", getHostname());
  request.headers.emplace_back("X-Local-IP", ctx.localIP);
  request.headers.emplace_back("X-vela-Version", kVersion);
  request.timeout = std::chrono::seconds(3);
  // The answer is a few dozen bytes; anything near this size is not a health answer.
  request.maxBodyBytes = 64 * 1024;

  auto sent = std::chrono::steady_clock::now();
  auto response = client.sendAlone(request);
  if (!response) return fail(Error::wrap("health check failed: ", response.error()));
  // Any status but 200 fails, and so does a 200 whose body is incomplete, since the fields are
  // needed here.
  if (response->status != 200) {
    return fail(sprintf("health check returned HTTP %ld", response->status));
  }
  if (response->bodyError) {
    return fail("error reading health response: " + *response->bodyError);
  }
  auto answer = parseHealthCompact(response->body);
  if (!answer) return fail(Error::wrap("error parsing compact health: ", answer.error()));
  if (answer->status != "h") return fail("API not healthy: " + printable(answer->status, 64));

  // Taken after parsing, so it covers the request, the body and the parse. It later goes out as
  // X-RTT-Ms with each ingest request that has a trace.
  ctx.healthRttMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - sent)
                        .count();
  ctx.traceID = keepIfSafe(answer->trace);
  ctx.serverTimeMs = answer->serverTimeMs;
  ctx.apiVersion = keepIfSafe(answer->version);
  ctx.apiRegion = keepIfSafe(answer->region);
  // Trace, version and region are overwritten even with an empty value, but an answer without a
  // usable server identifier or command keeps the earlier one.
  if (std::string id = keepIfSafe(answer->serverID); !id.empty()) ctx.serverID = id;
  if (std::string cmd = keepIfSafe(answer->command); !cmd.empty()) ctx.pendingCommand = cmd;
  return {};
}

std::string reachableAPIBase(CentralClient& client, const std::vector<std::string>& apiURLs) {
  if (!client.reachableBase().empty()) return client.reachableBase();
  auto baseOf = [](const std::string& url) {
    // A URL that does not end in the ingest path is taken as a base already.
    return endsWith(url, kIngestPath) ? url.substr(0, url.size() - kIngestPath.size()) : url;
  };
  for (const auto& url : apiURLs) {
    std::string base = baseOf(url);
    HttpRequest probe{.method = "GET", .url = base + std::string(kHealthPath)};
    probe.timeout = std::chrono::seconds(4);
    probe.maxBodyBytes = 64 * 1024;
    // Any HTTP status counts as reachable; only a transport failure moves on. Each silent endpoint
    // can cost 4 seconds, so three cost up to 12. The probe carries no key.
    if (client.sendAlone(probe)) {
      client.reachableBase() = base;
      return base;
    }
  }
  // Since this fallback is not stored, the next call probes again. An empty list gives an empty
  // base.
  return apiURLs.empty() ? std::string() : baseOf(apiURLs.front());
}

}  // namespace vela
