// Several pg_vela_central processes on one database, as real binaries over HTTPS on loopback:
// TLS tickets under a shared key file (resumed by another service, rotated with SIGHUP), the
// certificate reloaded with SIGHUP, panel sessions opened on one service and used on another,
// queued orders handed out once when both services are asked at the same moment, and the agent
// failing over from one service to another.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "base/build_settings.h"
#include "base/text.h"
#include "service/core/credentials.h"
#include "service/seal_for_test.h"
#include "support/central_service.h"
#include "support/scratch.h"
#include "support/tls_visit.h"

namespace vela::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Replaces a file the way an operator should: a new file renamed over the old one.
void replaceFile(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path + ".new", std::ios::binary);
    out << content;
  }
  fs::rename(path + ".new", path);
}

// A ticket key as `openssl rand 80` makes it.
std::string newTicketKey() {
  std::string key(80, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 80) != 1) throw std::runtime_error("RAND_bytes");
  return key;
}

std::string keyName(const std::string& keyFileBytes) { return keyFileBytes.substr(0, 16); }

std::unique_ptr<httplib::SSLClient> client(const CentralService& service, const std::string& address) {
  auto c = std::make_unique<httplib::SSLClient>(address, VELA_LOOPBACK_PORT);
  c->set_ca_cert_path(service.caFile().c_str());
  c->enable_server_certificate_verification(true);
  c->set_connection_timeout(10);
  c->set_read_timeout(20);
  return c;
}

TEST(SeveralInstances, TicketFromOneServiceResumesOnAnotherReadingTheSameKeyFile) {
  ScratchDir dir;
  const std::string key = newTicketKey();
  replaceFile(dir.file("ticket.key"), key);
  const std::vector<std::string> shared = {"--ticket-key-file", dir.file("ticket.key")};
  CentralService a({.httpsAddresses = {"127.0.0.2"}, .extraArgs = shared});
  CentralService b({.httpsAddresses = {"127.0.0.3"}, .extraArgs = shared}, a);

  const TlsVisit first = visit(a.caFile(), "127.0.0.2", nullptr);
  auto firstSession = owned(first);
  ASSERT_TRUE(first.connected);
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(first.ticketKeyName, keyName(key)) << "tickets are encrypted under the file's key";

  const TlsVisit onB = visit(b.caFile(), "127.0.0.3", firstSession.get());
  auto onBSession = owned(onB);
  ASSERT_TRUE(onB.connected);
  EXPECT_TRUE(onB.resumed) << "B resumes the ticket A issued";
  EXPECT_EQ(b.handshakes("127.0.0.3", true), 1);
  EXPECT_EQ(b.handshakes("127.0.0.3", false), 0);
  EXPECT_EQ(a.handshakes("127.0.0.2", false), 1);
}

TEST(SeveralInstances, ABadTicketKeyFileStopsTheStart) {
  ScratchDir dir;
  replaceFile(dir.file("short.key"), std::string(48, 'k'));
  for (const std::string& file : {dir.file("short.key"), dir.file("missing.key")}) {
    try {
      CentralService service({.extraArgs = {"--ticket-key-file", file}});
      ADD_FAILURE() << "started with " << file;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("pg_vela_central exited"), std::string::npos) << what;
      EXPECT_NE(what.find("ticket-key file " + file), std::string::npos) << what;
      if (file == dir.file("short.key")) {
        EXPECT_NE(what.find("holds 48 bytes, not 80"), std::string::npos) << what;
      }
    }
  }
}

