// The checks the service makes of outside input before anything is stored: the nesting of JSON
// bodies, the admin listener's orders, the registration allowance per address, and the answer
// to each kind of storage failure.
#include <gtest/gtest.h>

#include "service/api/api.h"
#include "service/core/bounded_json.h"
#include "service/core/orders.h"
#include "service/core/rate_limit.h"
#include "service/http/routes.h"

namespace vela::central {
namespace {

// 64 levels is the deepest nesting accepted, and arrays and objects count alike. In the string
// case the real depth is 1: the escaped quote must not end the string, or the bracket after it
// would be taken for structure.
TEST(BoundedJson, RefusesDeepNestingBeforeParsing) {
  struct Case {
    const char* name;
    std::string text;
    int status;  // 0: parsed
  } cases[] = {
      {"64 levels", std::string(64, '[') + std::string(64, ']'), 0},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), 400},
      {"80,000 levels, never closed", std::string(80000, '['), 400},
      {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\\\"[\"]", 0},
      {"objects count too", std::string(65, '{'), 400},
      {"not JSON", "{\"a\":", 400},
  };
  for (const auto& c : cases) {
    auto parsed = parseBoundedJson(c.text);
    EXPECT_EQ(parsed ? 0 : parsed.error().status, c.status) << c.name;
  }
}

// Messages are compared word for word, so rewording one in parseAdminOrder means changing its row
// here. The pause limit is 30 * 86400 = 2592000 s. 18446744073709551615 is 2^64 - 1, which would
// turn into -1 in a signed 64-bit integer; it must get the range message, not the whole-number
// one. The deep case is an array as well, yet expects the nesting message, so depth is judged
// before the object check.
TEST(AdminOrder, AcceptsWhatAnAgentActsOnAndNothingElse) {
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"command", R"({"server_id_ext":"srvB1","kind":"command","word":"profile"})", nullptr},
      {"pause", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":60,"message":" m "})", nullptr},
      {"cleanup", R"({"server_id_ext":"srvB1","kind":"action","action":"cleanup"})", nullptr},
      {"reregister", R"({"server_id_ext":"srvB1","kind":"reregister"})", nullptr},
      {"unknown word", R"({"server_id_ext":"srvB1","kind":"command","word":"rm -rf"})", "unknown command word"},
      {"unknown action", R"({"server_id_ext":"srvB1","kind":"action","action":"halt"})", "action must be pause or cleanup"},
      {"unknown kind", R"({"server_id_ext":"srvB1","kind":"other"})", "unknown order kind"},
      {"pause of 0 s", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":0})", "pause_secs must be within 1 and 2592000"},
      {"pause past 30 days", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":2592001})", "pause_secs must be within 1 and 2592000"},
      {"pause past 64 bits", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":18446744073709551615})", "pause_secs must be within 1 and 2592000"},
      {"pause as text", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":"60"})", "pause_secs must be a whole number"},
      {"pause as fraction", R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":1.5})", "pause_secs must be a whole number"},
      {"word not text", R"({"server_id_ext":"srvB1","kind":"command","word":7})", "order members must be text"},
      {"kind not text", R"({"server_id_ext":"srvB1","kind":["command"]})", "order members must be text"},
      {"message too long", (std::string(R"({"server_id_ext":"srvB1","kind":"action","action":"cleanup","message":")") + std::string(201, 'm') + "\"}"), "action message too long"},
      {"bad server id", R"({"server_id_ext":"srvB1'--","kind":"reregister"})", "order needs a valid server_id_ext"},
      {"no server id", R"({"kind":"reregister"})", "order needs a valid server_id_ext"},
      {"an array", R"([1])", "order must be a JSON object"},
      {"deep", std::string(200, '[') + std::string(200, ']'), "JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    auto order = parseAdminOrder(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(order) << c.name << ": " << (order ? "" : order.error().message);
    } else {
      // Fatal, because the lines below read error(), which exists only on a refused order; the
      // remaining cases are then not run.
      ASSERT_FALSE(order) << c.name;
      EXPECT_EQ(order.error().status, 400) << c.name;
      EXPECT_EQ(order.error().message, c.error) << c.name;
    }
  }
  // Acceptance alone does not show what was stored, so the pause body is parsed again and its
  // members are checked. The action's name lands in word, the same member a command uses, with
  // kind telling them apart, and the message " m " comes back trimmed.
  auto pause = parseAdminOrder(R"({"server_id_ext":"srvB1","kind":"action","action":"pause","pause_secs":60,"message":" m "})");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->serverId, "srvB1");
  EXPECT_EQ(pause->order.kind, Order::Kind::Action);
  EXPECT_EQ(pause->order.word, "pause");
  EXPECT_EQ(pause->order.pauseSecs, 60);
  EXPECT_EQ(pause->order.message, "m");
}

