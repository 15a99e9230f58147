/*
 * Takes a host from having no usable keys to a saved registration. enrollHost sets the order:
 * probe the endpoints, stop if none has a working authentication service, read the host name and
 * address, let registerAgent post the host's description, then write the settings file, the
 * identity file and last the run context. A fatal failure returns before the later steps, so the
 * context never receives new keys that the settings file does not hold. EnrollPlatform supplies
 * the host access, addresses and pauses used on the way.
 */
#include "enroll/registration.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <ctime>
#include <thread>

#include "base/http.h"
#include "base/text.h"
#include "common/console.h"
#include "common/ingest_key.h"
#include "common/system.h"
#include "enroll/message_format.h"
#include "enroll/settings_file.h"

namespace vela {

namespace {

constexpr const char* kRegisterPath = "/vla/v3x/auth/register";
// Appended in a loop because "═" takes several bytes in UTF-8, so the string constructor that
// repeats a single char cannot build the rule.
const std::string kHeavyRule = [] {
  std::string rule;
  for (int i = 0; i < 60; ++i) rule += "═";
  return rule;
}();

// A catalogue message filled and printed as one line.
void say(const RunContext& ctx, std::string_view key, std::initializer_list<std::string> values) {
  outLine(fillMessage(i18n(key, ctx.displayLanguage), values));
}

struct URLParts {
  std::string scheme;
  std::string host;       // without port or brackets
  std::string authority;  // host with port, as written
};

URLParts parseURL(std::string_view url) {
  URLParts parts;
  size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) return parts;
  parts.scheme = std::string(url.substr(0, schemeEnd));
  std::string_view rest = url.substr(schemeEnd + 3);
  parts.authority = std::string(rest.substr(0, rest.find_first_of("/?#")));
  std::string_view host = parts.authority;
  // An IPv6 literal holds colons of its own, so the bracket test must come before a port is cut
  // off at the last colon.
  if (startsWith(host, "[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  parts.host = std::string(host);
  return parts;
}

// The first address the system resolver gives for a host, or "?".
std::string displayAddress(const std::string& host) {
  // The zeroed family admits both IPv4 and IPv6. Asking for stream sockets keeps the resolver from
  // listing the same address once per socket type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return "?";
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (found->ai_family == AF_INET) {
    address = &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  } else if (found->ai_family == AF_INET6) {
    address = &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr;
  }
  std::string result = "?";
  // An address of another family, or one that cannot be written as text, leaves "?" and still
  // reaches the release of the resolver's list below.
  if (address && ::inet_ntop(found->ai_family, address, text, sizeof text)) result = text;
  ::freeaddrinfo(found);
  return result;
}

// Shortens a known code to its first letter, "br" to "b", which is the form probeAuthHealth
// compares with the health answer. An unknown code gives "?".
std::string regionLetter(std::string_view code) {
  if (code == "br" || code == "au" || code == "ca" || code == "eu") return std::string(1, code[0]);
  return "?";
}

// A 503 gives `answered` without `authAvailable`: the endpoint can be reached, so it is not listed
// as blocked, but it does not count as able to register a host.
struct ProbeOutcome {
  bool answered = false;       // 200 or 503
  bool authAvailable = false;  // 200
};

// Asks one endpoint up to three times and returns at the first 200 or 503; a transport failure or
// another status is tried again. Only when the attempts are used up does the endpoint go into
// `unreachable`, which enrollHost prints after its loop. `position` counts from 1 and names the
// endpoint in the output, so 2 prints as "api2".
ProbeOutcome probeAuthHealth(const RunContext& ctx, EnrollPlatform& platform,
                             const std::string& ingestURL, int position,
                             std::vector<std::string>& unreachable) {
  // Only the path is exchanged, so the probe goes to the same host and port as the ingest address.
  const std::string healthURL = replaceFirst(ingestURL, "/vla/v3x/ingest", "/vla/v3x/auth/health");
  const std::string role = "api" + std::to_string(position);
  URLParts parts = parseURL(healthURL);
  // Resolved for display only. The request below carries the host name in its URL, so a "?" here
  // does not stop the probe.
  const std::string address = displayAddress(parts.host);
  const std::string base = parts.scheme + "://" + parts.authority;
  const std::string letter = regionLetter(ctx.regionCode);

  if (platform.jitter) platform.jitter(0, 2);

  constexpr int kAttempts = 3;
  std::string attemptLine;
  std::string statusText;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      // Attempt 2 waits 1 second and attempt 3 waits 2. If each attempt runs into its 5-second
      // timeout, the endpoint takes about 3 × 5 + 1 + 2 = 18 seconds, besides the jitter.
      const int pause = attempt - 1;  // 1 second, then 2
      say(ctx, "health_retry",
          {base, std::to_string(attempt - 1), std::to_string(kAttempts - 1), std::to_string(pause)});
      if (platform.sleep) platform.sleep(std::chrono::seconds(pause));
    }
    HttpRequest request;
    request.url = healthURL;
    request.timeout = std::chrono::seconds(5);
    request.caBundle = platform.caBundle;
    auto start = std::chrono::steady_clock::now();
    auto answer = httpGet(request);
    attemptLine = padRight(role, 4) + " → " + padRight(address, 15) +
                  sprintf("  %.3fs", secondsSince(start));
    if (!answer) {
      statusText = "FAIL";
      continue;
    }
    if (answer->status == 200) {
      // The second field between bars, when present, is the region the endpoint reports. Only its
      // first character is compared, so for region "br" both "b" and "br" agree. A mismatch prints
      // a warning, and the endpoint still counts as available.
      auto fieldsOf = split(trimSpace(answer->body), '|');
      if (fieldsOf.size() >= 2 && !fieldsOf[1].empty() && fieldsOf[1].substr(0, 1) != letter) {
        out("[WARN] Region mismatch: " + base + " reports region '" + fieldsOf[1] +
            "', config expects '" + letter + "'\n");
      }
      say(ctx, "health_ok", {base, attemptLine, "auth:ok  "});
      return {true, true};
    }
    if (answer->status == 503) {
      say(ctx, "health_ok", {base, attemptLine, "auth:DOWN"});
      return {true, false};
    }
    // Kept for the failure line after the loop, which therefore shows the outcome of the last
    // attempt only.
    statusText = "HTTP " + std::to_string(answer->status);
  }
  out("Health: " + padRight(base, 36) + " " + padRight(attemptLine, 36) + " ❌ " + statusText +
      "\n");
  unreachable.push_back("        " + base + " → " + address + "  [" + role + "]");
  return {};
}

void printAuthUnavailable(const RunContext& ctx) {
  out("\n" + kHeavyRule + "\n");
  outLine(i18n("auth_unavailable_title", ctx.displayLanguage));
  outLine(kHeavyRule);
  outLine(i18n("auth_unavailable_msg", ctx.displayLanguage));
  outLine(i18n("auth_unavailable_action", ctx.displayLanguage));
  outLine(kHeavyRule);
}

// Receives every kind of registerAgent error, an HTTP status or a refused answer as well as a
// network failure; `errorText` is what tells them apart for the operator.
void printConnectivityError(const std::string& errorText, const std::string& apiBase) {
  out("\n" + kHeavyRule + "\n");
  outLine("⚠️  CONNECTIVITY ERROR");
  outLine(kHeavyRule);
  out("\n" + errorText + "\n\n");
  outLine("📋 Diagnostics:");
  outLine("1. Check your internet connection");
  out("2. Test access: curl " + apiBase + "/vla/v3x/health\n");
  outLine("3. Check if a firewall is blocking");
  out("\nTo try again, run: ./pg_vela\n");
  outLine(kHeavyRule);
}

// A profile entry as the hardware lines print it: text as it is, anything else in its JSON
// form, a missing one as "<nil>".
std::string profileValue(const nlohmann::json& profile, const char* key) {
  auto it = profile.find(key);
  if (it == profile.end() || it->is_null()) return "<nil>";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Only a missing entry or an empty text counts as no text. A number or a null passes, and
// profileValue then prints its JSON form or "<nil>".
bool hasText(const nlohmann::json& profile, const char* key) {
  auto it = profile.find(key);
  return it != profile.end() && !(it->is_string() && it->get<std::string>().empty());
}

// Facts the profile lacks are passed over without a line, except PostgreSQL, whose absence is
// reported too. An empty version and "not_found" both mean that none was detected.
void printHardwareLines(const RunContext& ctx, const nlohmann::json& profile,
                        const std::string& pgVersion) {
  if (profile.contains("cpu_model")) {
    say(ctx, "hw_cpu", {profileValue(profile, "cpu_model"), profileValue(profile, "cpu_cores")});
  }
  if (profile.contains("ram_gb")) {
    // The first disk's size when lsblk gave one; otherwise only its kind is known.
    if (profile.contains("disk_size")) {
      say(ctx, "hw_ram_disk",
          {profileValue(profile, "ram_gb"), profileValue(profile, "disk_size"),
           profileValue(profile, "disk_type")});
    } else {
      say(ctx, "hw_ram_disk_no_partition",
          {profileValue(profile, "ram_gb"), profileValue(profile, "disk_type")});
    }
  }
  if (hasText(profile, "cloud_provider")) {
    if (hasText(profile, "cloud_region")) {
      say(ctx, "hw_cloud_with_region",
          {profileValue(profile, "cloud_provider"), profileValue(profile, "cloud_region")});
    } else {
      say(ctx, "hw_cloud", {profileValue(profile, "cloud_provider")});
    }
  }
  if (hasText(profile, "container")) say(ctx, "hw_container", {profileValue(profile, "container")});
  if (pgVersion.empty() || pgVersion == "not_found") {
    say(ctx, "hw_pg_not_detected", {});
  } else {
    say(ctx, "hw_pg", {pgVersion});
  }
}

// Only `text` is lowered, so `what` must be given in lower case or it cannot match.
bool containsNoCase(std::string_view text, std::string_view what) {
  return toLower(text).find(what) != std::string::npos;
}

}  // namespace

EnrollPlatform systemEnrollPlatform(ProcessRunner& runner, const BuildSettings& settings,
                                    const RegionCatalogue& catalogue, std::string settingsPath,
                                    bool verbose) {
  // Held by a shared pointer because copying a std::function copies its callable: each copy of
  // `apiBase` then works on the same object and its remembered address. The platform keeps
  // `catalogue` as a reference, so the catalogue must outlive it.
  auto base = std::make_shared<ReachableAPIBase>(settings.caBundle);
  return EnrollPlatform{
      .host = systemHostEnv(runner, settings.metadataAddr, settings.gcpMetadataHost),
      .catalogue = catalogue,
      .settingsPath = std::move(settingsPath),
      .supportURL = settings.supportURL,
      .caBundle = settings.caBundle,
      .apiBase = [base](const RegionConfig& region) { return (*base)(region); },
      .jitter = [verbose](int low, int high) { applyJitter(low, high, verbose); },
      .sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); },
  };
}

