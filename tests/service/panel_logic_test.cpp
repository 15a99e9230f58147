// The web panel's logic without sockets: the redirect guard, form decoding, where a request comes
// from, session expiry and form checks on a fixed clock, downsampling, and the server page's
// model built from what a fake data source returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "service/core/credentials.h"
#include "service/panel/panel.h"
#include "service/panel/view_model.h"

namespace vela::central {
namespace {

// Drives the panel by calling its functions directly: small tables feed the redirect guard, the
// form parser, the origin check and the downsampler, while the session and order tests send whole
// requests through Panel::handle. PanelOnFake passes one FakeData object to the panel both as its
// data source and as its store, so an order sent as a form can be read back from the fake's queue.
// Its clock reads a plain member that a test moves to make time pass. Tests that post orders must
// log in first, because each such form needs the session's cookie and the form token printed on a
// page.
constexpr int64_t kNow = 1800000000;

// Serves one server from memory and records the orders and associations it is asked for.
class FakeData : public PanelData, public Store {
 public:
  // While this is set, every method that goes through answer(), and queueOrder, fails with this
  // error. The methods that return a bare StoreStatus still succeed.
  std::optional<StoreError> failure;
  ServerFacts facts = [] {
    ServerFacts f;
    f.serverId = "srvB1";
    f.hostname = "db1";
    return f;
  }();
  std::vector<BandPayload> latest;
  std::vector<FigurePoint> history;
  std::vector<Order> queued;

  // Looks at failure on each call, so a test can make storage fail after the panel has been built.
  template <typename T>
  Stored<T> answer(T value) {
    if (failure) return std::unexpected(*failure);
    return value;
  }

  // An unknown id is a successful answer that holds nothing, which keeps "no such server" apart
  // from "storage failed".
  Stored<std::optional<ServerFacts>> serverFacts(const std::string& id) override {
    return answer(id == facts.serverId ? std::optional<ServerFacts>(facts) : std::nullopt);
  }
  Stored<std::vector<BandPayload>> latestPayloads(const std::string&) override { return answer(latest); }
  Stored<std::vector<FigurePoint>> figureHistory(const std::string&, size_t) override { return answer(history); }
  Stored<std::vector<OrderRecord>> orders(const std::string&, int) override { return answer(std::vector<OrderRecord>{}); }
  Stored<std::vector<ServerListEntry>> servers() override { return answer(std::vector<ServerListEntry>{}); }
  // Holds the hash rather than the token, so logging in with "operator-token" works only if the
  // panel hashes what was typed before comparing.
  Stored<std::optional<std::string>> operatorTokenHash() override {
    return answer(std::optional<std::string>(keyHash("operator-token")));
  }
  Stored<bool> createOperatorToken(const std::string&) override { return answer(false); }
  StoreStatus dropOperatorToken() override { return {}; }

  Stored<std::optional<KeyOwner>> findKey(const std::string&) override { return answer(std::optional<KeyOwner>()); }
  Stored<std::optional<std::string>> takeCommand(const std::string&) override {
    return answer(std::optional<std::string>());
  }
  Stored<StoredPayload> storePayload(const ReceivedPayload&) override { return answer(StoredPayload{}); }
  Stored<Registered> registerServer(const Registration&) override { return answer(Registered{}); }
  Stored<bool> associate(const std::string&, const std::string&) override { return answer(true); }
  StoreStatus storeProfile(const std::string&, const std::string&) override { return {}; }
  // Checks failure itself instead of relying on answer(), because a failed call must not leave an
  // order in queued. The order is recorded before the id is compared; false tells the caller that
  // the server is unknown.
  Stored<bool> queueOrder(const std::string& id, const Order& order) override {
    if (failure) return std::unexpected(*failure);
    queued.push_back(order);
    return id == facts.serverId;
  }
  StoreStatus addAccount(const std::string&) override { return {}; }
  Stored<bool> revokeKey(const std::string&, KeySlot) override { return answer(true); }
};

// Compares names exactly, including case, and returns the first match. A missing header and an
// empty one both give "".
std::string header(const Answer& answer, const std::string& name) {
  for (const auto& [n, v] : answer.headers) {
    if (n == name) return v;
  }
  return "";
}

// A panel on the fake data whose clock the test sets.
struct PanelOnFake {
  FakeData data;
  // Seconds since the epoch. Assigning to it moves the panel's clock at once, since the clock
  // reads it on every call.
  int64_t now = kNow;
  // Must stay below data and now: members are initialised in the order they are declared, and the
  // panel is built from both. The clock captures this, so a copied or moved PanelOnFake would
  // still read the time of the first object.
  Panel panel{data, data, [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); }};

