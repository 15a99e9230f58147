#include "central/delivery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "central/seal.h"
#include "support/scratch.h"

namespace vela {
namespace {

using std::chrono::milliseconds;

const std::vector<std::string> kRegion = {"https://api1.t/vla/v3x/ingest",
                                          "https://api2.t/vla/v3x/ingest",
                                          "https://api3.t/vla/v3x/ingest"};

struct Answer {
  long status = 0;  // 0: no answer
  std::string body;
  milliseconds takes{20};
  bool cutOff = false;  // the body did not arrive whole (over the cap, or cut short)
};

// A scripted central service over a virtual clock: requests and pauses advance the clock, so
// deadlines of minutes are tested in no time.
class DeliveryHarness {
 public:
  DeliveryHarness() : client_([this](const HttpRequest& r) { return answer(r); }) {
    clock_.now = [this] { return start_ + virtual_; };
    clock_.sleep = [this](milliseconds d) {
      pauses.push_back(d);
      virtual_ += d;
    };
    clock_.unixSeconds = [] { return int64_t{1000}; };
    ctx.collectionStart = start_;
    ctx.ingestKey = "main-key";
    ctx.ingestKeyBack = "back-key";
    ctx.hostName = "db1";
    ctx.displayLanguage = "en-AU";
    ctx.endpoints = {kRegion[0], kRegion[2], kRegion[1]};
  }

  Result<Flow> deliver(std::string_view band = "03m") {
    DeliveryEnv env{.ctx = ctx,
                    .client = client_,
                    .clock = clock_,
                    .regionURLs = kRegion,
                    .plainHTTPFallback = plainFallback,
                    .state = state,
                    .storeChannel = [this](int c) { channel = c; },
                    .enroll = enroll,
                    .printSummary = [this](std::string_view, size_t plain, size_t sealed) {
                      summaries.push_back({plain, sealed});
                    },
                    .spool = spool};
    ::testing::internal::CaptureStdout();
    auto result = sendIngestWithFailover(env, payload, band);
    console = ::testing::internal::GetCapturedStdout();
    return result;
  }

  std::string header(size_t request, const std::string& name) const {
    for (const auto& [n, v] : requests.at(request).headers) {
      if (n == name) return v;
    }
    return "<absent>";
  }
  void advance(milliseconds d) { virtual_ += d; }

  RunContext ctx;
  bool plainFallback = false;
  LocalState state;
  std::function<Result<std::string>(RunContext&)> enroll;
  Spool* spool = nullptr;
  std::string payload = "#pgv|3.16.131|03m|db1\nCPU|1\n#END|1\n";
  // Per URL, answers in turn (the last repeats); a URL without a script gets no answer.
  std::map<std::string, std::vector<Answer>> script;
  std::vector<HttpRequest> requests;
  std::vector<milliseconds> pauses;
  std::vector<std::pair<size_t, size_t>> summaries;
  int channel = 0;
  std::string console;

 private:
  Result<HttpResponse> answer(const HttpRequest& r) {
    requests.push_back(r);
    auto& answers = script[r.url];
    Answer a = answers.empty() ? Answer{0, "", r.timeout} : answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    if (a.status == 0) {
      virtual_ += std::min(a.takes, r.timeout);
      return fail("POST " + r.url + ": Connection refused");
    }
    virtual_ += a.takes;
    if (a.cutOff) return HttpResponse{a.status, a.body, "POST " + r.url + ": reading body: answer larger than 1048576 bytes"};
    return HttpResponse{a.status, a.body, std::nullopt};
  }