// Burst 3, 6 a minute (one token every 10 s), on a clock the test moves.
TEST(RateLimiter, ABurstThenOneTokenPerIntervalPerAddress) {
  // At 4 s address a has regained 0.4 of a token, and the missing 0.6 takes 6 s more. The take at
  // 10 s succeeds only because the refused ones at 0 and 4 s cost nothing. By 1000 s 99 more
  // tokens would have accrued, but the burst caps them at 3, so the fourth take there waits again.
  RateLimiter limiter(RateSettings{6, 3, 100000});
  struct Step {
    const char* address;
    double at;
    std::optional<int> wait;
  } steps[] = {
      {"a", 0, std::nullopt}, {"a", 0, std::nullopt}, {"a", 0, std::nullopt},
      {"a", 0, 10},           {"b", 0, std::nullopt},  // another address has its own bucket
      {"a", 4, 6},            {"a", 10, std::nullopt}, {"a", 10, 10},
      {"a", 1000, std::nullopt},  // refilled to the burst, not beyond
      {"a", 1000, std::nullopt}, {"a", 1000, std::nullopt}, {"a", 1000, 10},
  };
  // The steps share one limiter and build on each other, so their order matters.
  for (const auto& s : steps) {
    EXPECT_EQ(limiter.take(s.address, s.at), s.wait) << s.address << " at " << s.at;
  }
}

TEST(RateLimiter, WhenFullForgetsRefilledAddressesThenTheOlderHalf) {
  // Room for four addresses, one registration each, and (at 1 a minute) none refilled within
  // the test's seconds.
  RateLimiter limiter(RateSettings{1, 1, 4});
  for (const char* address : {"a", "b", "c", "d"}) EXPECT_EQ(limiter.take(address, 0), std::nullopt);
  // A refused take still counts as use: it moves c and d to 2 s while a and b stay at 0, which
  // decides who is in the older half.
  EXPECT_NE(limiter.take("c", 2), std::nullopt);  // c and d used last
  EXPECT_NE(limiter.take("d", 2), std::nullopt);
  // "e" needs room: nothing has refilled, so a and b, the older half, are forgotten.
  EXPECT_EQ(limiter.take("e", 3), std::nullopt);
  // At 3 s this bucket holds only 3/60 of a token, so a grant here would mean that c had been
  // forgotten.
  EXPECT_NE(limiter.take("c", 3), std::nullopt) << "a client used recently keeps its empty bucket";
  EXPECT_NE(limiter.take("d", 3), std::nullopt);
  EXPECT_EQ(limiter.take("a", 3), std::nullopt) << "a forgotten client starts afresh";
  // A bucket that has filled up again is forgotten before anyone is evicted.
  RateLimiter refilling(RateSettings{60, 1, 2});
  EXPECT_EQ(refilling.take("a", 0), std::nullopt);
  EXPECT_EQ(refilling.take("b", 5), std::nullopt);
  EXPECT_EQ(refilling.take("c", 5.5), std::nullopt);  // a refilled at 1 s: it goes, b stays
  // b took its token at 5 s and has half of one at 5.5 s, so it was not yet full and had to be
  // kept. The remaining 0.5 s is rounded up to 1, since 0 would invite a retry that is refused
  // again.
  EXPECT_EQ(refilling.take("b", 5.5), 1);
}

// Short and full spellings of an address in one /64 must give the same key. An IPv4-mapped address
// is reduced to plain IPv4, so a client has one bucket whichever way its address is written, and
// an empty address passes through unchanged.
TEST(RateLimiter, MetersAnIpv6ClientByItsSlash64) {
  struct Case {
    const char* address;
    const char* key;
  } cases[] = {
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RateLimiter::clientKey(c.address), c.key) << c.address;
  // Burst 2 at one a minute: the third take finds the shared bucket empty and waits the full 60 s,
  // although its own address was never seen before.
  RateLimiter limiter(RateSettings{1, 2, 100});
  EXPECT_EQ(limiter.take("2001:db8:1:2::1", 0), std::nullopt);
  EXPECT_EQ(limiter.take("2001:db8:1:2::2", 0), std::nullopt);
  EXPECT_EQ(limiter.take("2001:db8:1:2::3", 0), 60) << "another address of the same /64 shares the bucket";
  EXPECT_EQ(limiter.take("2001:db8:1:3::1", 0), std::nullopt) << "the next /64 has its own";
}

