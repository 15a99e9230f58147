// One scheduled 03m run of the built agent in operating-system-only mode, as an unprivileged
// user with PostgreSQL unreachable: every operating-system and HA collector of the band must
// answer, none may fail, and the run must finish in bounded time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "base/process.h"
#include "base/text.h"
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

TEST(OperatingSystemOnlyRun, Band03mAsNobodyEveryCollectorAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to the nobody user needs root";
  testing::ScratchDir dir;
  std::string binary = dir.file("pg_vela");
  std::filesystem::copy_file(PG_VELA_BINARY, binary);
  // The agent writes its schedule file beside itself, so nobody needs the directory.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(binary.c_str(), 0755), 0);

  std::string closed = testing::closedPortURL();
  std::string port = closed.substr(closed.rfind(':') + 1);
  SystemProcessRunner runner;
  ProcessOptions options;
  options.timeout = std::chrono::seconds(120);
  auto start = std::chrono::steady_clock::now();
  auto run = runner.run({"runuser", "-u", "nobody", "--", "env", "PGHOST=127.0.0.1",
                         "PGPORT=" + port, binary, "-local-only", "-freq", "03m"},
                        options);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->ok()) << run->failureText() << "\n" << run->out;
  const std::string& out = run->out;
  EXPECT_NE(out.find("Mode: Collecting OS metrics only"), std::string::npos) << out;

  for (const auto& name : kBand03mCollectors) {
    size_t at = out.find("] " + name + "...");
    ASSERT_NE(at, std::string::npos) << name << " was not collected\n" << out;
    std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find("✅ OK"), std::string::npos) << line;
  }

  const std::string rule = "\n" + std::string(100, '=') + "\n";
  size_t payloadAt = out.rfind(rule);
  ASSERT_NE(payloadAt, std::string::npos);
  std::string payload = out.substr(payloadAt + rule.size());
  for (const auto& name : kBand03mCollectors) {
    EXPECT_NE(payload.find("\n" + toUpper(name) + "|"), std::string::npos) << name;
  }
  size_t footer = payload.find("\n#F03M");
  ASSERT_NE(footer, std::string::npos);
  auto counters = split(payload.substr(payload.find("SN|", footer) + 3), '|');
  ASSERT_GE(counters.size(), 3u);
  // A failure's payload line looks like the fixed "ERROR" answers, so the footer tells.
  EXPECT_EQ(counters[2], "000") << "failure counter of the footer\n" << payload;

  // Three collectors wait one second each (vmstat, iostat, the bandwidth sample); the rest
  // are quick. Far above that means something hung.
  RecordProperty("wall_seconds", std::to_string(wall));
  EXPECT_LT(wall, 30.0) << out;
}

}  // namespace
}  // namespace vela