  SteadyTime start_ = std::chrono::steady_clock::now();
  milliseconds virtual_{0};
  CentralClock clock_;
  CentralClient client_;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(Delivery, FailsOverInListOrderAndStoresTheCatalogueChannel) {
  DeliveryHarness h;
  h.script[kRegion[0]] = {{0, "", milliseconds(4000)}};
  h.script[kRegion[2]] = {{200, R"({"ack_id":"ack-1","server_id_ext":"srvB0042","telemetry":{"ciclo_total_ms":12,"rtt_ms":3,"latencia_rede_ms":2}})"}};
  auto result = h.deliver();
  ASSERT_TRUE(result.has_value()) << result.error().message() << h.console;
  EXPECT_EQ(*result, Flow::Continue);
  ASSERT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.requests[0].url, kRegion[0]);
  EXPECT_EQ(h.requests[0].timeout, milliseconds(4000));
  EXPECT_EQ(h.channel, 3);
  EXPECT_EQ(h.ctx.ackID, "ack-1");
  EXPECT_EQ(h.ctx.serverID, "srvB0042");
  EXPECT_EQ(h.ctx.acceptedIngestKey, "main-key");
  ASSERT_EQ(h.summaries.size(), 1u);
  EXPECT_EQ(h.summaries[0].first, h.payload.size());
  EXPECT_NE(h.console.find("📡 Telemetry: Cycle: 12ms | Network: 2ms | RTT health: 3ms | RTT ingest: 0.02s"),
            std::string::npos)
      << h.console;
  EXPECT_NE(h.console.find("🔄 API-Response: 200 OK"), std::string::npos);
}

TEST(Delivery, EveryEndpointRefusingGivesFourRoundsWithBackoffAndTheLastError) {
  DeliveryHarness h;
  auto result = h.deliver();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(),
            "ingest falhou em todas as APIs (4 rodadas/deadline): ❌ API error: POST " + kRegion[1] +
                ": Connection refused");
  EXPECT_EQ(h.requests.size(), 12u);
  EXPECT_EQ(h.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000)}));
  EXPECT_EQ(count(h.console, "🌐 API: "), 12u);
  EXPECT_EQ(count(h.console, "🚀 Sending payload: FAIL"), 12u);
  EXPECT_NE(h.console.find("ingest: rodada 1 sem sucesso — backoff 1s, tentando de novo..."), std::string::npos);
  EXPECT_NE(h.console.find("ingest: rodada 3 sem sucesso — backoff 4s, tentando de novo..."), std::string::npos);
  // No plain-HTTP retry unless the build asks for one.
  EXPECT_EQ(h.console.find("HTTPS falhou"), std::string::npos);
  EXPECT_EQ(h.channel, 0);
}

TEST(Delivery, DeadlineCutsRoundsPausesAndAttemptLimits) {
  {
    // 01m: 50 s of budget; every attempt hangs for its full limit of 4 s.
    DeliveryHarness h;
    auto result = h.deliver("01m");
    ASSERT_FALSE(result.has_value());
    // Rounds of 12 s and pauses of 1 and 2 s: 12+1+12+2+12 = 39 s; a 4-second pause would end
    // at 43 s and is taken, leaving 7 s: two attempts of 4 and 3 s.
    EXPECT_EQ(h.pauses, (std::vector<milliseconds>{milliseconds(1000), milliseconds(2000), milliseconds(4000)}));
    ASSERT_EQ(h.requests.size(), 11u);
    EXPECT_EQ(h.requests.back().timeout, milliseconds(3000));
  }
  {
    // A pause that would end at the deadline is not taken.
    DeliveryHarness h;
    h.advance(std::chrono::seconds(43) + milliseconds(0));
    auto result = h.deliver("01m");  // 7 s left: one round of 4 + 3 s, then no pause
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(h.pauses.empty());
    EXPECT_EQ(h.requests.size(), 2u);
  }
  {
    // Collection already ran past the deadline: nothing is sent.
    DeliveryHarness h;
    h.advance(std::chrono::seconds(171));
    auto result = h.deliver("all");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "ingest falhou em todas as APIs (4 rodadas/deadline): <nil>");
    EXPECT_TRUE(h.requests.empty());
  }
}

