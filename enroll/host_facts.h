// What a host tells the central API about itself when it registers: the basic facts (host
// name, local address, operating system, psql client version), a stable fingerprint, and the
// hardware and surroundings profile (processor, memory, disks, cloud provider, container,
// monitoring agents, network identity, uptime, time zone, locale).
//
// Facts come from short shell commands (through the injected runner), from files under the
// injected file-system root ("/etc/machine-id", "/.dockerenv", "/sys/...") and from the cloud
// instance-metadata services over plain HTTP, whose addresses are build settings. Every fact is
// optional: a command that fails or prints nothing, an unreadable file, a metadata service that
// does not answer within its time limit (2 seconds for detection, 1 second for details) only
// leaves its entry out. Nothing here fails.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/process.h"

namespace vela {

// Everything outside the process that the host facts touch.
struct HostEnv {
  ProcessRunner& runner;
  FileSystem fs{"/"};
  std::string metadataAddr = "169.254.169.254";          // host[:port] of the link-local service
  std::string gcpMetadataHost = "metadata.google.internal";
  std::function<std::string()> hostname{};  // the name the operating system reports; "" unknown
  std::string lang{};                     // the LANG variable
  std::string searchPath{};               // the PATH variable, for "program on the search path"
  // Lines of the disk-space and listening-ports collectors; empty functions add nothing.
  std::function<Result<std::vector<std::string>>()> diskSpace{};
  std::function<Result<std::vector<std::string>>()> listeningPorts{};
};

// The host environment of this process: real host name, LANG and PATH, root "/".
HostEnv systemHostEnv(ProcessRunner& runner, const std::string& metadataAddr,
                      const std::string& gcpMetadataHost);

struct SystemInfo {
  std::string hostname;
  std::string localIP;    // "127.0.0.1" when `hostname -I` names none
  std::string os;         // os-release PRETTY_NAME, else lsb_release -ds, else uname -sr
  std::string pgVersion;  // psql client version, empty when psql is missing
};

SystemInfo getSystemInfo(const HostEnv& env);

// The registration's `system_profile`: a JSON object, always holding at least `init_system`.
nlohmann::json collectSystemProfile(const HostEnv& env);

// "aws", "gcp", "azure", "digitalocean", "ovh", or "" when no metadata service answers as one.
std::string detectCloudProvider(const HostEnv& env);

// `instance_type` and `cloud_region` of a detected provider, each only when its service gave it.
std::map<std::string, std::string> cloudDetails(const HostEnv& env, const std::string& provider);

// XXH64 of "<machine-id>:<host name>" as 16 lower-case hex digits; without a machine
// identifier a random one stands in, so the result then differs at every call.
std::string getHostFingerprint(const HostEnv& env);

// GET of a URL with the given headers and overall time limit; the body is returned whatever
// the status. An error means no answer (or an unreadable body).
Result<HttpResponse> metadataGet(const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::chrono::milliseconds timeout);

}  // namespace vela
