// Rendering the web panel's server page over a server with 10,000 stored payloads, against the
// real PostgreSQL cluster, through the running pg_vela_central over HTTPS (TLS on one
// keep-alive connection, so the time is the page's, not the handshake's).
//
// The server gets one real 03m payload of this host: a `-freq 03m -local-only` run of the built
// agent (or the file named by VELA_BENCH_PAYLOAD), delivered through the ingest endpoint. That
// payload is then copied in SQL to 10,000 payloads three minutes apart, with the charted values
// varied, so the page has the shape and volume of about three weeks of a real server.
//
//   BM_ServerPage       one GET /vla/server/<id>; page_kB is the size of the HTML
//   BM_NotFoundPage     the same for an unknown server: the round trip alone
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/build_settings.h"
#include "service/core/credentials.h"
#include "service/seal_for_test.h"
#include "support/central_service.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPayloads = 10000;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string agentPayload03m() {
  if (const char* saved = std::getenv("VELA_BENCH_PAYLOAD")) return readFile(saved);
  std::string dir = (fs::temp_directory_path() / "vela_panel_bench.XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  fs::copy_file(PG_VELA_BINARY, dir + "/pg_vela");
  const std::string command = "cd '" + dir + "' && ./pg_vela -freq 03m -local-only > out.txt 2>&1";
  const int status = std::system(command.c_str());
  std::string out = readFile(dir + "/out.txt");
  fs::remove_all(dir);
  if (status != 0) throw std::runtime_error("the agent's -freq 03m -local-only run failed");
  // The payload runs from its header line to its footer line.
  const size_t header = out.find("\n#AALL");
  const size_t footer = out.find("\n#F", header == std::string::npos ? 0 : header);
  if (header == std::string::npos || footer == std::string::npos) {
    throw std::runtime_error("no payload in the agent's output");
  }
  return out.substr(header + 1, out.find('\n', footer + 1) - header);
}

struct Fixture {
  std::unique_ptr<vela::testing::CentralService> service;
  std::string serverId;
  int lines = 0;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    f.service = std::make_unique<vela::testing::CentralService>();
    const auto server = f.service->registerServer("bench-host");
    f.serverId = server.serverId;
    const std::string payload = agentPayload03m();
    httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
    client.set_ca_cert_path(f.service->caFile().c_str());
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(30);
    httplib::Headers headers = {{"Authorization", "Bearer " + vela::central::transmissionForm(server.mainKey)},
                                {"X-Frequency", "03m"},
                                {"X-Encrypted", "aes-256-gcm-zstd22"},
                                {"X-Original-Size", std::to_string(payload.size())}};
    auto res = client.Post("/vla/v3x/ingest", headers,
                           vela::testing::sealPayload(payload, vela::builtSettings().payloadPassphrase),
                           "application/octet-stream");
    if (!res || res->status != 200) throw std::runtime_error("the benchmark payload was not accepted");
    const std::string ackId = f.service->query("SELECT ack_id FROM payloads")[0][0];
    f.lines = std::stoi(f.service->query("SELECT count(*) FROM metric_lines")[0][0]);
    // The copies reach three weeks back: payloads resent as collected on each of those days
    // make the service create their day partitions; they are then deleted again.
    for (int daysBack = 1; daysBack <= 21; ++daysBack) {
      httplib::Headers resent = headers;
      resent.emplace("X-Collected-At", std::to_string(std::time(nullptr) - daysBack * 86400L));
      auto old = client.Post("/vla/v3x/ingest", resent,
                             vela::testing::sealPayload(payload, vela::builtSettings().payloadPassphrase),
                             "application/octet-stream");
      if (!old || old->status != 200) throw std::runtime_error("a resent benchmark payload was not accepted");
    }
    f.service->query("DELETE FROM payloads WHERE ack_id <> '" + ackId + "'; DELETE FROM metric_lines WHERE ack_id <> '" +
                     ackId + "'");
    // Copies g = 1..9,999 lie g cycles before the delivered payload; some charted figures get
    // values that move, so those charts draw a real line.
    f.service->query(R"sql(
INSERT INTO payloads (ack_id, server_id, band, collector_id, request_id, host_name, local_ip,
                      sealed_size, original_size, header, footer, line_count, at, received_at, figures)
SELECT p.ack_id || '_' || g, p.server_id, p.band, p.collector_id, p.request_id, p.host_name,
       p.local_ip, p.sealed_size, p.original_size, p.header, p.footer, p.line_count,
       p.at - g * interval '3 minutes', p.received_at - g * interval '3 minutes',
       ARRAY[30 + 20 * sin(g / 40.0) + 5 * random()] || p.figures[2:8] ||
       ARRAY[97 + 2 * random(), random() * 2, coalesce(p.figures[11], 0) + 1e6 - g * 50] ||
       p.figures[12:]
FROM payloads p, generate_series(1, )sql" + std::to_string(kPayloads - 1) + R"sql() g;
INSERT INTO metric_lines (ack_id, server_id, at, line_no, metric, fields)
SELECT l.ack_id || '_' || g, l.server_id, l.at - g * interval '3 minutes', l.line_no, l.metric, l.fields
FROM metric_lines l, generate_series(1, )sql" + std::to_string(kPayloads - 1) + R"sql() g;
ANALYZE payloads;
ANALYZE metric_lines;
)sql");
    return f;
  }();
  return f;
}

void BM_ServerPage(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
  client.set_ca_cert_path(f.service->caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(true);
  client.set_read_timeout(30);
  const std::string path = "/vla/server/" + f.serverId;
  size_t bytes = 0;
  for (auto _ : state) {
    auto res = client.Get(path);
    if (!res || res->status != 200 || res->body.find("data-chart=\"cpu\"") == std::string::npos) {
      state.SkipWithError("the server page did not render");
      return;
    }
    bytes = res->body.size();
  }
  state.counters["page_kB"] = static_cast<double>(bytes) / 1024;
  state.counters["payloads"] = kPayloads;
  state.counters["lines_per_payload"] = f.lines;
}
BENCHMARK(BM_ServerPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The same request for a server that does not exist: the round trip without the page's work.
void BM_NotFoundPage(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::SSLClient client("127.0.0.2", VELA_LOOPBACK_PORT);
  client.set_ca_cert_path(f.service->caFile().c_str());
  client.enable_server_certificate_verification(true);
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto res = client.Get("/vla/server/srvBNOSUCHSERVER1");
    if (!res || res->status != 404) {
      state.SkipWithError("no 404 page");
      return;
    }
  }
}
BENCHMARK(BM_NotFoundPage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