TEST(SeveralInstances, RotatedTicketKeyIssuesNewTicketsAndStillResumesThePreviousKeys) {
  ScratchDir dir;
  const std::string k1 = newTicketKey(), k2 = newTicketKey(), k3 = newTicketKey();
  replaceFile(dir.file("ticket.key"), k1);
  CentralService service({.httpsAddresses = {"127.0.0.2"}, .extraArgs = {"--ticket-key-file", dir.file("ticket.key")}});
  const std::string ca = service.caFile();

  const TlsVisit underK1 = visit(ca, "127.0.0.2", nullptr);
  auto s1 = owned(underK1);
  ASSERT_TRUE(underK1.connected);
  ASSERT_EQ(underK1.ticketKeyName, keyName(k1));

  replaceFile(dir.file("ticket.key"), k2);
  EXPECT_EQ(service.reload(), "pg_vela_central: reloaded the TLS certificate, key and ticket keys");
  const TlsVisit fresh = visit(ca, "127.0.0.2", nullptr);
  auto s2 = owned(fresh);
  EXPECT_FALSE(fresh.resumed);
  EXPECT_EQ(fresh.ticketKeyName, keyName(k2)) << "new tickets are issued under the new key";
  const TlsVisit renewed = visit(ca, "127.0.0.2", s1.get());
  auto s1renewed = owned(renewed);
  EXPECT_TRUE(renewed.resumed) << "a ticket under the previous key still resumes";
  EXPECT_EQ(renewed.ticketKeyName, keyName(k2)) << "and is replaced by one under the new key";

  // A reload without a new file (a new certificate) keeps the previous key.
  EXPECT_EQ(service.reload(), "pg_vela_central: reloaded the TLS certificate, key and ticket keys");
  const TlsVisit stillK1 = visit(ca, "127.0.0.2", s1.get());
  auto stillK1Session = owned(stillK1);
  EXPECT_TRUE(stillK1.resumed);

  // Two rotations on, the first key is forgotten: a full handshake, a ticket under the newest.
  replaceFile(dir.file("ticket.key"), k3);
  service.reload();
  const TlsVisit tooOld = visit(ca, "127.0.0.2", s1.get());
  auto tooOldSession = owned(tooOld);
  ASSERT_TRUE(tooOld.connected);
  EXPECT_FALSE(tooOld.resumed);
  EXPECT_EQ(tooOld.ticketKeyName, keyName(k3));
  const TlsVisit previous = visit(ca, "127.0.0.2", s2.get());
  auto previousSession = owned(previous);
  EXPECT_TRUE(previous.resumed);

  // A broken file is refused with a log line, and the keys in use stay.
  replaceFile(dir.file("ticket.key"), k1.substr(0, 79));
  const std::string refused = service.reload();
  EXPECT_NE(refused.find("reload refused: the ticket-key file " + dir.file("ticket.key") + " holds 79 bytes, not 80"),
            std::string::npos)
      << refused;
  const TlsVisit afterRefusal = visit(ca, "127.0.0.2", s2.get());
  auto afterRefusalSession = owned(afterRefusal);
  EXPECT_TRUE(afterRefusal.resumed);
  EXPECT_EQ(afterRefusal.ticketKeyName, keyName(k3));
}

// A certificate for the loopback addresses signed by the test CA, with a serial of its own.
void makeCertificate(const std::string& dir, const std::string& serialHex) {
  const std::string ca = VELA_LOOPBACK_DIR;
  const std::string command =
      "cd '" + dir + "' && printf 'subjectAltName=IP:127.0.0.2\\nbasicConstraints=CA:FALSE\\n' > ext"
      " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout next.key"
      " -out next.csr -subj /CN=127.0.0.2 2>/dev/null"
      " && openssl x509 -req -in next.csr -CA '" + ca + "/ca.pem' -CAkey '" + ca + "/ca.key'"
      " -set_serial 0x" + serialHex + " -out next.pem -days 2 -extfile ext 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(SeveralInstances, ReloadTakesANewCertificateRefusesABrokenOneAndKeepsConnections) {
  ScratchDir dir;
  fs::copy_file(std::string(VELA_LOOPBACK_DIR) + "/server.pem", dir.file("cert.pem"));
  fs::copy_file(std::string(VELA_LOOPBACK_DIR) + "/server.key", dir.file("cert.key"));
  CentralService service({.httpsAddresses = {"127.0.0.2"},
                          // The kept connection must not idle out while the test makes a certificate.
                          .extraArgs = {"--cert", dir.file("cert.pem"), "--key", dir.file("cert.key"),
                                        "--idle-timeout-ms", "300000"}});
  const std::string ca = service.caFile();
  const TlsVisit before = visit(ca, "127.0.0.2", nullptr);
  auto beforeSession = owned(before);
  ASSERT_TRUE(before.connected);

  // A kept-alive connection opened before the reloads answers after them.
  auto kept = client(service, "127.0.0.2");
  kept->set_keep_alive(true);
  auto firstAnswer = kept->Get("/vla/v3x/health");
  ASSERT_TRUE(firstAnswer);
  ASSERT_EQ(firstAnswer->status, 200);

  replaceFile(dir.file("cert.pem"), "-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n");
  const std::string refused = service.reload();
  EXPECT_NE(refused.find("reload refused: cannot load the TLS certificate or key"), std::string::npos) << refused;
  const TlsVisit oldStays = visit(ca, "127.0.0.2", nullptr);
  auto oldStaysSession = owned(oldStays);
  ASSERT_TRUE(oldStays.connected);
  EXPECT_EQ(oldStays.certificateSerial, before.certificateSerial);

  makeCertificate(dir.path(), "5E1ECA");
  fs::rename(dir.file("next.key"), dir.file("cert.key"));
  fs::rename(dir.file("next.pem"), dir.file("cert.pem"));
  EXPECT_EQ(service.reload(), "pg_vela_central: reloaded the TLS certificate, key and ticket keys");
  const TlsVisit after = visit(ca, "127.0.0.2", nullptr);
  auto afterSession = owned(after);
  ASSERT_TRUE(after.connected);
  EXPECT_EQ(after.certificateSerial, "5E1ECA");
  // Without a key file the listener's own ticket keys survive the reload.
  const TlsVisit resumed = visit(ca, "127.0.0.2", beforeSession.get());
  auto resumedSession = owned(resumed);
  EXPECT_TRUE(resumed.resumed);

  auto secondAnswer = kept->Get("/vla/v3x/health");
  ASSERT_TRUE(secondAnswer);
  EXPECT_EQ(secondAnswer->status, 200);
  EXPECT_EQ(service.handshakes("127.0.0.2", false) + service.handshakes("127.0.0.2", true), 5)
      << "the kept connection made no second handshake";
}

