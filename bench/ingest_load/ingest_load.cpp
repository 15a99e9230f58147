// Ingest load on the reference central service with storage on: starts pg_vela_central on
// loopback against the PostgreSQL cluster (through the tests' fixture), registers one server per
// sender, and lets every sender post sealed payloads over its own keep-alive HTTPS connection.
// Prints payloads per second, the latency percentiles and each payload's CPU time (the service,
// PostgreSQL, the machine), then checks that every accepted payload and every one of its lines
// is in the database.
//
//   vela_ingest_load [--senders N] [--payloads N] [--lines N] [--rate N] [--expired-lines N]
//   (defaults: 32 senders, 40 payloads each, 300 metric lines per payload, as fast as answered)
//
// --rate N offers N payloads a second in all, each sender on its own schedule; a sender that
// falls behind sends at once. --expired-lines N runs the service with --retain-days 5 and puts N
// metric lines into a day eight days old before the load; a third of the way through, a second
// service process starts on the same database, whose first maintenance round drops that day
// (it then exits, its listeners being taken): the time of that run and the latencies of the
// requests sent meanwhile are printed.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
#include "base/text.h"
#include "bench/cpu_cost.h"
#include "service/core/credentials.h"
#include "service/seal_for_test.h"
#include "support/central_service.h"

namespace {

std::string makePayload(int lines) {
  std::string text = "#AALL150525101500316131abcdef123456SN\n";
  char line[256];
  for (int i = 0; i < lines; ++i) {
    std::snprintf(line, sizeof line, "METRIC_%03d|db_%d|%d|%d.%03d|active|postgres|0.%03d\n", i % 131,
                  i % 7, i * 37, i, i % 1000, i % 1000);
    text += line;
  }
  text += "#F03M150525101500316131abcdef123456SN|131|129|002|1.2345|040|0.050|0.000|0%\n";
  return text;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  int senders = 32, perSender = 40, lines = 300;
  double rate = 0;
  long expiredLines = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--senders") == 0) senders = v;
    if (std::strcmp(argv[i], "--payloads") == 0) perSender = v;
    if (std::strcmp(argv[i], "--lines") == 0) lines = v;
    if (std::strcmp(argv[i], "--rate") == 0) rate = v;
    if (std::strcmp(argv[i], "--expired-lines") == 0) expiredLines = std::atol(argv[i + 1]);
  }
  if (senders < 1 || perSender < 1 || lines < 1) {
    std::fprintf(stderr, "vela_ingest_load: --senders, --payloads and --lines need a count of at least 1\n");
    return 2;
  }
  using vela::testing::CentralService;
  // One registration per sender, all from this address: past the default allowance.
  std::vector<std::string> extra = {"--registration-burst", std::to_string(senders + 1)};
  if (expiredLines > 0) extra.insert(extra.end(), {"--retain-days", "5"});
  CentralService service(vela::testing::CentralOptions{.threads = senders + 8, .dbConnections = 8, .extraArgs = extra});
  const std::string payload = makePayload(lines);
  const std::string passphrase = vela::builtSettings().payloadPassphrase;
  // Each payload sealed on its own, as each agent run does: the service stores one payload per
  // envelope nonce, so resending one body would be answered without being stored.
  std::vector<std::string> keys;
  std::vector<std::vector<std::string>> bodies(senders);
  for (int s = 0; s < senders; ++s) {
    keys.push_back(vela::central::transmissionForm(service.registerServer("load-" + std::to_string(s)).mainKey));
    for (int i = 0; i < perSender; ++i) bodies[s].push_back(vela::testing::sealPayload(payload, passphrase));
  }

