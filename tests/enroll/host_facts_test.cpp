// Host facts and the hardware profile from a scripted runner and a scratch file-system root;
// cloud detection against loopback servers that answer as each provider's metadata service.
#include "enroll/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "enroll/enroll_test_util.h"
#include "enroll/path_server.h"
#include "ha/loopback.h"
#include "support/collect_env.h"

namespace vela {
namespace {

using testing::PathServer;
using testing::ScratchDir;
using testing::ScriptedRunner;

// Creates `relative` (and its directories) under the scratch root.
void touch(const ScratchDir& root, const std::string& relative, const std::string& content = "") {
  // Plain string concatenation, so `relative` must begin with a slash. Joining with the path
  // operator would let an absolute right-hand side replace the scratch root.
  std::filesystem::path path = root.path() + relative;
  // An output stream does not create missing directories.
  std::filesystem::create_directories(path.parent_path());
  enroll_test::writeFile(path.string(), content);
}

// A host environment whose metadata services are loopback ports with nothing listening.
HostEnv quietHost(ScriptedRunner& runner, const ScratchDir& root) {
  HostEnv env{.runner = runner};
  env.fs = FileSystem(root.path());
  std::string closed = testing::closedPortURL().substr(std::string("http://").size());
  env.metadataAddr = closed;
  env.gcpMetadataHost = closed;
  // A fixed name keeps the system facts and the fingerprint independent of the test machine.
  env.hostname = [] { return std::string("db-01"); };
  return env;
}

TEST(HostFacts, SystemInfoFallbacks) {
  // These strings repeat the commands character by character, as the scripted runner is keyed by
  // the command text.
  const std::string ip = "hostname -I | awk '{print $1}'";
  const std::string osRelease = "cat /etc/os-release | grep PRETTY_NAME | cut -d'=' -f2 | tr -d '\"'";
  const std::string psql = "psql --version | head -1 | awk '{print $3}'";
  const struct {
    const char* name;
    std::vector<std::tuple<std::string, std::string, int>> served;  // argv joined, output, status
    // Fields in order: host name, local address, system name, PostgreSQL version.
    SystemInfo want;
  } cases[] = {
      {"everything answers",
       {{"sh -c " + ip, "10.1.2.3\n", 0},
        {"sh -c " + osRelease, "Debian GNU/Linux 12 (bookworm)\n", 0},
        {"sh -c " + psql, "15.8\n", 0}},
       {"db-01", "10.1.2.3", "Debian GNU/Linux 12 (bookworm)", "15.8"}},
      {"no address, no os-release: lsb_release",
       {{"sh -c " + ip, "\n", 0}, {"sh -c " + osRelease, "", 1}, {"lsb_release -d -s", "Ubuntu 22.04\n", 0}},
       {"db-01", "127.0.0.1", "Ubuntu 22.04", ""}},
      {"lsb_release prints nothing: uname",
       {{"lsb_release -d -s", "  \n", 0}, {"uname -sr", "Linux 6.1.0\n", 0}},
       {"db-01", "127.0.0.1", "Linux 6.1.0", ""}},
      {"nothing at all", {}, {"db-01", "127.0.0.1", "", ""}},
  };
  for (const auto& c : cases) {
    // A new root and runner for each case, so no scripted answer carries over to the next one.
    ScratchDir root;
    ScriptedRunner runner;
    for (const auto& [command, output, status] : c.served) runner.serve(command, output, status);
    SystemInfo got = getSystemInfo(quietHost(runner, root));
    EXPECT_EQ(got.hostname, c.want.hostname) << c.name;
    EXPECT_EQ(got.localIP, c.want.localIP) << c.name;
    EXPECT_EQ(got.os, c.want.os) << c.name;
    EXPECT_EQ(got.pgVersion, c.want.pgVersion) << c.name;
  }
}

// Every source is scripted here, and the whole profile is compared, so an extra entry fails the
// test as much as a missing one.
TEST(HostFacts, ProfileOfAFullyDescribedHost) {
  ScratchDir root;
  // The .keep file only serves to bring its directory into being; without that directory
  // init_system would be "other".
  touch(root, "/run/systemd/system/.keep");
  touch(root, "/etc/machine-id", "4c4c4544004d3510804bb4c04f573032\n");
  // The spaces and the newline around the value must be trimmed: the profile expects the bare
  // identifier.
  touch(root, "/sys/class/dmi/id/product_uuid", " 4C4C4544-004D-3510 \n");
  touch(root, "/opt/datadog-agent/.keep");
  // Found through env.searchPath, which lists /usr/sbin below. The file is created with mode 0600,
  // so the lookup must not depend on an execute bit.
  touch(root, "/usr/sbin/zabbix_agent2");
  touch(root, "/sys/kernel/security/apparmor/.keep");

  ScriptedRunner runner;
  // Empty or failing answers leave no entry: getenforce with status 127 and the empty disk serial
  // have no counterpart in the expected profile. A count of 0 for kubepods rules out Kubernetes,
  // and the count of 2 for container=lxc then gives "lxc".
  runner.serve("lscpu 2>/dev/null | grep 'Model name' | head -1 | sed 's/.*: *//'", "AMD EPYC 7B13\n")
      .serve("nproc 2>/dev/null", "2\n")
      .serve("awk '/MemTotal/ {printf \"%.1f\", $2/1024/1024}' /proc/meminfo 2>/dev/null", "23.5")
      .serve("lsblk -ndo NAME,ROTA,SIZE,TYPE 2>/dev/null | grep disk | head -1", "sda 1 100G disk\n")
      .serve("ls /dev/nvme* 2>/dev/null | head -1", "", 0)
      .serve("df -T / 2>/dev/null | tail -1 | awk '{print $2}'", "ext4\n")
      .serve("awk '/SwapTotal/ {printf \"%.1f\", $2/1024/1024}' /proc/meminfo 2>/dev/null", "0.0")
      .serve("uname -r 2>/dev/null", "6.1.0-18-cloud-amd64\n")
      .serve("uname -m 2>/dev/null", "x86_64\n")
      .serve("getenforce 2>/dev/null", "", 127)
      .serve("cat /proc/1/cgroup 2>/dev/null | grep -c 'kubepods'", "0\n", 1)
      .serve("cat /proc/1/environ 2>/dev/null | tr '\\0' '\\n' | grep -c 'container=lxc'", "2\n")
      .serve("pgrep -x prometheus 2>/dev/null || pgrep -x node_exporter 2>/dev/null", "812\n")
      .serve("ip link show | grep -A1 'state UP' | grep ether | head -1 | awk '{print $2}'",
             "52:54:00:12:34:56\n")
      .serve("ip -4 addr show scope global | grep inet | awk '{print $2}' | cut -d/ -f1",
             "10.0.0.5\n")
      .serve("lsblk --nodeps -o NAME,SERIAL 2>/dev/null | grep -v NAME | grep -v loop | grep -v "
             "nbd | awk '$2!=\"\" {print $2; exit}'",
             "", 0)
      .serve("systemd-detect-virt 2>/dev/null", "kvm\n")
      .serve("awk '{printf \"%.1f\", $1/86400}' /proc/uptime 2>/dev/null", "12.3")
      .serve("timedatectl show --property=Timezone --value 2>/dev/null", "Etc/UTC\n");
  HostEnv env = quietHost(runner, root);
  env.lang = "pt_BR.UTF-8";
  env.searchPath = "/usr/local/bin:/usr/sbin";
  // One row is enough for a "disks" entry, which stays a list even with a single element.
  env.diskSpace = [] { return Result<std::vector<std::string>>({"/dev/sda1|ext4|100G"}); };
  // A successful but empty list adds no entry to the profile.
  env.listeningPorts = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };

