// The running pg_vela_central over real HTTPS on loopback, against the PostgreSQL cluster.
#include "support/central_service.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/build_settings.h"
#include "base/text.h"
#include "service/core/credentials.h"
#include "service/seal_for_test.h"
#include "support/tls_visit.h"

namespace vela::testing {
namespace {

using nlohmann::json;

// Read from the build settings, so that the tests seal with the passphrase the service under test
// expects; a payload sealed with another one is answered with 400.
std::string passphrase() { return builtSettings().payloadPassphrase; }

// Verifies the server certificate against the fixture's own CA, so a wrong certificate fails the
// request. Each call returns a separate client with its own connection, which lets threads send in
// parallel without sharing one. The read timeout, in seconds, keeps a silent service from hanging
// the test.
std::unique_ptr<httplib::SSLClient> client(const CentralService& service,
                                           const std::string& address = "127.0.0.2") {
  auto c = std::make_unique<httplib::SSLClient>(address, VELA_LOOPBACK_PORT);
  c->set_ca_cert_path(service.caFile().c_str());
  c->enable_server_certificate_verification(true);
  c->set_read_timeout(10);
  return c;
}

// Status 0 means that no HTTP answer arrived at all, so it can never equal an expected status
// code.
struct Posted {
  int status = 0;
  std::string body;
};

// Sends the sealed bytes and the stated size exactly as given, so a caller can replay identical
// bytes or state a wrong size. The extra headers are added to a multimap: one with a name already
// in the list would be sent beside it, not in its place.
Posted ingest(const CentralService& service, const std::string& key, const std::string& sealed,
              size_t originalSize, const std::string& address = "127.0.0.2",
              const httplib::Headers& extra = {}) {
  auto c = client(service, address);
  // With an empty key the header is still sent, as the scheme followed by nothing, which is what
  // the "no key" case relies on.
  httplib::Headers headers = {{"Authorization", "Bearer " + key},
                              {"X-Request-ID", "pgv_20250515_101500_03m_db1"},
                              {"X-Frequency", "03m"},
                              {"X-Encrypted", "aes-256-gcm-zstd22"},
                              {"X-Original-Size", std::to_string(originalSize)},
                              {"X-Host-Name", "db1"},
                              {"X-Local-IP", "10.1.2.3"},
                              {"X-Collector-Id", "AALL150525101500316131abcdef123456SN"}};
  headers.insert(extra.begin(), extra.end());
  auto res = c->Post("/vla/v3x/ingest", headers, sealed, "application/octet-stream");
  if (!res) return Posted{};
  return Posted{res->status, res->body};
}

// Seals afresh on each call, so two calls with the same text are two different payloads to the
// service. To send a repeat, seal once and call ingest with the same bytes.
Posted ingestPayload(const CentralService& service, const std::string& key,
                     const std::string& payload = kSamplePayload) {
  return ingest(service, key, sealPayload(payload, passphrase()), payload.size());
}

// The table name goes straight into the SQL, so pass literal names. count(*) returns one row even
// for an empty table, which makes the [0][0] access valid.
int count(const CentralService& service, const std::string& table) {
  return std::stoi(service.query("SELECT count(*) FROM " + table)[0][0]);
}

TEST(CentralService, StoresAnIngestedPayloadRowForRow) {
  CentralService service;
  const Registered server = service.registerServer("db1");
  // The fourth letter follows the region: B with the default options here, E for the service
  // started with region "eu" further down.
  EXPECT_EQ(server.serverId.substr(0, 4), "srvB");
  EXPECT_EQ(server.mainKey.size(), 64u);
  EXPECT_EQ(server.backKey.size(), 64u);
  EXPECT_NE(server.mainKey, server.backKey);
  EXPECT_EQ(server.shortCode.size(), 6u);

  const Posted answer = ingestPayload(service, central::transmissionForm(server.mainKey));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json body = json::parse(answer.body);
  EXPECT_EQ(body["server_id_ext"], server.serverId);
  const std::string ackId = body["ack_id"];
  EXPECT_FALSE(ackId.empty());
  EXPECT_TRUE(body["telemetry"].contains("ciclo_total_ms"));
  EXPECT_TRUE(body["telemetry"].contains("rtt_ms"));
  EXPECT_TRUE(body["telemetry"].contains("latencia_rede_ms"));
  // No order was queued for this server, so the answer must not contain the field at all, not even
  // as null.
  EXPECT_FALSE(body.contains("action"));

  // The expected sealed size comes from sealing the same text under another passphrase. That works
  // because the length of the envelope depends on the compressed text and not on the key, while
  // the bytes themselves differ with each sealing.
  EXPECT_EQ(service.query("SELECT ack_id, server_id, band, collector_id, request_id, sealed_size, "
                          "original_size, footer FROM payloads"),
            (std::vector<std::vector<std::string>>{
                {ackId, server.serverId, "03m", "AALL150525101500316131abcdef123456SN",
                 "pgv_20250515_101500_03m_db1", std::to_string(sealPayload(kSamplePayload, "x").size()),
                 std::to_string(kSamplePayload.size()),
                 "F03M150525101500316131abcdef123456SN|003|002|001|0.1234|002|0.005|0.000|0%"}}));
  // line_no keeps the line's place in the payload, so the numbers run 2, 3, 4, 6 and gaps are not
  // closed up. The quotes around 7 MB come from PostgreSQL's text form of arrays, which quotes
  // elements containing spaces.
  EXPECT_EQ(service.query("SELECT ack_id, server_id, line_no, metric, fields::text FROM metric_lines "
                          "ORDER BY line_no"),
            (std::vector<std::vector<std::string>>{
                {ackId, server.serverId, "2", "CPU_USAGE", "{12.5,0.001}"},
                {ackId, server.serverId, "3", "DATABASE_SIZE", "{postgres,\"7 MB\",123}"},
                {ackId, server.serverId, "4", "DATABASE_SIZE", "{app,\"9 MB\",456}"},
                {ackId, server.serverId, "6", "LOAD_AVERAGE", "{ERROR,0.002}"}}));
}

// A resent payload's X-Collected-At becomes its collection time only when it is plausible; any
// other value is ignored and the payload is stored all the same, charted at its arrival.
TEST(CentralService, CollectedAtIsKeptOnlyWhenPlausible) {
  CentralService service;
  const Registered server = service.registerServer("db1");
  // Taken before the first request, so that received_at can be checked against it as a lower bound
  // in each case.
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::optional<std::string> header;
    bool kept;
  };
  // The cases bracket the accepted window from both sides: a minute ahead is kept and an hour
  // ahead is not, three hours old is kept and forty days old is not. The exact limits lie
  // somewhere between and are not pinned down here.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false},
      {"garbage", "17x0000000", false},
      {"negative", "-" + std::to_string(now - 60), false},
      {"an hour ahead", std::to_string(now + 3600), false},
      {"forty days old", std::to_string(now - 40 * 86400), false},
      {"three hours old", std::to_string(now - 3 * 3600), true},
      {"a minute ahead", std::to_string(now + 60), true},
  };
  for (const Case& c : cases) {
    httplib::Headers extra;
    // The "absent" case sends no header at all, which differs from sending an empty one.
    if (c.header) extra.emplace("X-Collected-At", *c.header);
    // The payload must be sealed again for each case. Identical bytes would count as a repeat and
    // return the first ack id, and the row checked below would be that of the first case.
    const Posted answer = ingest(service, central::transmissionForm(server.mainKey),
                                 sealPayload(kSamplePayload, passphrase()), kSamplePayload.size(), "127.0.0.2",
                                 extra);
    ASSERT_EQ(answer.status, 200) << c.name << ": " << answer.body;
    const std::string ackId = json::parse(answer.body)["ack_id"];
    // The third column counts metric lines whose time differs from the payload's, taking
    // collected_at and, when that is null, received_at. IS DISTINCT FROM also counts a line whose
    // time is null, which a plain <> would silently skip.
    auto rows = service.query(
        "SELECT coalesce(extract(epoch FROM collected_at)::bigint::text, 'none'), "
        "extract(epoch FROM received_at)::bigint, "
        "(SELECT count(*) FROM metric_lines m WHERE m.ack_id = p.ack_id "
        " AND m.at IS DISTINCT FROM coalesce(p.collected_at, p.received_at)) "
        "FROM payloads p WHERE ack_id = '" + ackId + "'");
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0][0], c.kept ? *c.header : "none") << c.name;
    EXPECT_GE(std::stoll(rows[0][1]), now) << c.name;
    EXPECT_EQ(rows[0][2], "0") << c.name << ": metric lines not at the payload's time";
  }
}