// Each kind gets the same database text, so the check that it does not reach the body covers all
// three answers. Only the two 503 kinds name a delay: 1 s when busy, 5 s when unavailable.
TEST(StoreFailureAnswer, InputErrorsAre400AndOverloadTellsWhenToComeBack) {
  struct Case {
    StoreError::Kind kind;
    int status;
    const char* retryAfter;
  } cases[] = {
      {StoreError::Kind::BadInput, 400, ""},
      {StoreError::Kind::Busy, 503, "1"},
      {StoreError::Kind::Unavailable, 503, "5"},
  };
  for (const auto& c : cases) {
    const Answer answer = storeFailureAnswer(StoreError{c.kind, "22P02: invalid input"});
    EXPECT_EQ(answer.status, c.status);
    // Stays empty when the header is absent, which is what the 400 row expects.
    std::string retryAfter;
    for (const auto& [name, value] : answer.headers) {
      if (name == "Retry-After") retryAfter = value;
    }
    EXPECT_EQ(retryAfter, c.retryAfter) << c.status;
    EXPECT_EQ(answer.body.find("22P02"), std::string::npos) << "no database text to the client";
  }
}

// The rejection's own status is passed through, but only the 503 carries Retry-After. The other
// two concern the payload itself, so waiting would not change the result.
TEST(RejectionAnswer, AnUnavailableDecompressorTellsWhenToComeBack) {
  struct Case {
    Rejection rejection;
    const char* retryAfter;
  } cases[] = {
      {{503, "decompressor unavailable"}, "1"},
      {{400, "not a Zstandard frame"}, ""},
      {{413, "payload has too many lines"}, ""},
  };
  for (const auto& c : cases) {
    const Answer answer = rejectionAnswer(c.rejection);
    EXPECT_EQ(answer.status, c.rejection.status);
    std::string retryAfter;
    for (const auto& [name, value] : answer.headers) {
      if (name == "Retry-After") retryAfter = value;
    }
    EXPECT_EQ(retryAfter, c.retryAfter) << c.rejection.message;
  }
}

TEST(HttpCarriable, RefusesWhatWouldBreakTheAnswersFraming) {
  // An empty name adds no header, so the rows about status and body test nothing else.
  auto with = [](int status, std::string body, std::string name, std::string value) {
    Answer a(status, "text/plain", std::move(body));
    if (!name.empty()) a.headers.emplace_back(std::move(name), std::move(value));
    return a;
  };
  // A CR, LF or NUL in a value could end the header line early, while a tab is allowed. 1xx
  // statuses are interim, so a client would go on waiting for the final answer. 204 and 304 have
  // no body in HTTP; bytes sent after them could be read as the start of the next answer on a kept
  // connection.
  struct Case {
    const char* name;
    Answer answer;
    bool carriable;
  } cases[] = {
      {"plain", with(200, "ok", "Retry-After", "5"), true},
      {"tab in a value", with(200, "ok", "X-A", "a\tb"), true},
      {"redirect without body", with(303, "", "Location", "/vla/servers"), true},
      {"CR LF in a value", with(200, "ok", "Location", "/x\r\nSet-Cookie: a=1"), false},
      {"LF alone", with(200, "ok", "Location", "/x\nb"), false},
      {"NUL", with(200, "ok", "X-A", std::string("a\0b", 3)), false},
      {"space in a name", with(200, "ok", "X A", "v"), false},
      {"colon in a name", with(200, "ok", "X:A", "v"), false},
      {"status 99", with(99, "", "", ""), false},
      {"informational as final", with(101, "", "", ""), false},
      {"status 600", with(600, "", "", ""), false},
      {"status 1000", with(1000, "", "", ""), false},
      {"body on 204", with(204, "{}", "", ""), false},
      {"body on 304", with(304, "x", "", ""), false},
      {"empty 204", with(204, "", "", ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(httpCarriable(c.answer), c.carriable) << c.name;
  // The content type is passed apart from the headers but is sent as a header line too, so it
  // needs the same check.
  Answer badType(200, "text/plain\r\nX-Evil: 1", "");
  EXPECT_FALSE(httpCarriable(badType));
}

}  // namespace
}  // namespace vela::central