Result<RegisterResult> decodeRegisterResult(const std::string& body) {
  // With exceptions switched off, a syntax error comes back as a discarded value and can be
  // returned as an ordinary error.
  auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded()) return fail("invalid JSON in the answer body");
  if (!document.is_object()) return fail("the answer is not a JSON object");
  RegisterResult result;
  const std::pair<const char*, std::string*> members[] = {
      {"ingestkey_main", &result.IngestkeyMain}, {"ingestkey_back", &result.IngestkeyBack},
      {"short_code", &result.ShortCode},         {"claim_url", &result.ClaimURL},
      {"server_id_ext", &result.ServerIDExt},    {"status", &result.Status},
  };
  // A null counts as missing and leaves its member empty, while another type fails the whole
  // answer: "short_code": null passes, "short_code": 7 does not.
  for (const auto& [name, target] : members) {
    auto it = document.find(name);
    if (it == document.end() || it->is_null()) continue;
    if (!it->is_string()) return fail(std::string("member ") + name + " is not text");
    *target = it->get<std::string>();
  }
  return result;
}

// The identifier and the main key must be present; the backup key and the short code may be empty.
// All four go through checkFileValue, the same rule renderSettingsFile applies, so a key or
// identifier accepted here is not refused when the file is rendered.
Status checkRegisterResult(const RegisterResult& result) {
  if (result.ServerIDExt.empty()) return fail("the answer holds no server identifier");
  if (result.IngestkeyMain.empty()) return fail("the answer holds no main ingest key");
  const std::pair<const char*, const std::string*> values[] = {
      {"server identifier", &result.ServerIDExt},
      {"main ingest key", &result.IngestkeyMain},
      {"backup ingest key", &result.IngestkeyBack},
      {"short code", &result.ShortCode},
  };
  for (const auto& [what, value] : values) {
    if (auto ok = checkFileValue(what, *value); !ok) return ok;
  }
  return {};
}

