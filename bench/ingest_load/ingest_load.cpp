// Ingest load on the reference central service with storage on: starts pg_vela_central on
// loopback against the PostgreSQL cluster (through the tests' fixture), registers one server per
// sender, and lets every sender post sealed payloads over its own keep-alive HTTPS connection.
// Prints payloads per second and the latency percentiles, then checks that every accepted
// payload and every one of its lines is in the database.
//
//   vela_ingest_load [--senders N] [--payloads N] [--lines N]
//   (defaults: 32 senders, 40 payloads each, 300 metric lines per payload)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/build_settings.h"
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

}  // namespace

int main(int argc, char** argv) {
  int senders = 32, perSender = 40, lines = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--senders") == 0) senders = v;
    if (std::strcmp(argv[i], "--payloads") == 0) perSender = v;
    if (std::strcmp(argv[i], "--lines") == 0) lines = v;
  }
  using vela::testing::CentralService;
  // One registration per sender, all from this address: past the default allowance.
  CentralService service(vela::testing::CentralOptions{
      .threads = senders + 8, .dbConnections = 8, .extraArgs = {"--registration-burst", std::to_string(senders + 1)}});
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

  std::vector<std::vector<double>> latencies(senders);
  std::atomic<int> accepted{0}, refused{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&, s] {
      httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
      client.set_ca_cert_path(service.caFile().c_str());
      client.enable_server_certificate_verification(true);
      client.set_keep_alive(true);
      client.set_read_timeout(30);
      const httplib::Headers headers = {{"Authorization", "Bearer " + keys[s]},
                                        {"X-Frequency", "03m"},
                                        {"X-Encrypted", "aes-256-gcm-zstd22"},
                                        {"X-Original-Size", std::to_string(payload.size())},
                                        {"X-Request-ID", "pgv_load_" + std::to_string(s)}};
      while (!go) std::this_thread::yield();
      for (int i = 0; i < perSender; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto res = client.Post("/vla/v3x/ingest", headers, bodies[s][i], "application/octet-stream");
        const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        latencies[s].push_back(took.count());
        if (res && res->status == 200) {
          ++accepted;
        } else {
          ++refused;
        }
      }
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  const long storedPayloads = std::stol(service.query("SELECT count(*) FROM payloads")[0][0]);
  const long storedLines = std::stol(service.query("SELECT count(*) FROM metric_lines")[0][0]);
  std::printf("senders %d, payloads %d (%zu bytes plain, %zu sealed, %d lines each)\n", senders,
              senders * perSender, payload.size(), bodies[0][0].size(), lines);
  std::printf("accepted %d, refused %d, in %.2f s: %.1f payloads/s\n", accepted.load(), refused.load(),
              elapsed.count(), accepted / elapsed.count());
  std::printf("latency ms: p50 %.1f  p90 %.1f  p99 %.1f  max %.1f\n", pct(0.50), pct(0.90), pct(0.99),
              all.back());
  std::printf("stored: %ld payloads, %ld metric lines (expected %d and %ld)\n", storedPayloads, storedLines,
              accepted.load(), static_cast<long>(accepted) * lines);
  const bool complete = refused == 0 && storedPayloads == accepted && storedLines == static_cast<long>(accepted) * lines;
  return complete ? 0 : 1;
}
