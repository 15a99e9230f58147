// Registration: the one way a host obtains its ingest keys.
//
// The enrollment procedure probes the authentication service behind each of the region's
// ingest endpoints ("/vla/v3x/auth/health"), tells the operator which endpoints a firewall
// blocks, and, when at least one endpoint reports a working authentication service, posts a
// description of the host (facts, fingerprint, profile, and the server identifier the identity
// file may still hold) to "<API base>/vla/v3x/auth/register"; a host whose settings file still
// holds a main key (a re-registration) sends it, in its transmission form, as the request's
// bearer credential. The answer's server identifier and
// keys are checked before anything is written; then the settings file and the identity file are
// replaced whole, and the run context receives the keys, the identifier and the claim address.
//
// Failures are returned as errors after the diagnosis has been printed: no authentication
// service ("no auth-render reachable through any API"), a failed or refused registration
// ("registration error: ..."), or a settings file that cannot be written ("error saving
// config: ..."). In every case the files on disk are as they were before. An identity file that
// cannot be written after the settings file was is reported as a warning, not a failure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "common/run_context.h"
#include "enroll/api_base.h"
#include "enroll/enrollment.h"
#include "enroll/host_facts.h"
#include "enroll/regions.h"

namespace vela {

// What the enrollment reaches outside the process.
struct EnrollPlatform {
  HostEnv host;
  const RegionCatalogue& catalogue;
  std::string settingsPath;
  std::string supportURL{};  // line 5 of the settings file's header
  std::string caBundle{};    // HTTPS trust of every request; empty: the system store
  // The reachable API base of a region; shared by registration and association in one run.
  std::function<std::string(const RegionConfig&)> apiBase{};
  // The random start-up pause before each endpoint probe (applyJitter), and the pauses between
  // probe attempts.
  std::function<void(int low, int high)> jitter{};
  std::function<void(std::chrono::seconds)> sleep{};
};

// A platform over the real host: the build's metadata addresses, CA bundle and support address,
// a fresh remembered API base, applyJitter (verbose as given) and real sleeps. `diskSpace` and
// `listeningPorts` of the host environment are left for the caller to fill.
EnrollPlatform systemEnrollPlatform(ProcessRunner& runner, const BuildSettings& settings,
                                    const RegionCatalogue& catalogue, std::string settingsPath,
                                    bool verbose);

// The registration answer. Missing members are empty.
struct RegisterResult {
  std::string IngestkeyMain;
  std::string IngestkeyBack;
  std::string ShortCode;
  std::string ClaimURL;  // read, not used: the agent builds the claim address itself
  std::string ServerIDExt;
  std::string Status;
};

// Decodes the answer body; a body that is not a JSON object, or a member of the wrong type,
// is an error.
Result<RegisterResult> decodeRegisterResult(const std::string& body);

// Refuses an answer whose identifier or keys could not be stored or shown as they are: an empty
// server identifier or main key, or a value holding a quote, a backslash or a control character.
Status checkRegisterResult(const RegisterResult& result);

// Posts the registration request for this host and returns the checked answer.
Result<RegisterResult> registerAgent(RunContext& ctx, EnrollPlatform& platform,
                                     const std::string& hostname, const std::string& localIP);

// The enrollment procedure: returns the main ingest key.
Result<std::string> enrollHost(RunContext& ctx, EnrollPlatform& platform);

// The procedure as the settings check and the delivery call it.
Enroller makeEnroller(std::shared_ptr<EnrollPlatform> platform);

}  // namespace vela