TEST(Delivery, RejectedMainKeyFallsBackToTheBackupKeyForTheRestOfTheRun) {
  {
    DeliveryHarness h;
    h.script[kRegion[0]] = {{401, "bad key"}, {200, R"({"ack_id":"a2"})"}};
    auto result = h.deliver();
    ASSERT_TRUE(result.has_value()) << h.console;
    ASSERT_EQ(h.requests.size(), 2u);
    EXPECT_EQ(h.header(0, "Authorization"), "Bearer main-key");
    EXPECT_EQ(h.header(0, "X-Ingestkey-Fallback"), "<absent>");
    EXPECT_EQ(h.header(1, "Authorization"), "Bearer back-key");
    EXPECT_EQ(h.header(1, "X-Ingestkey-Fallback"), "secondary");
    EXPECT_EQ(h.ctx.acceptedIngestKey, "back-key");
    EXPECT_EQ(h.ctx.ackID, "a2");
    EXPECT_NE(h.console.find("🚀 Sending payload: OK (SECONDARY INGESTKEY)"), std::string::npos);
    EXPECT_NE(h.console.find("⚠️ PRIMARY INGESTKEY EXPIRED - Update your main ingestkey"), std::string::npos);
    EXPECT_EQ(h.summaries.size(), 1u);
  }
  {
    DeliveryHarness h;
    h.script[kRegion[0]] = {{403, "no"}};
    h.script[kRegion[2]] = {{403, "still no"}};
    h.script[kRegion[1]] = {{403, "never"}};
    auto result = h.deliver();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(h.ctx.activeKeySlot, 2);
    // The backup retry, then every later attempt sends the backup key in its first request.
    EXPECT_EQ(h.header(1, "X-Ingestkey-Fallback"), "secondary");
    EXPECT_EQ(h.header(2, "Authorization"), "Bearer back-key");
    EXPECT_EQ(h.header(2, "X-Ingestkey-Fallback"), "<absent>");
    EXPECT_EQ(h.requests.size(), 13u);
    EXPECT_EQ(count(h.console, "Primary ingestkey rejected"), 1u);
    EXPECT_NE(result.error().message().find("❌ API error: 403 - never"), std::string::npos);
  }
}

TEST(Delivery, KeysTravelInTransmissionForm) {
  EXPECT_EQ(compressIngestkeyForTransmission(std::string(63, 'k')), std::string(63, 'k'));
  // MD5 of 64 "k": URL-safe base64 without padding.
  std::string digest = compressIngestkeyForTransmission(std::string(64, 'k'));
  EXPECT_EQ(digest.size(), 22u);
  EXPECT_EQ(digest.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(compressIngestkeyForTransmission("The quick brown fox jumps over the lazy dog, and then "
                                             "a second time"),
            compressIngestkeyForTransmission("The quick brown fox jumps over the lazy dog, and then "
                                             "a second time"));
  EXPECT_EQ(compressIngestkeyForTransmission(std::string(64, 'a')), "AUhC1IC1cUlaSgNjeT9zZw");

  DeliveryHarness h;
  h.plainFallback = true;
  h.ctx.ingestKey = std::string(64, 'a');
  h.ctx.traceID = "trace-1";
  h.ctx.healthRttMs = 17;
  h.ctx.localIP = "";
  h.script[kRegion[0]] = {{0, "", milliseconds(20)}};
  h.script["http://api1.t/vla/v3x/ingest"] = {{200, "not json"}};
  auto result = h.deliver();
  ASSERT_TRUE(result.has_value()) << h.console;
  ASSERT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.header(0, "Authorization"), "Bearer AUhC1IC1cUlaSgNjeT9zZw");
  EXPECT_EQ(h.header(0, "X-Host-Name"), "db1");
  EXPECT_EQ(h.header(0, "X-Local-IP"), "");
  EXPECT_EQ(h.header(0, "X-Original-Size"), std::to_string(h.payload.size()));
  EXPECT_NE(h.requests[0].body.size(), h.payload.size());
  EXPECT_EQ(h.header(0, "X-Collector-Id"), "pgv|3.16.131|03m|db1");
  EXPECT_EQ(h.header(0, "X-Health-NanoId"), "trace-1");
  EXPECT_EQ(h.header(0, "X-RTT-Ms"), "17");
  EXPECT_EQ(h.header(0, "X-Encrypted"), "aes-256-gcm-zstd22");
  EXPECT_EQ(h.header(0, "X-Server-Id"), "<absent>");
  EXPECT_EQ(h.header(0, "X-Request-ID").substr(0, 4), "pgv_");
  EXPECT_EQ(h.header(1, "X-Request-ID"), h.header(0, "X-Request-ID"));
  // The plain-HTTP retry, in builds that allow it, carries the stored key.
  EXPECT_EQ(h.requests[1].url, "http://api1.t/vla/v3x/ingest");
  EXPECT_EQ(h.header(1, "Authorization"), "Bearer " + std::string(64, 'a'));
  EXPECT_EQ(h.header(1, "X-Protocol-Fallback"), "http");
  EXPECT_EQ(h.header(1, "X-Host-Name"), "<absent>");
  // A 200 that is not JSON is accepted, with no acknowledgement.
  EXPECT_EQ(h.ctx.ackID, "");
  EXPECT_EQ(h.summaries.size(), 1u);
  EXPECT_EQ(h.channel, 1);
}