// Each key is accepted raw and in its transmission form. After that, one table of bad requests
// runs against a valid key or a valid body, so that each case fails for a single reason.
TEST(CentralService, AcceptsEveryFormOfTheKeysAndRejectsBadBodies) {
  CentralService service;
  const Registered server = service.registerServer();
  for (const std::string& key : {server.mainKey, central::transmissionForm(server.mainKey),
                                 server.backKey, central::transmissionForm(server.backKey)}) {
    EXPECT_EQ(ingestPayload(service, key).status, 200) << key;
  }
  ASSERT_EQ(count(service, "payloads"), 4);

  const std::string key = central::transmissionForm(server.mainKey);
  const std::string good = sealPayload(kSamplePayload, passphrase());
  // The envelope is decoded before a bit is flipped, so the base64 stays valid and the damage is
  // noticed at decryption and not at decoding.
  std::string tampered = unbase64(good);
  tampered.back() ^= 0x01;
  // Each row passes the stages before the one it tests. sealFrame encrypts bytes that were never
  // compressed, so decryption succeeds and decompression fails. The 5 MiB of "a" shrinks to very
  // little, which shows that the cap applies to the unpacked size. "CPU|1\n" states its true 6
  // bytes, leaving the missing header line as the fault.
  struct Case {
    const char* name;
    std::string key, body;
    // Sent as X-Original-Size. It is true except in the lying case, which states one byte less
    // than the text has.
    size_t originalSize;
    int status;
  } cases[] = {
      {"malformed base64", key, "@@@@" + good, kSamplePayload.size(), 400},
      {"short envelope", key, base64("0123456789"), kSamplePayload.size(), 400},
      {"wrong payload key", key, sealPayload(kSamplePayload, "not the shared passphrase"), kSamplePayload.size(), 400},
      {"tag mismatch", key, base64(tampered), kSamplePayload.size(), 400},
      {"corrupt frame", key, sealFrame("definitely not zstd", passphrase()), kSamplePayload.size(), 400},
      {"over the size cap", key, sealPayload(std::string(5 << 20, 'a'), passphrase()), 5 << 20, 413},
      {"lying X-Original-Size", key, good, kSamplePayload.size() - 1, 400},
      {"no header line", key, sealPayload("CPU|1\n", passphrase()), 6, 400},
      {"unknown key", central::newIngestKey(), good, kSamplePayload.size(), 401},
      {"no key", "", good, kSamplePayload.size(), 401},
  };
  for (const auto& c : cases) {
    const Posted answer = ingest(service, c.key, c.body, c.originalSize);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // Parsing with exceptions turned off yields a discarded value for a body that is not JSON, so
    // the case fails with its name instead of ending the test.
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"].is_string()) << c.name << ": " << answer.body;
  }
  EXPECT_EQ(count(service, "payloads"), 4);
  // Four accepted payloads of four metric lines each; a refused body must leave neither a payload
  // nor part of its lines.
  EXPECT_EQ(count(service, "metric_lines"), 16);

  // A retired main key is refused in both forms while the backup key goes on working.
  service.revokeKey(server.serverId, 1);
  EXPECT_EQ(ingestPayload(service, server.mainKey).status, 401);
  EXPECT_EQ(ingestPayload(service, key).status, 401);
  EXPECT_EQ(ingestPayload(service, central::transmissionForm(server.backKey)).status, 200);
}