  Answer request(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& cookie = "") {
    PanelRequest r;
    r.method = method;
    const size_t q = path.find('?');
    // Without a '?' q is npos, and substr(0, npos) keeps the whole path.
    r.path = path.substr(0, q);
    if (q != std::string::npos) r.query = parseForm(path.substr(q + 1));
    r.host = "127.0.0.2:8443";
    // Each POST claims to come from the panel's own pages, so a 403 in these tests is about the
    // session or the form token and not about the origin.
    r.secFetchSite = method == "POST" ? "same-origin" : "";
    r.cookie = cookie;
    r.body = body;
    return panel.handle(r);
  }

  // Logs in; the cookie and the form token of the session.
  std::pair<std::string, std::string> logIn() {
    const Answer in = request("POST", "/vla/login?next=/vla/server/srvB1", "token=operator-token");
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so works
    // only in functions returning void.
    EXPECT_EQ(in.status, 303);
    EXPECT_EQ(header(in, "Location"), "/vla/server/srvB1");
    const std::string setCookie = header(in, "Set-Cookie");
    // Keeps the name=value pair and drops the attributes after the first ';', which is what a
    // browser sends back.
    const std::string cookie = setCookie.substr(0, setCookie.find(';'));
    // The form token is not part of the login answer, so a page has to be fetched with the new
    // cookie to read it from a hidden field.
    const Answer page = request("GET", "/vla/server/srvB1", "", cookie);
    const std::string marker = "name=\"csrf\" value=\"";
    const size_t at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos);
    return {cookie, page.body.substr(at + marker.size(), 43)};
  }
};

// Every refused target falls back to the server list. Browsers read "//host" as an address on
// another host and treat a backslash like a slash, so both are refused even under the right
// prefix. The line break case would otherwise start a new header inside Location.
TEST(PanelLogic, RedirectGuardKeepsOnlyPathsOfThePanel) {
  struct Case {
    const char* next;
    const char* target;
  } cases[] = {
      {"/vla/server/srvB1", "/vla/server/srvB1"}, {"/vla/servers?x=1", "/vla/servers?x=1"},
      {"", "/vla/servers"},                        {"https://evil.example/vla/", "/vla/servers"},
      {"//evil.example/vla/", "/vla/servers"},     {"/vla//evil.example", "/vla/servers"},
      {"/vla/\\evil", "/vla/servers"},             {"/vla/a b", "/vla/servers"},
      {"/vla/a\r\nSet-Cookie: x", "/vla/servers"}, {"/other", "/vla/servers"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeNext(c.next), c.target) << c.next;
}

// Fixes the parser's edge cases: the first of two equal names wins, a broken escape such as %zz or
// a cut-off %4 stays as written, a name without '=' gets an empty value, names are decoded like
// values, and empty pairs between '&' vanish. A decoded zero byte is kept, which is why that
// expected string is built with an explicit length of 2.
TEST(PanelLogic, FormDecoding) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> fields;
  } cases[] = {
      {"a=1&b=two+words", {{"a", "1"}, {"b", "two words"}}},
      {"e=ops%40example.com&e=second", {{"e", "ops@example.com"}}},
      {"bad=%zz%4&empty=&flag", {{"bad", "%zz%4"}, {"empty", ""}, {"flag", ""}}},
      {"%3Cname%3E=%00x", {{"<name>", std::string("\0x", 2)}}},
      {"&&", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseForm(c.body), c.fields) << c.body;
}

// Sec-Fetch-Site decides when it is present: only same-origin passes, and cross-site is refused
// even beside a matching Origin. Without it the Origin must match host and scheme, so http on the
// same host and port counts as foreign. A request with neither header is let through here.
TEST(PanelLogic, WhereARequestComesFrom) {
  struct Case {
    const char *site, *origin;
    bool cross;
  } cases[] = {
      {"same-origin", "", false}, {"same-site", "", true}, {"cross-site", "https://127.0.0.2:8443", true},
      {"", "https://127.0.0.2:8443", false}, {"", "http://127.0.0.2:8443", true},
      {"", "https://evil.example", true}, {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crossSite(c.site, c.origin, "127.0.0.2:8443"), c.cross) << c.site << " " << c.origin;
  }
}