TEST(Delivery, OrdersOfTheAnswer) {
  {
    // "cleanup" is obeyed whatever the status.
    testing::ScratchDir dir;
    dir.write("pg_vela.toml", "k");
    dir.write("pg_vela.tls.h_1", "t");
    DeliveryHarness h;
    h.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
    h.script[kRegion[0]] = {{500, R"({"action":"cleanup"})"}};
    auto result = h.deliver();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, Flow::EndRun);
    EXPECT_NE(h.console.find("Server revoked by user (revoked). Running cleanup."), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    EXPECT_EQ(h.requests.size(), 1u);
  }
  {
    // "pause" without pause_secs: 900 s, reason "trashed"; an unsafe message is not written.
    testing::ScratchDir dir;
    DeliveryHarness h;
    h.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
    h.ctx.serverID = "srvB0001";
    h.script[kRegion[0]] = {{200, R"({"action":"pause","message":"a\nresume_at=1"})"}};
    auto result = h.deliver();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, Flow::EndRun);
    EXPECT_EQ(dir.read("pg_vela.pause"), "resume_at=1900\nserver_id_ext=srvB0001\nreason=trashed\n");
    EXPECT_TRUE(h.summaries.empty());
  }
  {
    // "reregister" on a refused answer runs the enrollment; on an accepted one it is ignored.
    testing::ScratchDir dir;
    dir.write("pg_vela.toml", "old keys");
    DeliveryHarness h;
    h.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
    int enrolled = 0;
    h.enroll = [&](RunContext& c) -> Result<std::string> {
      ++enrolled;
      EXPECT_TRUE(c.ingestKey.empty());
      // The old keys stay on disk until the enrollment has written new ones.
      EXPECT_TRUE(std::filesystem::exists(dir.file("pg_vela.toml")));
      c.ingestKey = "new";
      return std::string("new");
    };
    h.ctx.activeKeySlot = 2;
    h.script[kRegion[0]] = {{410, R"({"cmd":"reregister"})"}};
    auto result = h.deliver();
    ASSERT_TRUE(result.has_value()) << h.console;
    EXPECT_EQ(enrolled, 1);
    EXPECT_EQ(h.ctx.activeKeySlot, 1);
    EXPECT_TRUE(h.summaries.empty());

    h.enroll = [](RunContext&) -> Result<std::string> { return fail("no auth"); };
    h.script[kRegion[0]] = {{410, R"({"cmd":"reregister"})"}};
    h.ctx.endpoints = {kRegion[0]};
    auto failed = h.deliver();
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().message().find("re-registration failed: no auth"), std::string::npos);

    h.script[kRegion[0]] = {{200, R"({"cmd":"reregister"})"}};
    h.enroll = nullptr;
    EXPECT_TRUE(h.deliver().has_value());
  }
}

TEST(Delivery, OversizedOrHostileAnswersAreNotActedOn) {
  DeliveryHarness h;
  h.ctx.endpoints = {kRegion[0]};
  h.script[kRegion[0]] = {{502, "\x1b]0;owned\x07 bad gateway"}};
  auto result = h.deliver("01m");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(h.console.find("\x1b]0;"), std::string::npos);
  EXPECT_NE(result.error().message().find("❌ API error: 502 - ?]0;owned? bad gateway"), std::string::npos);
  EXPECT_EQ(h.requests.front().maxBodyBytes, size_t{1} << 20);
}