// The same client asks three times, twice with the keys and once without. The number of fields
// tells the answers apart: six are the base, a recognised server adds "s:", and a waiting command
// adds "c:".
TEST(CentralService, HealthCarriesQueuedCommandOnceAndTheServerId) {
  CentralService service;
  const Registered server = service.registerServer();
  service.queueHealthCommand(server.serverId, "profile");
  auto c = client(service);
  const httplib::Headers keys = {{"Authorization", "Bearer " + server.mainKey},
                                 {"X-Ingestkey-Main", server.mainKey},
                                 {"X-Ingestkey-Back", server.backKey},
                                 {"X-Host-Name", "db1"},
                                 {"X-vela-Version", "3.16.131"}};
  auto first = c->Get("/vla/v3x/health", keys);
  auto second = c->Get("/vla/v3x/health", keys);
  auto anonymous = c->Get("/vla/v3x/health");
  // Each result must hold a response before it is dereferenced, since a failed request has none.
  ASSERT_TRUE(first && second && anonymous);
  ASSERT_EQ(first->status, 200);
  const std::vector<std::string> fields = split(first->body, '|');
  ASSERT_EQ(fields.size(), 8u) << first->body;
  EXPECT_EQ(fields[1], "h");
  EXPECT_EQ(fields[2], "b");
  EXPECT_EQ(fields[3].size(), 21u);
  // The service's own time in seconds; five seconds of slack cover the request and a slow test
  // machine.
  EXPECT_NEAR(std::stoll(fields[4]), std::time(nullptr), 5);
  EXPECT_EQ(fields[5], "316131");
  EXPECT_EQ(fields[6], "c:profile");
  EXPECT_EQ(fields[7], "s:" + server.serverId);
  EXPECT_EQ(split(second->body, '|').size(), 7u) << "the command is delivered once";
  // Without a key the service cannot tell which server is asking, so neither the command field nor
  // the id field is there.
  EXPECT_EQ(split(anonymous->body, '|').size(), 6u) << anonymous->body;

  // The trace of the health answer comes back with the ingest: the cycle is measured from it.
  auto ingestClient = client(service);
  const std::string sealed = sealPayload(kSamplePayload, passphrase());
  auto res = ingestClient->Post(
      "/vla/v3x/ingest",
      {{"Authorization", "Bearer " + server.mainKey},
       {"X-Encrypted", "aes-256-gcm-zstd22"},
       {"X-Original-Size", std::to_string(kSamplePayload.size())},
       {"X-Health-NanoId", fields[3]},
       {"X-RTT-Ms", "40"}},
      sealed, "application/octet-stream");
  ASSERT_TRUE(res);
  const json telemetry = json::parse(res->body)["telemetry"];
  EXPECT_EQ(telemetry["nano_id"], fields[3]);
  EXPECT_EQ(telemetry["rtt_ms"], 40);
  // Network latency is reported as half of the round trip the agent measured: 40 / 2 = 20.
  EXPECT_EQ(telemetry["latencia_rede_ms"], 20);
  EXPECT_GT(telemetry["ts_emitido"].get<int64_t>(), 0);
  // On loopback the whole cycle can take less than a millisecond, so zero is a valid duration.
  EXPECT_GE(telemetry["ciclo_total_ms"].get<int64_t>(), 0);
}