TEST(PanelLogic, SessionsEndAfterTwelveHoursOnTheClock) {
  PanelOnFake p;
  const auto [cookie, formToken] = p.logIn();
  // The last valid second. Using the session now does not prolong it: one second later it has
  // ended, although it has just served two requests.
  p.now = kNow + kSessionSeconds - 1;
  EXPECT_EQ(p.request("GET", "/vla/servers", "", cookie).status, 200);
  EXPECT_EQ(p.request("POST", "/vla/server/srvB1/orders", "kind=reregister&csrf=" + formToken, cookie).status, 303);
  EXPECT_EQ(p.data.queued.size(), 1u);
  p.now = kNow + kSessionSeconds;
  const Answer expired = p.request("GET", "/vla/servers", "", cookie);
  EXPECT_EQ(expired.status, 303);
  EXPECT_EQ(header(expired, "Location"), "/vla/login?next=/vla/servers");
  // A page request without a session is sent to the login, but a form post is refused outright.
  // The queue still holding one order shows that the refusal came before anything was stored.
  EXPECT_EQ(p.request("POST", "/vla/server/srvB1/orders", "kind=reregister&csrf=" + formToken, cookie).status, 403);
  EXPECT_EQ(p.data.queued.size(), 1u);
  // Going back in time does not bring it back: the expired session was forgotten.
  p.now = kNow;
  EXPECT_EQ(p.request("GET", "/vla/servers", "", cookie).status, 303);
}

// Each form gets a 303 back to the server page, whether it was accepted or not; only the notice in
// the address tells the outcome. The pause values cover zero, negative, one second more than 30
// days, a number too large for 64 bits, an exponent and an empty field.
TEST(PanelLogic, FormOrdersAreCheckedLikeTheAdminListener) {
  PanelOnFake p;
  const auto [cookie, formToken] = p.logIn();
  struct Case {
    std::string form;
    const char* notice;
  } cases[] = {
      {"kind=command&word=profile", "queued"},
      {"kind=command&word=reboot", "bad-order"},
      {"kind=pause&pause_secs=3600&message=window", "queued"},
      {"kind=pause&pause_secs=0", "bad-order"},
      {"kind=pause&pause_secs=-5", "bad-order"},
      {"kind=pause&pause_secs=2592001", "bad-order"},
      {"kind=pause&pause_secs=99999999999999999999", "bad-order"},
      {"kind=pause&pause_secs=1e3", "bad-order"},
      {"kind=pause&pause_secs=", "bad-order"},
      {"kind=pause&pause_secs=60&message=" + std::string(201, 'm'), "bad-order"},
      {"kind=cleanup", "queued"},
      {"kind=reregister", "queued"},
      {"kind=drop", "bad-order"},
  };
  size_t expectedQueued = 0;
  for (const auto& c : cases) {
    const Answer a = p.request("POST", "/vla/server/srvB1/orders", c.form + "&csrf=" + formToken, cookie);
    EXPECT_EQ(a.status, 303) << c.form;
    EXPECT_EQ(header(a, "Location"), std::string("/vla/server/srvB1?notice=") + c.notice) << c.form;
    // The string_view makes this compare text; == on two const char* would compare addresses.
    if (std::string_view(c.notice) == "queued") ++expectedQueued;
  }
  // Fatal, because the next lines index the queue. Four of the forms are accepted: profile, the
  // one-hour pause, cleanup and reregister.
  ASSERT_EQ(p.data.queued.size(), expectedQueued);
  // Index 1 is the pause, though it is the third form: the refused reboot before it never reached
  // the queue.
  EXPECT_EQ(p.data.queued[1].pauseSecs, 3600);
  EXPECT_EQ(p.data.queued[1].message, "window");
}

TEST(PanelLogic, StorageFailuresAreA503PageWithRetryAfter) {
  PanelOnFake p;
  p.data.failure = StoreError{StoreError::Kind::Busy, "no free storage connection"};
  // Sent without a cookie, as the server page can be read without logging in, so the failure comes
  // from loading the page's data.
  const Answer a = p.request("GET", "/vla/server/srvB1");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(header(a, "Retry-After"), "5");
  // The store's own message must not reach the reader of the page.
  EXPECT_EQ(a.body.find("no free storage connection"), std::string::npos);
}