  // Figures are kept as text, so "2" and "0.0" are strings and a swap of zero is still reported.
  // The monitoring agents form an ordered list, so their sequence matters.
  nlohmann::json want = {
      {"cpu_model", "AMD EPYC 7B13"},
      {"cpu_cores", "2"},
      {"ram_gb", "23.5"},
      {"disk_type", "hdd"},
      {"disk_size", "100G"},
      {"filesystem", "ext4"},
      {"swap_gb", "0.0"},
      {"kernel", "6.1.0-18-cloud-amd64"},
      {"arch", "x86_64"},
      {"init_system", "systemd"},
      {"apparmor", "active"},
      {"container", "lxc"},
      {"monitoring_agents", {"prometheus", "datadog", "zabbix"}},
      {"machine_id", "4c4c4544004d3510804bb4c04f573032"},
      {"mac_address", "52:54:00:12:34:56"},
      {"ip_address", "10.0.0.5"},
      {"bios_uuid", "4C4C4544-004D-3510"},
      {"virtualization", "kvm"},
      {"uptime_days", "12.3"},
      {"timezone", "Etc/UTC"},
      {"locale", "pt_BR.UTF-8"},
      {"disks", {"/dev/sda1|ext4|100G"}},
  };
  EXPECT_EQ(collectSystemProfile(env), want);
}

// With nothing scripted and an empty root, unknown facts are left out instead of being filled with
// blanks. Only init_system remains, because "other" is its answer when systemd is not found.
TEST(HostFacts, ProfileOfAHostThatTellsNothing) {
  ScratchDir root;
  ScriptedRunner runner;
  HostEnv env = quietHost(runner, root);
  // A failing disk listing must drop its entry without spoiling the rest of the profile.
  env.diskSpace = [] { return Result<std::vector<std::string>>(fail("exit status 1")); };
  EXPECT_EQ(collectSystemProfile(env), (nlohmann::json{{"init_system", "other"}}));
}

TEST(HostFacts, DiskContainerAndAddressRules) {
  // The line holds name, rotation flag, size and type: "sda 1 1.8T disk" gives hdd and 1.8T, while
  // "vda 0 40G disk" gives ssd and 40G.
  const std::string lsblk = "lsblk -ndo NAME,ROTA,SIZE,TYPE 2>/dev/null | grep disk | head -1";
  // Any output here makes the type nvme whatever the rotation flag says, while the size still
  // comes from lsblk. With a short line such as "nvme0n1 0" the size is left out.
  const std::string nvme = "ls /dev/nvme* 2>/dev/null | head -1";
  const std::string cgroup = "cat /proc/1/cgroup 2>/dev/null | grep -c 'kubepods'";
  // The first address becomes ip_address; the full ip_addresses list appears only when there are
  // at least two.
  const std::string addresses =
      "ip -4 addr show scope global | grep inet | awk '{print $2}' | cut -d/ -f1";
  const struct {
    const char* name;
    std::map<std::string, std::string> served;
    bool dockerenv;
    nlohmann::json want;  // entries expected besides init_system
  } cases[] = {
      {"rotational disk, no nvme", {{lsblk, "sda 1 1.8T disk\n"}}, false,
       {{"disk_type", "hdd"}, {"disk_size", "1.8T"}}},
      {"solid-state disk", {{lsblk, "vda 0 40G disk\n"}}, false,
       {{"disk_type", "ssd"}, {"disk_size", "40G"}}},
      {"any nvme device", {{lsblk, "sda 1 1.8T disk\n"}, {nvme, "/dev/nvme0\n"}}, false,
       {{"disk_type", "nvme"}, {"disk_size", "1.8T"}}},
      {"too few lsblk fields, nvme present", {{lsblk, "nvme0n1 0\n"}, {nvme, "/dev/nvme0\n"}},
       false, {{"disk_type", "nvme"}}},
      {"kubernetes", {{cgroup, "3\n"}}, false, {{"container", "kubernetes"}}},
      {"docker wins over kubernetes", {{cgroup, "3\n"}}, true, {{"container", "docker"}}},
      {"one address", {{addresses, "10.0.0.5\n"}}, false, {{"ip_address", "10.0.0.5"}}},
      {"two addresses", {{addresses, "10.0.0.5\n192.168.1.9\n"}}, false,
       {{"ip_address", "10.0.0.5"}, {"ip_addresses", {"10.0.0.5", "192.168.1.9"}}}},
  };
  for (const auto& c : cases) {
    ScratchDir root;
    // The mere presence of this file marks a Docker container; its content is empty.
    if (c.dockerenv) touch(root, "/.dockerenv");
    ScriptedRunner runner;
    for (const auto& [command, output] : c.served) runner.serve(command, output);
    nlohmann::json want = c.want;
    // Added to every case because the scratch root has no systemd directory.
    want["init_system"] = "other";
    EXPECT_EQ(collectSystemProfile(quietHost(runner, root)), want) << c.name;
    if (c.dockerenv) {
      // Docker must be settled before the cgroup command is even run, so the order of the checks
      // is tested and not just their outcome.
      EXPECT_EQ(std::count(runner.calls.begin(), runner.calls.end(), cgroup), 0) << c.name;
    }
  }
}

TEST(HostFacts, Fingerprint) {
  ScratchDir root;
  ScriptedRunner runner;
  HostEnv env = quietHost(runner, root);
  // Without a machine identifier a random one stands in at every call.
  std::string first = getHostFingerprint(env), second = getHostFingerprint(env);
  // Sixteen hexadecimal digits hold a 64-bit hash with its leading zeros kept.
  EXPECT_EQ(first.size(), 16u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
  EXPECT_NE(first, second);

  // XXH64 (seed 0) of "4c4c4544004d3510804bb4c04f573032:db-01", from an independent
  // implementation of the algorithm.
  touch(root, "/etc/machine-id", "4c4c4544004d3510804bb4c04f573032\n");
  // The file ends in a newline that is not part of the hashed text, so the identifier must be
  // trimmed before the host name is joined to it with a colon.
  EXPECT_EQ(getHostFingerprint(env), "5eb7da325c40937f");
  // With a machine identifier present, repeated calls must agree, unlike the random case above.
  EXPECT_EQ(getHostFingerprint(env), "5eb7da325c40937f");
}

// The link-local service and Google's host as two loopback servers; each case sets the
// answers of one kind of host.
TEST(HostFacts, CloudDetection) {
  using Setup = std::function<void(PathServer& link, PathServer& google)>;
  // Builds a handler that answers only requests carrying Google's metadata header, so a probe that
  // omits it gets 403 and the case fails. The body is captured by value because the handler
  // outlives this call.
  auto googleAnswer = [](std::string body) {
    return [body](const testing::SeenRequest& r) {
      if (r.header("Metadata-Flavor") != "Google") return testing::PathAnswer{403, "forbidden"};
      return testing::PathAnswer{200, body};
    };
  };
  const struct {
    const char* name;
    Setup setup;
    // Empty when no provider may be recognised.
    std::string provider;
    std::map<std::string, std::string> details;
  } cases[] = {
      {"aws",
       [](PathServer& link, PathServer&) {
         link.on("/latest/meta-data/ami-id", 200, "ami-0abcdef\n");
         // The account number in this document is what separates AWS from other hosts that also
         // serve an ami- identifier.
         link.on("/latest/dynamic/instance-identity/document",
                 200, R"({"accountId":"123456789012","region":"sa-east-1"})");
         link.on("/latest/meta-data/instance-type", 200, "t3.medium\n");
         link.on("/latest/meta-data/placement/region", 200, "sa-east-1");
       },
       "aws", {{"instance_type", "t3.medium"}, {"cloud_region", "sa-east-1"}}},
      {"aws with an XML error for the region",
       [](PathServer& link, PathServer&) {
         link.on("/latest/meta-data/ami-id", 200, "ami-0abcdef");
         link.on("/latest/dynamic/instance-identity/document", 200, R"({"accountId":"1"})");
         link.on("/latest/meta-data/instance-type", 200, "t3.small");
         // The error page must not end up as a region name; the instance type, read from its own
         // path, is still reported.
         link.on("/latest/meta-data/placement/region", 404,
                 "<?xml version=\"1.0\"?><Error>NotFound</Error>");
       },
       "aws", {{"instance_type", "t3.small"}}},
      {"ovh: ami- without an AWS identity document",
       [](PathServer& link, PathServer&) {
         link.on("/latest/meta-data/ami-id", 200, "ami-00000042");
         // A valid document without an account number turns the result into ovh, for which no
         // details are expected.
         link.on("/latest/dynamic/instance-identity/document", 200, "{}");
       },
       "ovh", {}},
      {"gcp",
       [&](PathServer&, PathServer& google) {
         google.on("/computeMetadata/v1/", googleAnswer("instance/\nproject/\n"));
         // Only the part after the last slash is kept, here e2-standard-2.
         google.on("/computeMetadata/v1/instance/machine-type",
                   googleAnswer("projects/123/machineTypes/e2-standard-2"));
         // The zone is reported whole as cloud_region, with its "-b" suffix and without the
         // trailing newline.
         google.on("/computeMetadata/v1/instance/zone",
                   googleAnswer("projects/123/zones/southamerica-east1-b\n"));
       },
       "gcp", {{"instance_type", "e2-standard-2"}, {"cloud_region", "southamerica-east1-b"}}},
      {"azure",
       [](PathServer& link, PathServer&) {
         link.on("/metadata/instance", [](const testing::SeenRequest& r) {
           // The service insists on this header, so a probe without it would see 400 and miss the
           // provider.
           if (r.header("Metadata") != "true") return testing::PathAnswer{400, "{}"};
           return testing::PathAnswer{200, R"({"compute":{"vmId":"0b5f"}})"};
         });
         // The empty zone adds nothing: only the size and the location are expected in the
         // details.
         link.on("/metadata/instance/compute",
                 200, R"({"vmSize":"Standard_D2s_v3","location":"brazilsouth","zone":""})");
       },
       "azure", {{"instance_type", "Standard_D2s_v3"}, {"cloud_region", "brazilsouth"}}},
      {"azure with a compute body that is no JSON",
       [](PathServer& link, PathServer&) {
         link.on("/metadata/instance", 200, R"({"compute":{"vmId":"0b5f"}})");
         // Detection and details use separate paths, so an unreadable compute body costs the
         // details but not the provider.
         link.on("/metadata/instance/compute", 200, "<html>busy</html>");
       },
       "azure", {}},
      {"digitalocean",
       [](PathServer& link, PathServer&) {
         link.on("/metadata/v1/id", 200, "291736452\n");
         link.on("/metadata/v1/region", 200, "nyc3\n");
         // None of the answers contains the word droplet: it is a fixed instance type for this
         // provider.
         link.on("/metadata/v1/interfaces/public/0/type", 200, "public\n");
       },
       "digitalocean", {{"instance_type", "droplet"}, {"cloud_region", "nyc3"}}},
      {"a 404 page on every path is no provider",
       [](PathServer& link, PathServer& google) {
         link.onEveryPath(404, "404 page not found\n");
         google.onEveryPath(404, "404 page not found\n");
       },
       "", {}},
      {"an HTML page on every path is no provider",
       [](PathServer& link, PathServer& google) {
         // Every path answers with 200 here, so the status alone proves nothing and detection has
         // to look at the body.
         link.onEveryPath(200, "<html><body>router login</body></html>");
         google.onEveryPath(200, "<html><body>404</body></html>");
       },
       "", {}},
  };
  for (const auto& c : cases) {
    PathServer link, google;
    c.setup(link, google);
    ScratchDir root;
    ScriptedRunner runner;
    HostEnv env = quietHost(runner, root);
    // Replaces the closed ports set by quietHost, so every metadata request of this case goes to
    // the two servers prepared above.
    env.metadataAddr = link.address();
    env.gcpMetadataHost = google.address();

    std::string provider = detectCloudProvider(env);
    EXPECT_EQ(provider, c.provider) << c.name;
    // An unrecognised provider passes an empty name here and must yield an empty map.
    EXPECT_EQ(cloudDetails(env, provider), c.details) << c.name;

    // The profile runs the detection again by itself, so this checks that it reaches the same
    // answer as the direct call.
    nlohmann::json profile = collectSystemProfile(env);
    if (c.provider.empty()) {
      // Without a provider the entry has to be absent, not present with an empty string.
      EXPECT_FALSE(profile.contains("cloud_provider")) << c.name;
    } else {
      // The default "" turns a missing entry into a failed comparison instead of an exception.
      EXPECT_EQ(profile.value("cloud_provider", ""), c.provider) << c.name;
    }
  }
}

}  // namespace
}  // namespace vela