TEST(CentralService, IngestAnswersCarryQueuedOrders) {
  CentralService service;
  const Registered server = service.registerServer();
  // A queued action rides on the answer to an accepted payload and is used up by it: the first
  // ingest gets the pause, the second gets none.
  service.queueAction(server.serverId, "pause", 60, "maintenance");
  const json paused = json::parse(ingestPayload(service, server.mainKey).body);
  EXPECT_EQ(paused["action"], "pause");
  EXPECT_EQ(paused["pause_secs"], 60);
  EXPECT_EQ(paused["message"], "maintenance");
  EXPECT_FALSE(json::parse(ingestPayload(service, server.mainKey).body).contains("action"));

  // A re-registration order refuses the payload (the agent obeys cmd only when not accepted)
  // until the same machine registers again.
  service.queueReregister(server.serverId);
  const Posted refused = ingestPayload(service, server.mainKey);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body)["cmd"], "reregister");
  // The two ingests around the pause were stored, and the one answered with 409 was not.
  EXPECT_EQ(count(service, "payloads"), 2);
}

// A registration as an agent sends it, for the identity rules.
json registration(const std::string& serverId, const std::string& machineId,
                  const std::string& fingerprint) {
  // server_id_ext is the identity the agent claims; left empty, it asks for a new one.
  return json{{"fingerprint", fingerprint}, {"hostname", "db1"},         {"ip_address", "10.0.0.5"},
              {"machine_id", machineId},    {"os", "Debian 12"},         {"pg_version", "15.8"},
              {"server_id_ext", serverId},  {"system_profile", {{"cpu_cores", "2"}}}};
}

// Knowing a server's identifier and its host's machine id (world-readable there) is no proof:
// the identity is kept only for a live key of that server, or for the same machine when a
// re-registration order waits for it. Otherwise a fresh identity is issued and the owner keeps
// its keys and its association.
TEST(CentralService, ReregistrationKeepsIdentityOnlyWithProof) {
  CentralService service;
  auto c = client(service);
  // Expects 200 even for claims without proof, because those are not refused but given a fresh
  // identity. The returned server_id_ext is therefore what tells success from failure.
  auto post = [&](const json& body, const std::string& bearer = "") {
    httplib::Headers headers;
    if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
    auto res = c->Post("/vla/v3x/auth/register", headers, body.dump(), "application/json");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body);
  };
  auto associations = [&] { return count(service, "associations"); };
  const json first = post(registration("", "machine-1", "0123456789abcdef"));
  const std::string id = first["server_id_ext"];
  // The account has to exist before the association, since an unknown address is answered with
  // 404.
  service.addAccount("ops@example.com");
  auto assoc = c->Post("/vla/v3x/auth/associate", {{"Authorization", "Bearer " + first["ingestkey_main"].get<std::string>()}},
                       R"({"email":"ops@example.com"})", "application/json");
  ASSERT_TRUE(assoc);
  ASSERT_EQ(assoc->status, 200);

  // The takeover: identifier, machine id and fingerprint, without key or order.
  const json intruder = post(registration(id, "machine-1", "0123456789abcdef"));
  // The claim is not rejected, it just does not yield the claimed id. The two checks that follow
  // show that the attempt changed nothing for the owner.
  EXPECT_NE(intruder["server_id_ext"], id);
  EXPECT_EQ(ingestPayload(service, first["ingestkey_main"]).status, 200) << "the owner keeps its keys";
  EXPECT_EQ(associations(), 1) << "and its association";
  // Another server's live key is no proof either.
  EXPECT_NE(post(registration(id, "machine-1", "0123456789abcdef"), intruder["ingestkey_main"])["server_id_ext"], id);

  // The owner's main key, in its transmission form, as the agent sends it.
  const json rekeyed = post(registration(id, "machine-1", "0123456789abcdef"),
                            central::transmissionForm(first["ingestkey_main"].get<std::string>()));
  // With proof the id stays, but the keys are replaced and the association is dropped, so the
  // server has to be associated again.
  EXPECT_EQ(rekeyed["server_id_ext"], id);
  EXPECT_EQ(ingestPayload(service, first["ingestkey_main"]).status, 401) << "old keys revoked";
  EXPECT_EQ(ingestPayload(service, rekeyed["ingestkey_main"]).status, 200);
  EXPECT_EQ(associations(), 0) << "an orphan again";

  // A queued re-registration: the same machine keeps the identity without a key, another does not.
  service.queueReregister(id);
  // This attempt comes while the order is waiting and must not use it up, or the right machine's
  // registration after it would lose the identity.
  EXPECT_NE(post(registration(id, "machine-2", "fedcba9876543210"))["server_id_ext"], id);
  const json ordered = post(registration(id, "machine-1", "0123456789abcdef"));
  EXPECT_EQ(ordered["server_id_ext"], id);
  // While the order was pending an ingest would get 409, so 200 shows that the registration has
  // closed it.
  EXPECT_EQ(ingestPayload(service, ordered["ingestkey_main"]).status, 200) << "order completed";
  // Registering again under a kept identity reuses the existing row and does not add a second one.
  EXPECT_EQ(service.query("SELECT count(*) FROM servers WHERE server_id = '" + id + "'")[0][0], "1");
}