// Faults of answers that a hostile or broken service gives.
TEST(Delivery, AnswersAtTheEdges) {
  {
    // Telemetry beyond 2^31 ms is printed whole.
    DeliveryHarness h;
    h.script[kRegion[0]] = {{200, R"({"telemetry":{"ciclo_total_ms":3000000000,"rtt_ms":4294967296,"latencia_rede_ms":-5}})"}};
    ASSERT_TRUE(h.deliver().has_value());
    EXPECT_NE(h.console.find("Cycle: 3000000000ms | Network: -5ms | RTT health: 4294967296ms | RTT ingest: "),
              std::string::npos)
        << h.console;
  }
  {
    // An accepted answer whose body goes past the cap is an acceptance: sent once, summary
    // printed, one warning; its body (and any order in it) is not acted on.
    DeliveryHarness h;
    h.script[kRegion[0]] = {{200, R"({"action":"cleanup")", milliseconds(20), true}};
    auto result = h.deliver();
    ASSERT_TRUE(result.has_value()) << h.console;
    EXPECT_EQ(*result, Flow::Continue);
    EXPECT_EQ(h.requests.size(), 1u) << h.console;
    EXPECT_EQ(h.summaries.size(), 1u);
    EXPECT_EQ(h.channel, 1);
    EXPECT_EQ(count(h.console, "answer body ignored"), 1u) << h.console;
  }
  {
    // A refusal whose body is cut off is still no answer to act on: the next endpoint is tried.
    DeliveryHarness h;
    h.script[kRegion[0]] = {{500, R"({"action":"cleanup")", milliseconds(20), true}};
    h.script[kRegion[2]] = {{200, "{}"}};
    ASSERT_TRUE(h.deliver().has_value()) << h.console;
    EXPECT_EQ(h.requests.size(), 2u);
  }
  {
    // A pause of INT64_MAX seconds is clamped to 30 days instead of overflowing into the past.
    testing::ScratchDir dir;
    DeliveryHarness h;
    h.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
    h.ctx.serverID = "srvB0001";
    h.script[kRegion[0]] = {{200, R"({"action":"pause","pause_secs":9223372036854775807})"}};
    ASSERT_EQ(h.deliver(), Flow::EndRun);
    EXPECT_EQ(dir.read("pg_vela.pause"), "resume_at=2593000\nserver_id_ext=srvB0001\nreason=trashed\n");
    EXPECT_NE(h.console.find("Pausing 2592000s."), std::string::npos) << h.console;
  }
  {
    // A failed ordered re-registration ends the delivery: no attempt goes out with blank keys.
    DeliveryHarness h;
    h.enroll = [](RunContext&) -> Result<std::string> { return fail("error saving config: locked"); };
    h.script[kRegion[0]] = {{410, R"({"cmd":"reregister"})"}};
    auto result = h.deliver();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(h.requests.size(), 1u) << h.console;
    EXPECT_NE(result.error().message().find("re-registration failed: error saving config: locked"),
              std::string::npos);
  }
}

// Payloads kept through an outage: kept when every round failed, sent after the next accepted
// delivery, oldest first, with their own headers.
class SpoolDelivery : public ::testing::Test {
 protected:
  SpoolDelivery() : spool(dir.file("pg_vela.spool"), {.maxPayloads = 10, .maxBytes = 1 << 20}) {}

  // One run of band `band` whose payload names itself; `up` decides whether the service answers.
  Result<Flow> run(DeliveryHarness& h, const std::string& name, std::string_view band, bool up) {
    h.spool = &spool;
    h.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
    h.ctx.endpoints = {kRegion[0]};
    h.ctx.regionCode = "br";
    h.payload = "#AALL" + name + "\nCPU|" + name + "\n#END\n";
    if (up) h.script[kRegion[0]] = {{200, R"({"ack_id":"a"})"}};
    return h.deliver(band);
  }
  // The X-Collector-Id of every request of a harness, in order.
  static std::vector<std::string> collectors(const DeliveryHarness& h) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < h.requests.size(); ++i) ids.push_back(h.header(i, "X-Collector-Id"));
    return ids;
  }

  testing::ScratchDir dir;
  Spool spool;
};

