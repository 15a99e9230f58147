// Whole runs of the built agent on this machine: the operating-system and HA collectors must
// all answer, none may fail or hang, as an unprivileged user with PostgreSQL unreachable and
// as root against the local cluster.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
#include "collect/schedule.h"
#include "ha/loopback.h"
#include "support/scratch.h"

namespace vela {
namespace {

// The operating-system and HA names of band 03m in the default schedule.
const std::vector<std::string> kBand03mCollectors = {
    "cpu_cores", "cpu_frequency", "cpu_usage", "cpu_temperature", "cpu_steal_time",
    "swap_activity", "memory_buffers", "swap_usage", "memory_pressure", "memory_usage",
    "page_cache_stats", "disk_await", "filesystem_status", "disk_inode", "disk_space",
    "disk_space_detail", "iostat", "network_bandwidth", "network_retransmits", "network_errors",
    "network_connections", "network_latency", "network_quality", "network_stats", "port_status",
    "tcp_states", "zombie_processes", "process_states", "context_switches", "interrupts_rate",
    "fd_usage", "load_average", "numa_stats", "process_count", "scheduler_stats", "system_load",
    "uptime", "kernel_version", "dirty_pages_config", "thp_status", "patroni_status",
    "ha_patroni_api_cluster", "ha_patroni_api_patroni", "pgbouncer_stats"};

struct AgentRun {
  std::string out;
  double wallSeconds = 0;
};

// Copies the agent into a scratch directory and runs it there, as `user` when not empty.
AgentRun runAgent(const testing::ScratchDir& dir, const std::string& user,
                  const std::vector<std::string>& envAndArgs) {
  std::string binary = dir.file("pg_vela");
  std::filesystem::copy_file(PG_VELA_BINARY, binary);
  // The agent writes its schedule file beside itself, so the user needs the directory.
  EXPECT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(::chmod(binary.c_str(), 0755), 0);

  std::vector<std::string> argv;
  if (!user.empty()) argv = {"runuser", "-u", user, "--"};
  argv.push_back("env");
  bool inArgs = false;
  for (const auto& item : envAndArgs) {
    if (!inArgs && item.find('=') == std::string::npos) {
      argv.push_back(binary);
      inArgs = true;
    }
    argv.push_back(item);
  }
  SystemProcessRunner runner;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto start = std::chrono::steady_clock::now();
  auto run = runner.run(argv, options);
  AgentRun result;
  result.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(run.has_value()) << run.error().message();
  if (!run) return result;
  EXPECT_TRUE(run->ok()) << run->failureText() << "\n" << run->out;
  result.out = run->out;
  return result;
}

// Every named collector has a console line marked OK.
void expectAnswered(const std::string& out, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    size_t at = out.find("] " + name + "...");
    ASSERT_NE(at, std::string::npos) << name << " was not collected\n" << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("✅ OK"), std::string::npos) << line;
  }
}

// The payload printed after the last separator of a local run.
std::string payloadOf(const std::string& out) {
  const std::string rule = "\n" + std::string(100, '=') + "\n";
  size_t at = out.rfind(rule);
  return at == std::string::npos ? std::string() : out.substr(at + rule.size());
}

std::string closedPort() {
  std::string url = testing::closedPortURL();
  return url.substr(url.rfind(':') + 1);
}

TEST(AgentRun, Band03mOperatingSystemOnlyAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the nobody user needs root";
  testing::ScratchDir dir;
  AgentRun run = runAgent(dir, "nobody",
                          {"PGHOST=127.0.0.1", "PGPORT=" + closedPort(), "-local-only", "-freq",
                           "03m"});
  EXPECT_NE(run.out.find("Mode: Collecting OS metrics only"), std::string::npos) << run.out;
  expectAnswered(run.out, kBand03mCollectors);

  std::string payload = payloadOf(run.out);
  for (const auto& name : kBand03mCollectors) {
    EXPECT_NE(payload.find("\n" + toUpper(name) + "|"), std::string::npos) << name;
  }
  size_t footer = payload.find("\n#F03M");
  ASSERT_NE(footer, std::string::npos) << run.out;
  auto counters = split(payload.substr(payload.find("SN|", footer) + 3), '|');
  ASSERT_GE(counters.size(), 3u);
  // A failure's payload line looks like the fixed "ERROR" answers, so the footer tells.
  EXPECT_EQ(counters[2], "000") << "failure counter of the footer\n" << payload;

  // Three collectors wait one second each (vmstat, iostat, the bandwidth sample); the rest
  // are quick. Far above that means something hung.
  RecordProperty("wall_seconds", std::to_string(run.wallSeconds));
  EXPECT_LT(run.wallSeconds, 30.0) << run.out;
}

// Band "all" in both modes; full mode needs the local cluster (scripts/start_test_cluster.sh).
TEST(AgentRun, BandAllInBothModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the nobody user needs root";
  struct Case {
    const char* mode;
    std::string user;
    std::vector<std::string> envAndArgs;
    bool pgAvailable;
  } cases[] = {
      {"Mode: Collecting OS metrics only", "nobody",
       {"PGHOST=127.0.0.1", "PGPORT=" + closedPort(), "-local-only", "-freq", "all"}, false},
      {"Full Mode", "", {"-local-only", "-freq", "all"}, true},
  };
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    AgentRun run = runAgent(dir, c.user, c.envAndArgs);
    ASSERT_NE(run.out.find(c.mode), std::string::npos) << run.out;
    std::vector<std::string> ours;
    for (const auto& name : getAllMetricNames(c.pgAvailable)) {
      // memory_detail reads PostgreSQL settings and belongs to the PostgreSQL catalogue.
      if (!isPostgreSQLMetric(name) && name != "memory_detail") ours.push_back(name);
    }
    EXPECT_FALSE(ours.empty());
    expectAnswered(run.out, ours);
    EXPECT_LT(run.wallSeconds, 60.0) << run.out;
  }
}

}  // namespace
}  // namespace vela