// One hostile request of each kind: refused with its status, nothing stored, the service alive.
TEST(CentralService, HostileBodiesAreRefusedAndStoreNothing) {
  CentralService service;
  const Registered server = service.registerServer();
  // The attack as it came: 160 KB of nesting, over the body cap of the HTTP layer. Nesting that
  // fits under the cap reaches the API, which refuses it before anything dumps or stores it.
  const std::string huge = std::string(80000, '[') + std::string(80000, ']');
  // The brackets are balanced, so the JSON is well formed and is refused for its depth, not its
  // syntax. It is 20,000 bytes long, against 160,000 for the other.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string key = "Bearer " + server.mainKey;
  // Expected codes separate the two reasons: 413 for too many bytes, 400 for too much nesting. The
  // last row is flat but carries 70 << 10 = 71,680 characters, above 64 KiB = 65,536.
  struct Case {
    const char* name;
    const char* path;
    std::string authorization, body;
    int status;
  } cases[] = {
      {"system_profile 80,000 levels deep", "/vla/v3x/auth/register", "",
       R"({"hostname":"h","system_profile":{"a":)" + huge + "}}", 413},
      {"system_profile 10,000 levels deep", "/vla/v3x/auth/register", "",
       R"({"hostname":"h","system_profile":{"a":)" + deep + "}}", 400},
      {"pg_profile 10,000 levels deep", "/vla/v3x/auth/profile", key, R"({"pg_profile":{"a":)" + deep + "}}", 400},
      {"association 10,000 levels deep", "/vla/v3x/auth/associate", key, deep, 400},
      {"system_profile over 64 KiB", "/vla/v3x/auth/register", "",
       R"({"hostname":"h","system_profile":{"a":")" + std::string(70 << 10, 'x') + R"("}})", 413},
  };
  auto c = client(service);
  for (const auto& cs : cases) {
    httplib::Headers headers;
    if (!cs.authorization.empty()) headers.emplace("Authorization", cs.authorization);
    auto res = c->Post(cs.path, headers, cs.body, "application/json");
    ASSERT_TRUE(res) << cs.name;
    EXPECT_EQ(res->status, cs.status) << cs.name << ": " << res->body;
  }
  // A payload of 2,000,000 one-word lines seals into a few hundred bytes.
  std::string manyLines = "#AALL150525101500316131abcdef123456SN\n";
  // Two bytes a line make about 4 MB of text. As the sealed form is tiny, a refusal has to come
  // from the unpacked content and not from the bytes on the wire.
  for (int i = 0; i < 2000000; ++i) manyLines += "X\n";
  // The opposite shape: a single line with a field of 300 << 10 = 307,200 characters.
  const std::string longLine = "#AALL150525101500316131abcdef123456SN\nX|" + std::string(300 << 10, 'y') + "\n";
  // Pointers avoid copying the large strings into the list.
  for (const std::string* payload : std::vector<const std::string*>{&manyLines, &longLine}) {
    const std::string sealed = sealPayload(*payload, passphrase());
    EXPECT_EQ(ingest(service, server.mainKey, sealed, payload->size()).status, 413) << sealed.size();
  }
  auto alive = c->Get("/vla/v3x/auth/health");
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->status, 200);
  // The one server is the one registered at the start; the refused registrations added none.
  EXPECT_EQ(count(service, "servers"), 1);
  EXPECT_EQ(count(service, "profiles"), 0);
  EXPECT_EQ(count(service, "payloads"), 0);
}

TEST(CentralService, RegistrationsAreMeteredPerClientAddress) {
  CentralService service;
  auto c = client(service);
  // The empty server id makes each accepted request create a new server, so the number of rows can
  // be compared with the number of 200 answers.
  const std::string body = registration("", "m", "f").dump();
  int accepted = 0;
  std::string retryAfter;
  // Stops at the first refusal that names a waiting time. Should none come, the loop ends after 25
  // requests and the checks below fail.
  for (int i = 0; i < 25 && retryAfter.empty(); ++i) {
    auto res = c->Post("/vla/v3x/auth/register", body, "application/json");
    ASSERT_TRUE(res);
    if (res->status == 200) {
      ++accepted;
    } else {
      EXPECT_EQ(res->status, 429) << res->body;
      retryAfter = res->get_header_value("Retry-After");
    }
  }
  EXPECT_EQ(accepted, 20) << "the burst";
  // A missing or non-numeric header converts to 0 and fails here, so the client must be told to
  // wait at least one second.
  EXPECT_GE(std::atoi(retryAfter.c_str()), 1) << retryAfter;
  EXPECT_EQ(count(service, "servers"), 20);
}