TEST(SeveralInstances, PanelSessionOpenedOnOneServiceWorksOnTheOther) {
  CentralService a({.httpsAddresses = {"127.0.0.2"}});
  CentralService b({.httpsAddresses = {"127.0.0.3"}}, a);
  const Registered server = a.registerServer("shared-host");
  auto onA = client(a, "127.0.0.2");
  auto onB = client(b, "127.0.0.3");

  auto login = onA->Post("/vla/login?next=/vla/servers", {{"Sec-Fetch-Site", "same-origin"}},
                         "token=" + a.operatorToken(), "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 303);
  const std::string setCookie = login->get_header_value("Set-Cookie");
  const std::string cookie = setCookie.substr(0, setCookie.find(';'));
  const std::string sessionId = cookie.substr(cookie.find('=') + 1);
  ASSERT_EQ(sessionId.size(), 43u) << setCookie;
  // The database holds the session's hash, never its identifier.
  EXPECT_EQ(a.query("SELECT id_hash FROM panel_sessions"),
            (std::vector<std::vector<std::string>>{{central::keyHash(sessionId)}}));
  EXPECT_EQ(a.query("SELECT count(*) FROM panel_sessions WHERE position('" + sessionId + "' IN id_hash || form_token) > 0")[0][0],
            "0");

  auto list = onB->Get("/vla/servers", {{"Cookie", cookie}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << "B knows the session A opened";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list->body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9]+)\"")));
  const std::string formToken = m[1];
  auto queued = onB->Post("/vla/server/" + server.serverId + "/orders",
                          {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}},
                          "kind=command&word=profile&csrf=" + formToken, "application/x-www-form-urlencoded");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->status, 303);
  EXPECT_EQ(queued->get_header_value("Location"), "/vla/server/" + server.serverId + "?notice=queued");
  auto forged = onB->Post("/vla/server/" + server.serverId + "/orders",
                          {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}},
                          "kind=command&word=profile&csrf=" + std::string(43, 'x'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 403);
  EXPECT_EQ(a.query("SELECT count(*) FROM orders")[0][0], "1");

  // Logging out on B ends the session on A too.
  auto out = onB->Post("/vla/logout", {{"Sec-Fetch-Site", "same-origin"}, {"Cookie", cookie}},
                       "csrf=" + formToken, "application/x-www-form-urlencoded");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303);
  auto after = onA->Get("/vla/servers", {{"Cookie", cookie}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 303);
  EXPECT_EQ(a.query("SELECT count(*) FROM panel_sessions")[0][0], "0");

  // An expired row is never a session, and the next login deletes it.
  a.query("INSERT INTO panel_sessions (id_hash, form_token, expires_at) VALUES ('" +
          central::keyHash("expired-session") + "', 'f', now() - interval '1 second')");
  auto expired = onB->Get("/vla/servers", {{"Cookie", "vela_session=expired-session"}});
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->status, 303);
  auto again = onB->Post("/vla/login", {{"Sec-Fetch-Site", "same-origin"}}, "token=" + a.operatorToken(),
                         "application/x-www-form-urlencoded");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 303);
  EXPECT_EQ(a.query("SELECT count(*) FROM panel_sessions WHERE expires_at <= now()")[0][0], "0");
  EXPECT_EQ(a.query("SELECT count(*) FROM panel_sessions")[0][0], "1");

  // At most 1,000 sessions: a login past them drops the ones nearest their end.
  a.query("INSERT INTO panel_sessions (id_hash, form_token, expires_at) "
          "SELECT 'h' || i, 'f', now() + i * interval '1 minute' FROM generate_series(1, 1000) i");
  auto full = onA->Post("/vla/login", {{"Sec-Fetch-Site", "same-origin"}}, "token=" + a.operatorToken(),
                        "application/x-www-form-urlencoded");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 303);
  EXPECT_EQ(a.query("SELECT count(*) FROM panel_sessions")[0][0], "1000");
  EXPECT_EQ(a.query("SELECT string_agg(id_hash, ',' ORDER BY id_hash) FROM panel_sessions WHERE id_hash IN ('h1', 'h2', 'h3')"),
            (std::vector<std::vector<std::string>>{{"h3"}}));
}