// Collects the host's facts, posts them once without a retry, and turns each failure into a text
// for the operator. It writes no file and does not store the new keys in the context; enrollHost
// does both after the checked result is back.
Result<RegisterResult> registerAgent(RunContext& ctx, EnrollPlatform& platform,
                                     const std::string& hostname, const std::string& localIP) {
  const RegionConfig& region = platform.catalogue.lookup(ctx.regionCode);
  const std::string apiBase = platform.apiBase ? platform.apiBase(region) : "";
  const std::string url = apiBase + kRegisterPath;

  say(ctx, "reg_collecting_host", {hostname, localIP});
  SystemInfo info = getSystemInfo(platform.host);
  std::string fingerprint = getHostFingerprint(platform.host);
  say(ctx, "reg_collecting_profile", {});
  nlohmann::json profile = collectSystemProfile(platform.host);
  printHardwareLines(ctx, profile, info.pgVersion);

  std::string machineID(trimSpace(platform.host.fs.readFile("/etc/machine-id").value_or("")));
  // Without a stored identifier, `server_id_ext` goes into the request as empty text. The member
  // is still sent, as is `machine_id` when its file cannot be read.
  IDFile id = readIDFile(idFilePathFor(platform.settingsPath));
  if (!id.serverID.empty()) say(ctx, "reg_re_register_detected", {id.serverID});

  // nlohmann's objects keep their members sorted by name, which is the order the API expects.
  nlohmann::json request = {
      {"fingerprint", fingerprint}, {"hostname", hostname},       {"ip_address", localIP},
      {"machine_id", machineID},    {"os", info.os},             {"pg_version", info.pgVersion},
      {"server_id_ext", id.serverID}, {"system_profile", profile},
  };
  say(ctx, "reg_post", {url});

  // Started before the request is built, so the time printed on success also covers preparing the
  // credential and checking the answer, not just the transfer.
  auto start = std::chrono::steady_clock::now();
  HttpRequest post;
  post.method = "POST";
  post.url = url;
  post.headers = {{"Content-Type", "application/json"}};
  // A host that still holds a key proves with it that it owns the identifier it asks to keep;
  // the service then need not take a copied identity file on trust. A first enrollment has none.
  if (std::string storedKey = readMainKeyFromTOML(platform.settingsPath); !storedKey.empty()) {
    post.headers.emplace_back("Authorization",
                              "Bearer " + compressIngestkeyForTransmission(storedKey));
  }
  // Host facts may hold bytes that are not UTF-8, on which dump throws by default. The replace
  // handler writes U+FFFD in their place, so the request can still be sent.
  post.body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  post.timeout = std::chrono::seconds(10);
  post.caBundle = platform.caBundle;
  auto answer = httpRequest(post);
  if (!answer) {
    const std::string& why = answer.error().message();
    // Told apart by the transport's wording, which differs in letter case between libraries.
    if (containsNoCase(why, "connection refused")) {
      return fail("❌ API offline at " + apiBase);
    }
    // Both phrasings of a timeout end in one fixed message; errors of other kinds keep the
    // transport's own text.
    if (!containsNoCase(why, "timeout") && !containsNoCase(why, "timed out")) {
      return fail(Error::wrap("❌ Connection error: ", answer.error()));
    }
    return fail("❌ Connection timeout");
  }
  // Exactly 200 is accepted; even another success code such as 201 ends the registration.
  if (answer->status != 200) return fail(sprintf("❌ Server returned HTTP %ld", answer->status));
  if (answer->bodyError) return fail("❌ Error decoding response: " + *answer->bodyError);
  auto result = decodeRegisterResult(answer->body);
  if (!result) return fail(Error::wrap("❌ Error decoding response: ", result.error()));
  // Checked before anything is printed or written: the values go into both files and onto the
  // operator's terminal as they are.
  if (auto ok = checkRegisterResult(*result); !ok) {
    return fail(Error::wrap("❌ Registration answer refused: ", ok.error()));
  }
  say(ctx, "reg_response_ok", {sprintf("%.3f", secondsSince(start))});
  say(ctx, "reg_server_code", {result->ServerIDExt, result->ShortCode});
  return result;
}