// An agent sends the same sealed bytes on every retry, and an attacker can replay them: the
// envelope's nonce names the payload, so every copy gets the first copy's ack id and none is
// stored again, even when they arrive together.
TEST(CentralService, RepeatedPayloadIsStoredOnce) {
  CentralService service;
  const Registered server = service.registerServer();
  // Queued before the first send so that the first copy takes the order. The copies are then
  // checked for not delivering it again.
  service.queueAction(server.serverId, "pause", 60, "maintenance");
  const std::string sealed = sealPayload(kSamplePayload, passphrase());
  const Posted first = ingest(service, server.mainKey, sealed, kSamplePayload.size());
  ASSERT_EQ(first.status, 200) << first.body;
  const json firstBody = json::parse(first.body);
  EXPECT_EQ(firstBody["action"], "pause");

  // Sized before the threads start, because each thread writes to its own element through a
  // reference. Growing the vector while they run would move the elements, so the ninth copy is
  // added after the joins.
  std::vector<Posted> copies(8);
  std::vector<std::thread> senders;
  for (auto& copy : copies) {
    senders.emplace_back([&] { copy = ingest(service, server.mainKey, sealed, kSamplePayload.size()); });
  }
  for (auto& t : senders) t.join();
  // The same key in its other form must not make the envelope look new.
  copies.push_back(ingest(service, central::transmissionForm(server.mainKey), sealed, kSamplePayload.size()));
  for (const auto& copy : copies) {
    ASSERT_EQ(copy.status, 200) << copy.body;
    const json body = json::parse(copy.body);
    EXPECT_EQ(body["ack_id"], firstBody["ack_id"]);
    EXPECT_FALSE(body.contains("action"));
  }
  EXPECT_EQ(count(service, "payloads"), 1);
  // Four lines in total, from the first copy: nine repeats added nothing.
  EXPECT_EQ(count(service, "metric_lines"), 4);

  // Sealed again, the same text is another payload.
  EXPECT_EQ(ingestPayload(service, server.mainKey).status, 200);
  // Same text but a new nonce, so the count rises to two.
  EXPECT_EQ(count(service, "payloads"), 2);
}

// A table locked by another session: ingest is refused with 503 and Retry-After well within the
// agent's 4 s attempt instead of waiting, health keeps answering, and the service recovers.
TEST(CentralService, LockedTableGivesAQuick503AndTheServiceRecovers) {
  // One session holds the table for five seconds while six ingests and a health request run
  // against the service. The ingest after the lock is gone shows that no writer stayed stuck.
  CentralService service;
  const Registered server = service.registerServer();
  std::thread locker([&] {
    // ACCESS EXCLUSIVE conflicts with each other lock mode, so even a plain SELECT on payloads
    // waits until the COMMIT.
    service.query("BEGIN; LOCK TABLE payloads IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(5); COMMIT;");
  });
  // Waits until the lock is really held, as otherwise the ingests could slip in before it. It asks
  // pg_locks because a query on payloads would itself block. The 100 rounds of 20 ms bound the
  // waiting.
  for (int i = 0; i < 100 && service.query("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = "
                                           "l.relation WHERE c.relname = 'payloads' AND l.granted AND "
                                           "l.mode = 'AccessExclusiveLock'")[0][0] == "0";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Sealed once and shared by all the senders, like an agent's retries, which is why a single
  // stored payload is expected at the end.
  const std::string sealed = sealPayload(kSamplePayload, passphrase());
  // Status and elapsed seconds for each sender. Every thread writes only its own pair, so no
  // locking is needed.
  std::vector<std::pair<int, double>> answers(6);
  std::vector<std::thread> senders;
  for (auto& answer : answers) {
    senders.emplace_back([&] {
      const auto start = std::chrono::steady_clock::now();
      answer.first = ingest(service, server.mainKey, sealed, kSamplePayload.size()).status;
      answer.second = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    });
  }
  const auto start = std::chrono::steady_clock::now();
  // Sent while the six ingests are under way, so an answer within a second means that health does
  // not queue behind them.
  auto health = client(service)->Get("/vla/v3x/health");
  const double healthSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& t : senders) t.join();
  ASSERT_TRUE(health);
  EXPECT_LT(healthSeconds, 1.0);
  for (const auto& [status, seconds] : answers) {
    EXPECT_EQ(status, 503);
    EXPECT_LT(seconds, 2.5);
  }
  // The locker returns after its COMMIT, so from here on the table is free.
  locker.join();
  EXPECT_EQ(ingest(service, server.mainKey, sealed, kSamplePayload.size()).status, 200);
  EXPECT_EQ(count(service, "payloads"), 1);
}