const std::string kPayload =
    "#AALL150525101500316131abcdef123456SN\n"
    "CPU_USAGE|12.5|0.001\n"
    "#F03M150525101500316131abcdef123456SN|001|001|000|0.1234|001|0.005|0.000|0%\n";

TEST(SeveralInstances, AnOrderAskedForOnBothServicesAtOnceIsHandedOutOnce) {
  const CentralOptions options{.httpsAddresses = {"127.0.0.2"}, .threads = 16, .dbConnections = 8};
  CentralService a(options);
  CentralOptions onB = options;
  onB.httpsAddresses = {"127.0.0.3"};
  CentralService b(onB, a);
  const Registered server = a.registerServer("busy-host");
  const std::string passphrase = builtSettings().payloadPassphrase;

  constexpr int kRounds = 5;
  constexpr int kRequesters = 12;  // per service, each asking for the command and the action
  for (int round = 0; round < kRounds; ++round) {
    a.queueHealthCommand(server.serverId, "profile");
    b.queueAction(server.serverId, "pause", 60 + round, "window " + std::to_string(round));
    std::vector<std::string> sealed;
    for (int i = 0; i < 2 * kRequesters; ++i) sealed.push_back(sealPayload(kPayload, passphrase));
    std::atomic<int> commands{0}, actions{0}, failures{0};
    std::barrier start(2 * kRequesters);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2 * kRequesters; ++i) {
      threads.emplace_back([&, i] {
        auto c = client(i % 2 ? b : a, i % 2 ? "127.0.0.3" : "127.0.0.2");
        c->set_keep_alive(true);
        // Connected before the barrier, so the requests meet at the services, not at the handshakes.
        if (!c->Get("/vla/v3x/auth/health")) ++failures;
        start.arrive_and_wait();
        auto health = c->Get("/vla/v3x/health", {{"Authorization", "Bearer " + server.mainKey}});
        if (!health || health->status != 200) {
          ++failures;
        } else if (health->body.find("|c:profile|") != std::string::npos) {
          ++commands;
        }
        auto ingest = c->Post("/vla/v3x/ingest",
                              {{"Authorization", "Bearer " + server.mainKey},
                               {"X-Encrypted", "aes-256-gcm-zstd22"},
                               {"X-Original-Size", std::to_string(kPayload.size())}},
                              sealed[i], "application/octet-stream");
        if (!ingest || ingest->status != 200) {
          ++failures;
        } else if (json::parse(ingest->body).contains("action")) {
          ++actions;
        }
      });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0) << "round " << round;
    EXPECT_EQ(commands.load(), 1) << "round " << round;
    EXPECT_EQ(actions.load(), 1) << "round " << round;
  }
  EXPECT_EQ(a.query("SELECT count(*) FROM orders WHERE delivered_at IS NULL")[0][0], "0");
  EXPECT_EQ(a.query("SELECT count(*) FROM payloads")[0][0], std::to_string(kRounds * 2 * kRequesters));
}

// A scheduled run of the loopback agent, with -v so that a failure shows what it tried.
BinaryRun runAgent(const ScratchDir& dir) { return runLoopbackAgentIn(dir, {"-v", "-freq", "03m"}); }