  long filled = 0;
  if (expiredLines > 0) {
    // A payload collected eight days ago gets its day a partition; that day is then filled.
    httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
    client.set_ca_cert_path(service.caFile().c_str());
    client.enable_server_certificate_verification(true);
    const httplib::Headers headers = {{"Authorization", "Bearer " + keys[0]},
                                      {"X-Frequency", "03m"},
                                      {"X-Encrypted", "aes-256-gcm-zstd22"},
                                      {"X-Original-Size", std::to_string(payload.size())},
                                      {"X-Collected-At", std::to_string(std::time(nullptr) - 8 * 86400L)}};
    auto res = client.Post("/vla/v3x/ingest", headers, vela::testing::sealPayload(payload, passphrase),
                           "application/octet-stream");
    if (!res || res->status != 200) {
      std::fprintf(stderr, "the old payload was not accepted\n");
      return 1;
    }
    const std::string ack = nlohmann::json::parse(res->body)["ack_id"];
    const auto fillStart = std::chrono::steady_clock::now();
    service.query("INSERT INTO metric_lines (server_id, at, ack_id, line_no, metric, fields) "
                  "SELECT l.server_id, l.at, l.ack_id || '_' || (g / 1000), g % 1000, l.metric, l.fields "
                  "FROM (SELECT * FROM metric_lines WHERE ack_id = '" + ack + "' LIMIT 1) l, "
                  "generate_series(1, " + std::to_string(expiredLines) + ") g; ANALYZE metric_lines");
    filled = std::stol(service.query("SELECT count(*) FROM metric_lines WHERE at < now() - interval '7 days'")[0][0]);
    std::printf("expired day filled with %ld lines in %.1f s\n", filled,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - fillStart).count());
  }

  std::vector<std::vector<double>> latencies(senders);
  std::vector<std::vector<std::pair<double, double>>> timeline(senders);  // start offset s, latency ms
  std::atomic<int> accepted{0}, refused{0};
  std::atomic<bool> go{false};
  std::chrono::steady_clock::time_point begin;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
      client.set_ca_cert_path(service.caFile().c_str());
      client.enable_server_certificate_verification(true);
      client.set_keep_alive(true);
      // As the agent's libcurl does: otherwise Nagle holds the body back behind the headers
      // until the service's delayed ACK, some 40 ms a request.
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30);
      const httplib::Headers headers = {{"Authorization", "Bearer " + keys[s]},
                                        {"X-Frequency", "03m"},
                                        {"X-Encrypted", "aes-256-gcm-zstd22"},
                                        {"X-Original-Size", std::to_string(payload.size())},
                                        {"X-Request-ID", "pgv_load_" + std::to_string(s)}};
      while (!go) std::this_thread::yield();
      // Senders start spread over one interval, so an offered rate is not a burst each time.
      const std::chrono::duration<double> interval(rate > 0 ? senders / rate : 0);
      const auto first = begin + interval * (static_cast<double>(s) / senders);
      for (int i = 0; i < perSender; ++i) {
        if (rate > 0) std::this_thread::sleep_until(first + interval * i);
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Post("/vla/v3x/ingest", headers, bodies[s][i], "application/octet-stream");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        latencies[s].push_back(took.count());
        timeline[s].emplace_back(std::chrono::duration<double>(start - begin).count(), took.count());
        if (res && res->status == 200) {
          ++accepted;
        } else {
          ++refused;
        }
      }
    });
  }
  const vela::bench::CpuSample before = vela::bench::sampleCpu(service.pid());
  begin = std::chrono::steady_clock::now();
  const auto start = begin;
  go = true;
  double dropFrom = 0, dropTo = 0;
  std::string dropLog;
  std::thread dropper;
  if (expiredLines > 0) {
    const double expected = rate > 0 ? senders * perSender / rate : 3.0;
    dropper = std::thread([&] {
      std::this_thread::sleep_until(begin + std::chrono::duration<double>(expected / 3));
      dropFrom = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      dropLog = service.runAgain().second;
      dropTo = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    });
  }
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  const vela::bench::CpuSample used = vela::bench::sampleCpu(service.pid()) - before;
  if (dropper.joinable()) dropper.join();

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  // The load's own payloads: the old one that made the expired day is not counted.
  const long storedPayloads = std::stol(service.query(
      "SELECT count(*) FROM payloads WHERE coalesce(collected_at, received_at) > now() - interval '7 days'")[0][0]);
  const long storedLines =
      std::stol(service.query("SELECT count(*) FROM metric_lines WHERE at > now() - interval '7 days'")[0][0]);
  std::printf("senders %d, payloads %d (%zu bytes plain, %zu sealed, %d lines each)\n", senders,
              senders * perSender, payload.size(), bodies[0][0].size(), lines);
  if (rate > 0) std::printf("offered %.0f payloads/s\n", rate);
  std::printf("accepted %d, refused %d, in %.2f s: %.1f payloads/s, %.0f lines/s\n", accepted.load(), refused.load(),
              elapsed.count(), accepted / elapsed.count(), accepted * lines / elapsed.count());
  std::printf("latency ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", percentile(all, 0.50), percentile(all, 0.90),
              percentile(all, 0.99), percentile(all, 1.0));
  vela::bench::printCpuPerPayload("service", used, accepted.load() + refused.load());
  std::printf("stored: %ld payloads, %ld metric lines (expected %d and %ld)\n", storedPayloads, storedLines,
              accepted.load(), static_cast<long>(accepted) * lines);
  {
    // How many payloads each commit answered: the group commit's batches, from the service's metrics.
    httplib::Client admin("127.0.0.1", service.adminPort());
    admin.set_bearer_token_auth(service.adminToken().c_str());
    double commits = 0, batched = 0, lookups = 0, poolWaits = 0;
    if (auto scraped = admin.Get("/metrics"); scraped && scraped->status == 200) {
      for (const auto& line : vela::split(scraped->body, '\n')) {
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        const std::string name = line.substr(0, space);
        const double value = std::atof(line.c_str() + space + 1);
        if (name == "pg_vela_central_ingest_batch_size_count") commits = value;
        if (name == "pg_vela_central_ingest_batch_size_sum") batched = value;
        if (name == "pg_vela_central_storage_seconds_count{op=\"find_key\"}") lookups = value;
        if (name == "pg_vela_central_storage_pool_waits_total") poolWaits = value;
      }
    }
    if (commits > 0) std::printf("commits: %.0f, %.1f payloads each\n", commits, batched / commits);
    if (lookups > 0) {
      std::printf("key lookup statements: %.0f; waits for a pooled connection: %.0f\n", lookups, poolWaits);
    }
  }
  bool dropped = true;
  if (expiredLines > 0) {
    std::vector<double> during;
    for (const auto& t : timeline) {
      for (const auto& [at, ms] : t) {
        if (at >= dropFrom && at <= dropTo) during.push_back(ms);
      }
    }
    std::printf("second service (start, drop, exit) ran %.2f s, from %.2f s to %.2f s of the load; %zu requests "
                "sent meanwhile: p50 %.1f  p99 %.1f  max %.1f ms\n",
                dropTo - dropFrom, dropFrom, dropTo, during.size(), percentile(during, 0.5), percentile(during, 0.99),
                percentile(during, 1.0));
    for (const auto& line : vela::split(dropLog, '\n')) {
      if (line.find("retention") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
    const long left = std::stol(service.query("SELECT count(*) FROM metric_lines WHERE at < now() - interval '7 days'")[0][0]);
    std::printf("expired lines left: %ld of %ld\n", left, filled);
    dropped = left == 0;
  }
  const bool complete = refused == 0 && dropped && storedPayloads == accepted &&
                        storedLines == static_cast<long>(accepted) * lines;
  return complete ? 0 : 1;
}