// Five points cut to two make runs of two and three: (1+2)/2 = 1.5 and (3+4+5)/3 = 4. Adding up
// three values of 1e308 would pass the largest double and give infinity, so the average has to be
// formed without the full sum.
TEST(PanelLogic, DownsampleAveragesEqualRunsWithoutOverflow) {
  auto points = [](std::initializer_list<double> values) {
    std::vector<html::Point> out;
    double t = 0;
    for (double v : values) out.push_back({t++, v});
    return out;
  };
  struct Case {
    const char* name;
    std::vector<html::Point> in;
    size_t max;
    std::vector<double> values;
  } cases[] = {
      {"fewer than the cap", points({1, 2}), 5, {1, 2}},
      {"pairs", points({1, 3, 5, 7}), 2, {2, 6}},
      {"uneven runs", points({1, 2, 3, 4, 5}), 2, {1.5, 4}},
      {"huge values", points({1e308, 1e308, 1e308}), 1, {1e308}},
  };
  for (const auto& c : cases) {
    const auto out = downsample(c.in, c.max);
    std::vector<double> values;
    for (const auto& p : out) values.push_back(p.v);
    ASSERT_EQ(values.size(), c.values.size()) << c.name;
    for (size_t i = 0; i < values.size(); ++i) EXPECT_DOUBLE_EQ(values[i], c.values[i]) << c.name;
  }
}

TEST(PanelLogic, ServerPageModelGroupsOutputsMarksStaleBandsAndCuts) {
  // The two DATABASE_SIZE lines share the duration on the line after them. DEADLOCKS reports an
  // error and so has a duration but no values, and MYSTERY is a tag outside the known families.
  auto content = parsePayload(
      "#AALL150525101500316131abcdef123456SN\n"
      "CPU_USAGE|12.5|0.011\n"
      "DATABASE_SIZE|postgres|7 MB\n"
      "DATABASE_SIZE|app|9 MB\n"
      "0.012\n"
      "DEADLOCKS|ERROR|0.019\n"
      "MYSTERY|x|0.001\n"
      "#F\n");
  ASSERT_TRUE(content);
  BandPayload threeMinutes{"ack1", "03m", kNow - 7 * 60, content->lineCount, content->lines};
  // Received an hour ago against seven minutes for the other payload, so its CPU_USAGE of 99 loses
  // to 12.5. The replaced output is not counted as cut either: the one output not shown is
  // MYSTERY.
  BandPayload hourly{"ack2", "01h", kNow - 3600, 3, {{2, "CPU_USAGE", {"99", "0.1"}, 0, std::nullopt}}};
  // All three entries count as charted payloads, but the CPU series keeps only 5 and 7.
  std::vector<FigurePoint> history = {{double(kNow - 120), {5.0}}, {double(kNow - 60), {1e308}}, {double(kNow), {7.0}}};
  ServerFacts facts;
  facts.serverId = "srvB1";
  facts.payloadCount = 10;

  const ServerPageModel model = serverPageModel(facts, history, {threeMinutes, hourly}, {}, kNow, ViewLimits{360, 3});
  EXPECT_EQ(model.staleBands, std::vector<std::string>{"03m"});  // 7 min > two 3-minute cycles; 1 h < two hours
  EXPECT_EQ(model.chartedPayloads, 3u);
  ASSERT_FALSE(model.charts.empty());
  EXPECT_EQ(model.charts[0].series[0].points.size(), 2u) << "1e308 is left out of the chart";

  // Four outputs in the newer payload, the cap at three; the hourly CPU_USAGE is older than the 03m one.
  EXPECT_EQ(model.outputsShown, 3u);
  EXPECT_EQ(model.outputsNotShown, 1u);
  std::vector<std::string> shown;
  for (const auto& family : model.families) {
    for (const auto& m : family.metrics) {
      // Flattens each metric to family:tag:band:duration:lines, with ":failed" appended, so that
      // one comparison checks grouping, order and content together.
      shown.push_back(family.name + ":" + m.tag + ":" + m.band + ":" + m.duration.value_or("-") + ":" +
                      std::to_string(m.lines.size()) + (m.failed ? ":failed" : ""));
    }
  }
  // In the family table's order.
  EXPECT_EQ(shown, (std::vector<std::string>{"CPU:CPU_USAGE:03m:0.011:1", "Locks:DEADLOCKS:03m:0.019:0:failed",
                                             "Tables and databases:DATABASE_SIZE:03m:0.012:2"}));
}

}  // namespace
}  // namespace vela::central