// The database ended every connection of the service (as on its restart): the next requests are
// served on re-opened connections, not refused. Several ingests a round, so that each writer has
// prepared its statements before its connection is ended and must prepare them again.
TEST(CentralService, FirstRequestAfterTheDatabaseDroppedItsConnectionsIsServed) {
  CentralService service;
  const Registered server = service.registerServer();
  constexpr int kIngests = 6;
  for (int round = 0; round < 2; ++round) {
    // Ends each session of this database user except the one running the query. FILTER counts
    // those actually ended; a result of 0 would mean that the service had no connection to lose
    // and the round proved nothing.
    const auto ended = service.query(
        "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
        "WHERE usename = current_user AND pid <> pg_backend_pid()");
    EXPECT_NE(ended[0][0], "0");
    for (int i = 0; i < kIngests; ++i) {
      EXPECT_EQ(ingestPayload(service, server.mainKey).status, 200) << round << "/" << i;
    }
    auto health = client(service)->Get("/vla/v3x/health", {{"Authorization", "Bearer " + server.mainKey}});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    // An anonymous answer would also have status 200. The id shows that the key was recognised
    // after the connections were dropped.
    EXPECT_NE(health->body.find("|s:" + server.serverId), std::string::npos) << health->body;
  }
  // Each ingest was sealed anew, so two rounds of six must leave twelve payloads, none lost and
  // none merged.
  EXPECT_EQ(count(service, "payloads"), 2 * kIngests);
}

// Runs under region "eu" and checks the remaining registration, association and profile answers:
// first a table of requests that must leave no trace, apart from one stored profile, then an
// association that succeeds.
TEST(CentralService, AuthHealthAssociationAndProfile) {
  CentralService service(CentralOptions{.region = "eu"});
  const Registered server = service.registerServer();
  EXPECT_EQ(server.serverId.substr(0, 4), "srvE");
  auto c = client(service);
  auto auth = c->Get("/vla/v3x/auth/health");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->status, 200);
  // The region letter is the second field here, whereas in the other health answer it is the
  // third.
  EXPECT_EQ(split(auth->body, '|').at(1), "e");

  const httplib::Headers mainKey = {{"Authorization", "Bearer " + server.mainKey}};
  const httplib::Headers backKey = {{"Authorization", "Bearer " + server.backKey}};
  // The key cases differ on purpose: no key gives 401, while the backup key is known but not
  // entitled to associate and gives 403. The NUL profile is valid JSON, yet PostgreSQL text cannot
  // hold that character, so it has to be refused before it is stored.
  struct Case {
    const char* name;
    const char* path;
    httplib::Headers headers;
    std::string body;
    int status;
  } cases[] = {
      {"unknown email", "/vla/v3x/auth/associate", mainKey, R"({"email":"nobody@example.com"})", 404},
      {"email not text", "/vla/v3x/auth/associate", mainKey, R"({"email":7})", 400},
      {"association without key", "/vla/v3x/auth/associate", {}, R"({"email":"a@b"})", 401},
      {"association with the backup key", "/vla/v3x/auth/associate", backKey, R"({"email":"a@b"})", 403},
      {"profile not an object", "/vla/v3x/auth/profile", mainKey, R"({"pg_profile":[1]})", 400},
      {"profile not JSON", "/vla/v3x/auth/profile", mainKey, "pg_profile", 400},
      {"profile with NUL", "/vla/v3x/auth/profile", mainKey, R"({"pg_profile":{"a":"\u0000"}})", 400},
      {"registration an array", "/vla/v3x/auth/register", {}, "[]", 400},
      {"registration hostname not text", "/vla/v3x/auth/register", {}, R"({"hostname":5})", 400},
      {"registration without hostname", "/vla/v3x/auth/register", {}, R"({"os":"x"})", 400},
      {"profile stored", "/vla/v3x/auth/profile", mainKey,
       R"({"pg_profile":{"server_version":"15.8","extensions":["plpgsql"]}})", 200},
  };
  for (const auto& cs : cases) {
    auto res = c->Post(cs.path, cs.headers, cs.body, "application/json");
    ASSERT_TRUE(res) << cs.name;
    EXPECT_EQ(res->status, cs.status) << cs.name << ": " << res->body;
  }
  EXPECT_EQ(count(service, "associations"), 0);
  // Exactly one row, from the last case; the three bad profiles before it left nothing.
  EXPECT_EQ(service.query("SELECT server_id, profile->>'server_version' FROM profiles"),
            (std::vector<std::vector<std::string>>{{server.serverId, "15.8"}}));
  EXPECT_EQ(count(service, "servers"), 1);

  service.addAccount("Ops@Example.com");
  // Spaces around the address and different capitals must still find the account, and the stored
  // form is trimmed and lower-case.
  auto ok = c->Post("/vla/v3x/auth/associate", mainKey, R"({"email":" ops@example.COM "})", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(service.query("SELECT server_id, email FROM associations"),
            (std::vector<std::vector<std::string>>{{server.serverId, "ops@example.com"}}));
}

