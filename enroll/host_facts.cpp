/*
 * Gathers host facts by running commands, reading files and asking metadata services, with
 * everything external reached through the HostEnv it is given. Small helpers turn each source into
 * trimmed text or nothing, and collectSystemProfile writes only what was found into one JSON
 * object. Within it, the provider name from detectCloudProvider decides which requests
 * cloudDetails makes. getSystemInfo and getHostFingerprint use the same helpers but can be called
 * on their own, in any order, as no state is kept between calls.
 */
#include "enroll/host_facts.h"

#include <limits.h>
#include <sys/random.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <optional>

#include "base/names.h"
#include "base/text.h"
#include "common/system.h"

namespace vela {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The limit holds for one request, not for the whole detection. When no service answers,
// detectCloudProvider makes five requests one after another, so it can take about 5 x 2 = 10
// seconds.
constexpr std::chrono::milliseconds kDetectLimit{2000};
constexpr std::chrono::milliseconds kDetailLimit{1000};

// A fact from a shell command: set only when the command succeeds and prints something.
std::optional<std::string> commandFact(ProcessRunner& runner, std::string_view commandLine) {
  auto output = runCommand(runner, commandLine);
  if (!output) return std::nullopt;
  std::string value(trimSpace(*output));
  if (value.empty()) return std::nullopt;
  return value;
}

// Takes an argument list instead of a command line, so a caller that needs a pipe passes "sh",
// "-c" itself.
std::optional<std::string> shFact(ProcessRunner& runner, const std::vector<std::string>& argv) {
  auto output = runChecked(runner, argv);
  if (!output) return std::nullopt;
  std::string value(trimSpace(*output));
  // A pipeline reports the status of its last command: with psql missing, "psql --version | head
  // -1 | awk ..." still succeeds but prints nothing. This test is what turns that into a missing
  // fact.
  if (value.empty()) return std::nullopt;
  return value;
}

// Trimming drops the line end that such files carry, and a file holding only white space counts as
// absent, like an unreadable one.
std::optional<std::string> fileFact(const FileSystem& fs, std::string_view path) {
  auto content = fs.readFile(path);
  if (!content) return std::nullopt;
  std::string value(trimSpace(*content));
  if (value.empty()) return std::nullopt;
  return value;
}

// A missing fact leaves its key out altogether; no null is written.
void setFact(nlohmann::json& profile, const char* key, const std::optional<std::string>& value) {
  if (value) profile[key] = *value;
}

// The host may carry a port, and the path must bring its own leading slash.
std::string metadataURL(const std::string& host, std::string_view path) {
  return "http://" + host + std::string(path);
}

// The body of a metadata answer, whatever its status; nothing when no answer came.
std::optional<std::string> metadataBody(const std::string& url, const Headers& headers,
                                        std::chrono::milliseconds limit) {
  // An error page is a body too, so callers have to judge the text. Where the status matters, as
  // for a droplet, metadataGet is called directly.
  auto answer = metadataGet(url, headers, limit);
  if (!answer) return std::nullopt;
  return std::move(answer->body);
}

// "projects/1/zones/us-central1-a" gives "us-central1-a". Text without a slash comes back whole,
// and text ending in one gives an empty string, which the callers leave out.
std::string lastPathPart(std::string_view text) {
  size_t slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// Tests only that the name exists in a directory, not that it can be executed. Empty entries,
// which a shell reads as the current directory, are skipped.
bool onSearchPath(const HostEnv& env, const std::string& program) {
  for (const auto& dir : split(env.searchPath, ':')) {
    if (dir.empty()) continue;
    if (env.fs.exists(dir + "/" + program)) return true;
  }
  return false;
}

void diskFacts(const HostEnv& env, nlohmann::json& profile) {
  auto output = runCommand(env.runner, "lsblk -ndo NAME,ROTA,SIZE,TYPE 2>/dev/null | grep disk | head -1");
  if (!output || trimSpace(*output).empty()) return;
  auto columns = fields(trimSpace(*output));
  // A line "sda 0 476.9G disk" splits into four columns: rotation flag "0" makes it "ssd", and the
  // size is stored as lsblk prints it. Only the first disk is described.
  if (columns.size() > 2) {
    profile["disk_type"] = columns[1] == "0" ? "ssd" : "hdd";
    profile["disk_size"] = columns[2];
  }
  // Must come after the test above, since an NVMe drive does not rotate and would stay "ssd". It
  // looks at the whole host, so any NVMe device sets the type even when the first disk is another
  // one.
  if (commandFact(env.runner, "ls /dev/nvme* 2>/dev/null | head -1")) profile["disk_type"] = "nvme";
}

// A counting grep found something: it exits 1 on a count of zero, which counts as failure.
bool counted(ProcessRunner& runner, std::string_view commandLine) {
  auto output = runCommand(runner, commandLine);
  return output && trimSpace(*output) != "0";
}

// The first match wins, so a Kubernetes container that also has "/.dockerenv" is reported as
// "docker".
std::optional<std::string> detectContainer(const HostEnv& env) {
  if (env.fs.exists("/.dockerenv")) return "docker";
  if (counted(env.runner, "cat /proc/1/cgroup 2>/dev/null | grep -c 'kubepods'")) {
    return "kubernetes";
  }
  // Entries in /proc/1/environ end with NUL bytes; tr turns them into lines that grep can count.
  if (counted(env.runner,
              "cat /proc/1/environ 2>/dev/null | tr '\\0' '\\n' | grep -c 'container=lxc'")) {
    return "lxc";
  }
  return std::nullopt;
}

// Each product is named at most once, in a fixed order, however many of its signs are found. The
// pgrep command runs only when neither Prometheus program is on the search path.
std::vector<std::string> detectMonitoringAgents(const HostEnv& env) {
  std::vector<std::string> agents;
  if (onSearchPath(env, "prometheus") || onSearchPath(env, "node_exporter") ||
      commandFact(env.runner,
                  "pgrep -x prometheus 2>/dev/null || pgrep -x node_exporter 2>/dev/null")) {
    agents.push_back("prometheus");
  }
  if (env.fs.exists("/opt/datadog-agent") || onSearchPath(env, "datadog-agent")) {
    agents.push_back("datadog");
  }
  if (env.fs.exists("/etc/zabbix/zabbix_agentd.conf") || onSearchPath(env, "zabbix_agentd") ||
      onSearchPath(env, "zabbix_agent2")) {
    agents.push_back("zabbix");
  }
  return agents;
}

// An unset collector, a failed one and an empty list all have the same result: no key.
void listFact(nlohmann::json& profile, const char* key,
              const std::function<Result<std::vector<std::string>>()>& source) {
  if (!source) return;
  auto lines = source();
  if (lines && !lines->empty()) profile[key] = *lines;
}

}  // namespace

// The result holds a reference to the runner, which must outlive it. The collectors for disks and
// ports stay unset here, so a caller that wants those entries has to fill them in.
HostEnv systemHostEnv(ProcessRunner& runner, const std::string& metadataAddr,
                      const std::string& gcpMetadataHost) {
  HostEnv env{.runner = runner};
  env.metadataAddr = metadataAddr;
  env.gcpMetadataHost = gcpMetadataHost;
  env.hostname = systemHostName;
  // getenv returns null for an unset variable, and a string must not be assigned from null; the
  // field then stays empty.
  if (const char* lang = std::getenv("LANG")) env.lang = lang;
  if (const char* path = std::getenv("PATH")) env.searchPath = path;
  return env;
}

Result<HttpResponse> metadataGet(const std::string& url, const Headers& headers,
                                 std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.timeout = timeout;
  auto answer = httpGet(request);
  if (!answer) return answer;
  // A body that could not be read becomes an error here, so callers that get an answer need not
  // check bodyError again.
  if (answer->bodyError) return fail(*answer->bodyError);
  return answer;
}

SystemInfo getSystemInfo(const HostEnv& env) {
  SystemInfo info;
  if (env.hostname) info.hostname = env.hostname();
  // The command lists all addresses on one line, and awk keeps the first.
  info.localIP = shFact(env.runner, {"sh", "-c", "hostname -I | awk '{print $1}'"})
                     .value_or("127.0.0.1");
  auto os = shFact(env.runner, {"sh", "-c",
                                "cat /etc/os-release | grep PRETTY_NAME | cut -d'=' -f2 | tr -d '\"'"});
  // Each fallback runs only when the sources before it gave no text.
  if (!os) os = shFact(env.runner, {"lsb_release", "-d", "-s"});
  if (!os) os = shFact(env.runner, {"uname", "-sr"});
  info.os = os.value_or("");
  // The third word of "psql (PostgreSQL) X.Y" is the version.
  info.pgVersion =
      shFact(env.runner, {"sh", "-c", "psql --version | head -1 | awk '{print $3}'"}).value_or("");
  return info;
}

// The order of the tests matters, because several providers answer on the same link-local address
// and some imitate the paths of others. Each test looks for text typical of one provider, and the
// first match ends the search.
std::string detectCloudProvider(const HostEnv& env) {
  const std::string& link = env.metadataAddr;
  auto amiID = [&] {
    auto body = metadataBody(metadataURL(link, "/latest/meta-data/ami-id"), {}, kDetectLimit);
    return body && startsWith(trimSpace(*body), "ami-");
  };

  if (amiID()) {
    // An AMI identifier alone does not prove AWS, as compatible services offer one too; the
    // account in the identity document settles it. Without it the search goes on and may end at
    // "ovh".
    auto document = metadataBody(metadataURL(link, "/latest/dynamic/instance-identity/document"),
                                 {}, kDetectLimit);
    if (document && document->find("accountId") != std::string::npos) return "aws";
  }
  // This service has its own host name and wants the Metadata-Flavor header. Any non-empty body
  // without "404" in it counts as a yes.
  if (auto body = metadataBody(metadataURL(env.gcpMetadataHost, "/computeMetadata/v1/"),
                               {{"Metadata-Flavor", "Google"}}, kDetectLimit);
      body && !trimSpace(*body).empty() && body->find("404") == std::string::npos) {
    return "gcp";
  }
  if (auto body = metadataBody(metadataURL(link, "/metadata/instance?api-version=2021-02-01"),
                               {{"Metadata", "true"}}, kDetectLimit);
      body && body->find("vmId") != std::string::npos) {
    return "azure";
  }
  // Only a real answer names a droplet: a service that answers every path with a plain-text
  // error page ("404 page not found") would otherwise pass the body tests below.
  if (auto answer = metadataGet(metadataURL(link, "/metadata/v1/id"), {}, kDetectLimit);
      answer && answer->status == 200) {
    std::string_view id = trimSpace(answer->body);
    if (!id.empty() && id != "404" && answer->body.find("html") == std::string::npos) {
      return "digitalocean";
    }
  }
  // An AWS-style service without an AWS identity document.
  if (amiID()) return "ovh";
  return "";
}

// Expects a name returned by detectCloudProvider. "ovh" and the empty string match no branch, so
// they give an empty map without any request.
std::map<std::string, std::string> cloudDetails(const HostEnv& env, const std::string& provider) {
  std::map<std::string, std::string> details;
  const std::string& link = env.metadataAddr;
  auto fetch = [&](const std::string& host, std::string_view path,
                   const Headers& headers = {}) -> std::optional<std::string> {
    auto body = metadataBody(metadataURL(host, path), headers, kDetailLimit);
    if (!body) return std::nullopt;
    return std::string(trimSpace(*body));
  };

  if (provider == "aws") {
    auto awsValue = [&](std::string_view path) -> std::optional<std::string> {
      auto body = metadataBody(metadataURL(link, path), {}, kDetailLimit);
      // The status is not looked at, so an XML error page is recognised by its opening and dropped
      // instead of being stored as a value.
      if (!body || trimSpace(*body).empty() || body->find("<?xml") != std::string::npos) {
        return std::nullopt;
      }
      return std::string(trimSpace(*body));
    };
    if (auto v = awsValue("/latest/meta-data/instance-type")) details["instance_type"] = *v;
    if (auto v = awsValue("/latest/meta-data/placement/region")) details["cloud_region"] = *v;
  } else if (provider == "gcp") {
    const Headers google{{"Metadata-Flavor", "Google"}};
    if (auto v = fetch(env.gcpMetadataHost, "/computeMetadata/v1/instance/machine-type", google)) {
      if (auto part = lastPathPart(*v); !part.empty()) details["instance_type"] = part;
    }
    if (auto v = fetch(env.gcpMetadataHost, "/computeMetadata/v1/instance/zone", google)) {
      if (auto part = lastPathPart(*v); !part.empty()) details["cloud_region"] = part;
    }
  } else if (provider == "azure") {
    // One request brings both values, unlike the other providers, which need one for each.
    auto v = fetch(link, "/metadata/instance/compute?api-version=2021-02-01", {{"Metadata", "true"}});
    if (v && !v->empty()) {
      // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
      // and so adds nothing.
      auto compute = nlohmann::json::parse(*v, nullptr, false);
      if (compute.is_object()) {
        // Copied unchanged: a text stays text, anything else keeps its JSON form.
        auto copy = [&](const char* member, const char* key) {
          auto it = compute.find(member);
          if (it == compute.end()) return;
          details[key] = it->is_string() ? it->get<std::string>() : it->dump();
        };
        copy("vmSize", "instance_type");
        copy("location", "cloud_region");
      }
    }
  } else if (provider == "digitalocean") {
    if (auto v = fetch(link, "/metadata/v1/region"); v && !v->empty()) details["cloud_region"] = *v;
    // The answer only has to be non-empty; its text is not used.
    if (auto v = fetch(link, "/metadata/v1/interfaces/public/0/type"); v && !v->empty()) {
      details["instance_type"] = "droplet";
    }
  }
  return details;
}

nlohmann::json collectSystemProfile(const HostEnv& env) {
  ProcessRunner& runner = env.runner;
  nlohmann::json profile = nlohmann::json::object();
  setFact(profile, "cpu_model",
          commandFact(runner, "lscpu 2>/dev/null | grep 'Model name' | head -1 | sed 's/.*: *//'"));
  setFact(profile, "cpu_cores", commandFact(runner, "nproc 2>/dev/null"));
  // /proc/meminfo counts in kB, so 16384000 / 1024 / 1024 = 15.625 is stored as the text "15.6",
  // not as a JSON number.
  setFact(profile, "ram_gb",
          commandFact(runner,
                      "awk '/MemTotal/ {printf \"%.1f\", $2/1024/1024}' /proc/meminfo 2>/dev/null"));
  diskFacts(env, profile);
  setFact(profile, "filesystem",
          commandFact(runner, "df -T / 2>/dev/null | tail -1 | awk '{print $2}'"));
  setFact(profile, "swap_gb",
          commandFact(runner,
                      "awk '/SwapTotal/ {printf \"%.1f\", $2/1024/1024}' /proc/meminfo 2>/dev/null"));
  setFact(profile, "kernel", commandFact(runner, "uname -r 2>/dev/null"));
  setFact(profile, "arch", commandFact(runner, "uname -m 2>/dev/null"));
  profile["init_system"] = env.fs.exists("/run/systemd/system") ? "systemd" : "other";
  // AppArmor is looked for only when getenforce gives nothing, so a profile holds at most one of
  // the two keys.
  if (auto mode = commandFact(runner, "getenforce 2>/dev/null")) {
    profile["selinux"] = *mode;
  } else if (env.fs.exists("/sys/kernel/security/apparmor")) {
    profile["apparmor"] = "active";
  }

  if (std::string provider = detectCloudProvider(env); !provider.empty()) {
    profile["cloud_provider"] = provider;
    // The details go in at the top level, beside the hardware facts, not in an object of their
    // own.
    for (const auto& [key, value] : cloudDetails(env, provider)) profile[key] = value;
  }
  setFact(profile, "container", detectContainer(env));
  if (auto agents = detectMonitoringAgents(env); !agents.empty()) {
    profile["monitoring_agents"] = agents;
  }
  setFact(profile, "machine_id", fileFact(env.fs, "/etc/machine-id"));
  setFact(profile, "mac_address",
          commandFact(runner,
                      "ip link show | grep -A1 'state UP' | grep ether | head -1 | awk '{print $2}'"));
  if (auto addresses = commandFact(
          runner, "ip -4 addr show scope global | grep inet | awk '{print $2}' | cut -d/ -f1")) {
    auto words = fields(*addresses);
    // commandFact never returns blank text, so there is at least one word for front(). A single
    // address is stored only as "ip_address"; the list is added from two on.
    profile["ip_address"] = words.front();
    if (words.size() >= 2) profile["ip_addresses"] = words;
  }
  setFact(profile, "bios_uuid", fileFact(env.fs, "/sys/class/dmi/id/product_uuid"));
  setFact(profile, "disk_serial",
          commandFact(runner,
                      "lsblk --nodeps -o NAME,SERIAL 2>/dev/null | grep -v NAME | grep -v loop | "
                      "grep -v nbd | awk '$2!=\"\" {print $2; exit}'"));
  // On bare metal the command prints "none" but exits with a failure status, so the key is left
  // out there.
  setFact(profile, "virtualization", commandFact(runner, "systemd-detect-virt 2>/dev/null"));
  // An uptime of 129600 seconds gives 129600 / 86400 = "1.5".
  setFact(profile, "uptime_days",
          commandFact(runner, "awk '{printf \"%.1f\", $1/86400}' /proc/uptime 2>/dev/null"));
  setFact(profile, "timezone",
          commandFact(runner, "timedatectl show --property=Timezone --value 2>/dev/null"));
  if (!env.lang.empty()) profile["locale"] = env.lang;
  listFact(profile, "disks", env.diskSpace);
  listFact(profile, "listening_ports", env.listeningPorts);
  return profile;
}

std::string getHostFingerprint(const HostEnv& env) {
  std::string machineID = fileFact(env.fs, "/etc/machine-id").value_or("");
  if (machineID.empty()) {
    unsigned char random[16] = {};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all 16 are filled. Any error other than EINTR fills the rest from
    // random_device, which also ends the loop.
    while (got < sizeof random) {
      ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (errno != EINTR) {
        std::random_device device;  // a kernel without getrandom(2)
        for (; got < sizeof random; ++got) random[got] = static_cast<unsigned char>(device());
      }
    }
    machineID = hexLower(random, sizeof random);
  }
  // The host name is part of the hashed text, so renaming a host changes its fingerprint even
  // though the machine identifier stays.
  std::string text = machineID + ":" + (env.hostname ? env.hostname() : std::string());
  // The seed 0 and the "id:name" form determine the value; changing either gives every host a new
  // fingerprint. The zero padding keeps the length at 16 digits.
  return sprintf("%016llx",
                 static_cast<unsigned long long>(XXH64(text.data(), text.size(), 0)));
}

}  // namespace vela