// The TLS session states the agent saved for an address (its ticket file beside the executable:
// "PGSV", a version byte, a count byte, then per session its ticket and its state, each behind
// a 4-byte big-endian length).
std::vector<std::string> savedTickets(const ScratchDir& dir, const std::string& address) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("pg_vela.tls." + address + "_")) continue;
    const std::string bytes = dir.read(name);
    if (bytes.size() < 6 || bytes.substr(0, 4) != "PGSV") continue;
    size_t at = 6;
    auto field = [&]() -> std::optional<std::string> {
      if (at + 4 > bytes.size()) return std::nullopt;
      const size_t n = (size_t(uint8_t(bytes[at])) << 24) | (size_t(uint8_t(bytes[at + 1])) << 16) |
                       (size_t(uint8_t(bytes[at + 2])) << 8) | size_t(uint8_t(bytes[at + 3]));
      at += 4;
      if (at + n > bytes.size()) return std::nullopt;
      at += n;
      return bytes.substr(at - n, n);
    };
    for (int i = 0; i < static_cast<uint8_t>(bytes[5]); ++i) {
      auto ticket = field();
      auto state = field();
      if (!ticket || !state) break;
      out.push_back(*state);
    }
  }
  return out;
}

// The agent keeps its tickets per endpoint address, so a ticket resumes on another service when
// that service answers at the address the ticket came from: a service that took over the
// address of one that went away.
TEST(SeveralInstances, AgentFailsOverToAnotherServiceAndResumesATicketAnotherIssued) {
  ScratchDir keys, agentDir;
  replaceFile(keys.file("ticket.key"), newTicketKey());
  const std::vector<std::string> shared = {"--ticket-key-file", keys.file("ticket.key")};
  // Two metrics keep each run short.
  replaceFile(agentDir.file("pg_vela.onconfig"),
              "[BEGIN-EXECUTION-AREA]\n[03m]\nUPTIME\nCPU_CORES\n[END-EXECUTION-AREA]\n");
  CentralService a({.httpsAddresses = {"127.0.0.2"}, .extraArgs = shared});
  auto b = std::make_unique<CentralService>(CentralOptions{.httpsAddresses = {"127.0.0.3"}, .extraArgs = shared}, a);

  // The first run enrolls and delivers through A, the first endpoint of the catalogue.
  const BinaryRun first = runAgent(agentDir);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find("🌐 API: https://127.0.0.2:"), std::string::npos) << first.out << first.err;
  const std::string serverId = a.query("SELECT server_id FROM servers")[0][0];
  const int fullOnA = a.handshakes("127.0.0.2", false);
  EXPECT_GE(fullOnA, 1);

  // A goes away: the agent fails over to B, which knows the server from the shared database.
  a.stop();
  const BinaryRun second = runAgent(agentDir);
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("🌐 API: https://127.0.0.3:"), std::string::npos) << second.out << second.err;
  EXPECT_EQ(b->query("SELECT count(*) FROM payloads WHERE server_id = '" + serverId + "'")[0][0], "2");
  EXPECT_EQ(b->query("SELECT count(*) FROM servers")[0][0], "1") << "no second enrollment";

  // C takes over A's address; B goes away. The sessions the agent saved for that address were
  // issued by A (C has not issued any yet): each resumes on C.
  CentralService c({.httpsAddresses = {"127.0.0.2"}, .extraArgs = shared}, a);
  b.reset();
  const std::vector<std::string> saved = savedTickets(agentDir, "127.0.0.2");
  ASSERT_FALSE(saved.empty());
  for (const std::string& state : saved) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(state.data());
    SessionPtr session(d2i_SSL_SESSION(nullptr, &bytes, static_cast<long>(state.size())), SSL_SESSION_free);
    ASSERT_NE(session, nullptr);
    const TlsVisit onC = visit(c.caFile(), "127.0.0.2", session.get());
    auto onCSession = owned(onC);
    EXPECT_TRUE(onC.resumed) << "a session the agent saved from A resumes on C";
  }
  EXPECT_EQ(c.handshakes("127.0.0.2", false), 0);

  // And the agent's own run fails over back to that address and resumes there.
  const int resumedBefore = c.handshakes("127.0.0.2", true);
  const BinaryRun third = runAgent(agentDir);
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_NE(third.out.find("🌐 API: https://127.0.0.2:"), std::string::npos) << third.out << third.err;
  EXPECT_GT(c.handshakes("127.0.0.2", true), resumedBefore) << third.out << third.err;
  EXPECT_EQ(c.query("SELECT count(*) FROM payloads WHERE server_id = '" + serverId + "'")[0][0], "3");
}

}  // namespace
}  // namespace vela::testing