// May run again on a registered host: the old identifier and main key are read by registerAgent
// before the two files are replaced, so they can accompany the new request.
Result<std::string> enrollHost(RunContext& ctx, EnrollPlatform& platform) {
  out("\n" + formatSeparator("Service Check:") + "\n");
  const std::string idPath = idFilePathFor(platform.settingsPath);
  if (IDFile id = readIDFile(idPath); !id.serverID.empty()) {
    say(ctx, "ingestkey_reregister_tag", {"Not found (" + id.serverID + ")"});
  } else {
    say(ctx, "ingestkey_register_tag", {"Not found"});
  }

  const RegionConfig& region = platform.catalogue.lookup(ctx.regionCode);
  std::vector<std::string> unreachable;
  bool authAvailable = false;
  // Probing goes on after an endpoint has reported a working service, because the firewall list
  // below has to name each blocked one.
  for (size_t i = 0; i < region.APIURLs.size(); ++i) {
    ProbeOutcome outcome =
        probeAuthHealth(ctx, platform, region.APIURLs[i], static_cast<int>(i + 1), unreachable);
    authAvailable = authAvailable || outcome.authAvailable;
  }
  if (!unreachable.empty()) {
    outLine("[WARN]  Firewall: Some endpoints unreachable — allow outbound HTTPS (443) to:");
    for (const auto& entry : unreachable) outLine(entry);
  }
  // Also taken when the region has no endpoints, or when the ones that answer all give 503.
  // Nothing has been written so far, so returning here leaves both files untouched.
  if (!authAvailable) {
    printAuthUnavailable(ctx);
    return fail("no auth-render reachable through any API");
  }

  say(ctx, "reg_mode_new_host", {});
  // A failed command gives empty text and the enrollment goes on with it.
  std::string hostname(trimSpace(runCommand(platform.host.runner, "hostname").value_or("")));
  // `hostname -I` may print several addresses on one line; awk keeps the first.
  std::string localIP(trimSpace(
      runCommand(platform.host.runner, "hostname -I | awk '{print $1}'").value_or("")));
  out("\n" + formatSeparator("Registration:") + "\n");

  auto result = registerAgent(ctx, platform, hostname, localIP);
  if (!result) {
    printConnectivityError(result.error().message(),
                           platform.apiBase ? platform.apiBase(region) : "");
    return fail(Error::wrap("registration error: ", result.error()));
  }

  SettingsRecord record{
      .hostname = hostname,
      .serverID = result->ServerIDExt,
      .machineID = std::string(
          trimSpace(platform.host.fs.readFile("/etc/machine-id").value_or(""))),
      .region = ctx.regionCode,
      .ingestKeyMain = result->IngestkeyMain,
      .ingestKeyBack = result->IngestkeyBack,
  };
  // The file is replaced in one rename, so an earlier settings file (and its keys) stays in
  // place until the new one is complete.
  if (auto saved = writeSettingsFile(platform.settingsPath, record, platform.supportURL); !saved) {
    return fail(Error::wrap("error saving config: ", saved.error()));
  }
  // A failed identity write is not fatal: the settings file already holds the identifier. The
  // operator is told, since a later re-registration reads the identifier from that file.
  if (auto written = writeIDFile(idPath, result->ServerIDExt, ctx.regionCode,
                                 static_cast<int64_t>(std::time(nullptr)));
      !written) {
    logWarn("Registration", "identity file not written: " + written.error().message());
  }

  ctx.ingestKey = result->IngestkeyMain;
  ctx.ingestKeyBack = result->IngestkeyBack;
  ctx.serverID = result->ServerIDExt;
  ctx.claimPending = true;
  // The catalogue has removed end slashes from PanelURL, so exactly one slash joins the parts.
  ctx.claimURL = region.PanelURL + "/vla/server/" + result->ServerIDExt;
  say(ctx, "reg_ingestkeys_saved", {platform.settingsPath});
  return result->IngestkeyMain;
}

// Captures the shared pointer by value, so the platform lives as long as any copy of the returned
// Enroller.
Enroller makeEnroller(std::shared_ptr<EnrollPlatform> platform) {
  return [platform](RunContext& ctx) { return enrollHost(ctx, *platform); };
}

}  // namespace vela