TEST(CentralService, ServesReleaseFilesFromItsDirectory) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vela-release-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // service starts.
  std::ofstream(dir + "/pg_vela_linux_amd64.version") << "3.16.132\n";
  // The literal is split because the E after \x7f would otherwise be read as another hex digit.
  // The explicit length of 11 (1 + 3 + 1 + 6) keeps the bytes after the embedded NUL.
  std::ofstream(dir + "/pg_vela_linux_amd64") << std::string("\x7f" "ELF\0binary", 11);
  std::filesystem::create_directory(dir + "/sub");
  {
    // Lives in an inner block so that the service is gone before its directory is removed.
    CentralService service(CentralOptions{.releaseDir = dir});
    auto c = client(service);
    auto version = c->Get("/pg_vela/latest/pg_vela_linux_amd64.version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(version->body, "3.16.132\n");
    auto binary = c->Get("/pg_vela/latest/pg_vela_linux_amd64");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->body, std::string("\x7f" "ELF\0binary", 11));
    // An absent file, a directory, a path with encoded slashes that would climb out of the
    // directory, and a name with a leading dot are answered alike.
    for (const char* path : {"/pg_vela/latest/pg_vela.version", "/pg_vela/latest/sub",
                             "/pg_vela/latest/..%2Fetc%2Fpasswd", "/pg_vela/latest/.hidden"}) {
      auto res = c->Get(path);
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 404) << path;
    }
  }
  std::filesystem::remove_all(dir);
}

// Three listeners share one port and differ by address, two with TLS and one plain. Faults are set
// and replaced one address at a time while the same service keeps running.
TEST(CentralService, FaultsArePerListener) {
  CentralService service(CentralOptions{.httpsAddresses = {"127.0.0.2", "127.0.0.3"},
                                        .httpAddresses = {"127.0.0.4"}});
  // Opens a new connection for each request, so one that a fault has closed cannot affect the next
  // check. The last address speaks plain HTTP and needs the other client type.
  auto healthOn = [&](const std::string& address) {
    if (address == "127.0.0.4") {
      httplib::Client plain(address, VELA_LOOPBACK_PORT);
      plain.set_read_timeout(5);
      return plain.Get("/vla/v3x/health");
    }
    return client(service, address)->Get("/vla/v3x/health");
  };
  service.setFault("127.0.0.2", Fault{.kind = Fault::Status, .status = 503});
  auto down = healthOn("127.0.0.2");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  auto other = healthOn("127.0.0.3");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200) << "the fault belongs to one listener";

  service.setFault("127.0.0.3", Fault{.kind = Fault::NotJSON});
  auto html = healthOn("127.0.0.3");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 200);
  EXPECT_TRUE(json::parse(html->body, nullptr, false).is_discarded());

  // Takes the place of the fault set on this listener just before; a listener has one fault at a
  // time.
  service.setFault("127.0.0.3", Fault{.kind = Fault::Oversized});
  auto big = healthOn("127.0.0.3");
  ASSERT_TRUE(big);
  EXPECT_GT(big->body.size(), 4u << 20);

  for (const char* address : {"127.0.0.2", "127.0.0.4"}) {
    service.setFault(address, Fault{.kind = Fault::Close});
    auto closed = healthOn(address);
    // The request must end without a response. The message reads the status only if there is one,
    // since an empty result cannot be dereferenced.
    EXPECT_FALSE(closed) << address << " answered " << (closed ? closed->status : 0);
  }

  // 600 ms is well below the client's 5 s read timeout, so the answer is late but still arrives.
  service.setFault("127.0.0.4", Fault{.kind = Fault::Delay, .delayMs = 600});
  const auto start = std::chrono::steady_clock::now();
  auto late = healthOn("127.0.0.4");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));

  // A default Fault clears the listener, whose connections the loop above had set to be closed.
  service.setFault("127.0.0.2", Fault{});
  auto cleared = healthOn("127.0.0.2");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->status, 200);
}

TEST(CentralService, TlsIsVersionOnePointThreeWithResumableSessions) {
  // The refused TLS 1.2 attempt goes to the second address, which keeps the handshake counts of
  // the first one exact.
  CentralService service(CentralOptions{.httpsAddresses = {"127.0.0.2", "127.0.0.3"}});
  const TlsVisit first = visit(service.caFile(), "127.0.0.2", nullptr);
  ASSERT_TRUE(first.connected);
  EXPECT_FALSE(first.resumed);
  // Must hold before the session is passed to OpenSSL on the next line.
  ASSERT_NE(first.session, nullptr);
  EXPECT_EQ(SSL_SESSION_is_resumable(first.session), 1) << "a TLS 1.3 ticket was issued";

  // Offering the session from the first visit is what allows the shortened handshake; the first
  // visit offered none and could not resume.
  const TlsVisit second = visit(service.caFile(), "127.0.0.2", first.session);
  ASSERT_TRUE(second.connected);
  EXPECT_TRUE(second.resumed);

  const TlsVisit old = visit(service.caFile(), "127.0.0.3", nullptr, TLS1_2_VERSION);
  EXPECT_FALSE(old.connected) << "TLS 1.2 is refused";

  // The flag selects resumed handshakes. The first address saw one full and one resumed, and the
  // refused attempt on the second is not counted as a full one.
  EXPECT_EQ(service.handshakes("127.0.0.2", false), 1);
  EXPECT_EQ(service.handshakes("127.0.0.2", true), 1);
  EXPECT_EQ(service.handshakes("127.0.0.3", false), 0);
  // The test owns the sessions that visit returned. The first is freed only now because the second
  // visit still needed it.
  SSL_SESSION_free(first.session);
  SSL_SESSION_free(second.session);
}

}  // namespace
}  // namespace vela::testing