TEST_F(SpoolDelivery, OutageOfThreeRunsThenRecoverySendsAllFourInOrder) {
  for (const char* name : {"run1", "run2", "run3"}) {
    DeliveryHarness down;
    ASSERT_FALSE(run(down, name, name == std::string("run2") ? "05m" : "01m", false).has_value());
    EXPECT_NE(down.console.find("SPOOL: payload kept for a later delivery"), std::string::npos)
        << down.console;
  }
  ASSERT_EQ(spool.count(), 3u);
  for (const auto& e : std::filesystem::directory_iterator(dir.file("pg_vela.spool"))) {
    EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << e.path();
    // Nothing of the payload is readable at rest.
    EXPECT_EQ(dir.read("pg_vela.spool/" + e.path().filename().string()).find("CPU|"),
              std::string::npos);
  }
  EXPECT_EQ(std::filesystem::status(dir.file("pg_vela.spool")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  DeliveryHarness up;
  auto result = run(up, "run4", "01m", true);
  ASSERT_TRUE(result.has_value()) << up.console;
  EXPECT_EQ(collectors(up), (std::vector<std::string>{"AALLrun4", "AALLrun1", "AALLrun2", "AALLrun3"}));
  // Each with its own band, size and body, to the endpoint that accepted.
  EXPECT_EQ(up.header(2, "X-Frequency"), "05m");
  EXPECT_EQ(up.header(1, "X-Original-Size"), std::to_string(up.payload.size()));
  for (const auto& r : up.requests) EXPECT_EQ(r.url, kRegion[0]);
  EXPECT_NE(up.requests[1].body, up.requests[2].body);
  EXPECT_EQ(spool.count(), 0u);
  // The line comes after the summary, and says what happened.
  EXPECT_EQ(up.summaries.size(), 1u);
  EXPECT_TRUE(up.console.ends_with("📦 Spool: 3 resent | 0 still kept\n")) << up.console;

  // The next run has nothing kept and prints no spool line.
  DeliveryHarness next;
  ASSERT_TRUE(run(next, "run5", "01m", true).has_value());
  EXPECT_EQ(next.requests.size(), 1u);
  EXPECT_EQ(next.console.find("Spool"), std::string::npos);
}

TEST_F(SpoolDelivery, ResendOutcomes) {
  for (const char* name : {"old1", "old2", "old3", "old4"}) {
    DeliveryHarness down;
    (void)run(down, name, "01m", false);
  }
  ASSERT_EQ(spool.count(), 4u);
  // A corrupt file and a payload of another region: the first is dropped with a warning, the
  // second is never sent here and stays.
  std::vector<SpooledPayload> kept = spool.load();
  dir.write("pg_vela.spool/" + kept[1].name, "PGVSPOOL 1\nband=01m\n\nnot sealed");
  SpooledPayload foreign = kept[2];
  foreign.region = "au";
  dir.write("pg_vela.spool/" + kept[2].name, formatSpoolFile(foreign));

  // old1 is refused as malformed (dropped), old4 meets a rate limit (kept, resend stops).
  DeliveryHarness up;
  up.spool = &spool;
  up.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
  up.ctx.endpoints = {kRegion[0]};
  up.ctx.regionCode = "br";
  up.script[kRegion[0]] = {{200, "{}"}, {400, "bad payload"}, {429, ""}};
  ASSERT_TRUE(up.deliver("01m").has_value()) << up.console;
  EXPECT_EQ(collectors(up).size(), 3u) << up.console;  // current, old1, old4
  EXPECT_NE(up.console.find("SPOOL: corrupt spool file " + kept[1].name + " dropped"), std::string::npos)
      << up.console;
  EXPECT_NE(up.console.find("refused (HTTP 400), dropped: bad payload"), std::string::npos) << up.console;
  EXPECT_TRUE(up.console.ends_with("📦 Spool: 0 resent | 2 still kept\n")) << up.console;
  std::vector<SpooledPayload> left = spool.load();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].region, "au");
  EXPECT_EQ(left[1].collectorID, "AALLold4");
}

TEST_F(SpoolDelivery, RevocationDuringAnOutageLeavesNoSpool) {
  DeliveryHarness down;
  (void)run(down, "kept", "01m", false);
  ASSERT_EQ(spool.count(), 1u);
  DeliveryHarness revoked;
  revoked.script[kRegion[0]] = {{403, R"({"action":"cleanup"})"}};
  revoked.spool = &spool;
  revoked.state = {dir.path(), dir.file("pg_vela.toml"), dir.file("pg_vela.id"), {}, {}};
  revoked.ctx.endpoints = {kRegion[0]};
  ASSERT_EQ(revoked.deliver("01m"), Flow::EndRun);
  EXPECT_FALSE(std::filesystem::exists(dir.file("pg_vela.spool")));
  EXPECT_EQ(revoked.requests.size(), 1u);
}

}  // namespace
}  // namespace vela
