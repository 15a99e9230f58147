// The web panel of the running pg_vela_central, over real HTTPS on loopback, against payloads
// stored through the real ingest endpoint.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <regex>

#include "base/build_settings.h"
#include "service/core/credentials.h"
#include "service/seal_for_test.h"
#include "support/central_service.h"

namespace vela::testing {
namespace {

// Starts a real service for each test, registers servers with it, delivers sealed payloads as an
// agent would, and then searches the HTML that comes back for exact fragments. What a form changed
// is checked in the database through the service's query, not only on the page. Payloads have to
// be delivered before the page is fetched, since the page shows what is stored at that moment.
// Tests that change state first log in as the operator, then send the cookie and form token they
// got with each form.
std::unique_ptr<httplib::SSLClient> client(const CentralService& service) {
  auto c = std::make_unique<httplib::SSLClient>("127.0.0.2", VELA_LOOPBACK_PORT);
  c->set_ca_cert_path(service.caFile().c_str());
  // The certificate is checked against the test service's own authority, so a wrong one shows up
  // as a request without an answer.
  c->enable_server_certificate_verification(true);
  c->set_read_timeout(20);
  return c;
}

// Seals the payload with the passphrase of this build and posts it with the agent's headers. The
// band travels only in X-Frequency and is independent of the payload text, so a test can deliver
// the same text under another band. A failed assertion here ends only this helper; the calling
// test runs on.
void deliver(const CentralService& service, const std::string& key, const std::string& band,
             const std::string& payload) {
  const std::string sealed = sealPayload(payload, builtSettings().payloadPassphrase);
  // The key is sent in its transmission form, not as registration returned it.
  httplib::Headers headers = {{"Authorization", "Bearer " + central::transmissionForm(key)},
                              {"X-Request-ID", "pgv_test"},
                              {"X-Frequency", band},
                              {"X-Encrypted", "aes-256-gcm-zstd22"},
                              {"X-Original-Size", std::to_string(payload.size())},
                              {"X-Host-Name", "db1"},
                              {"X-Local-IP", "10.1.2.3"}};
  auto res = client(service)->Post("/vla/v3x/ingest", headers, sealed, "application/octet-stream");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
}

// A 03m payload as the agent frames it: single lines with their duration last, multi-line
// metrics and a single line of four fields followed by a duration line of their own, a failed
// metric, and a single line of four fields right before the footer.
std::string payload03m(double cpu, int commits, const std::string& activeQuery = "SELECT 1") {
  // std::to_string writes a double with six decimals, so a cpu of 30.5 appears as 30.500000 here
  // and on the page. The query text goes in unescaped, which lets a test put markup in it, but a
  // '|' or a line break would change the framing. The second CONNECTION_COUNT line has an empty
  // database name on purpose.
  return "#AALL150525101500316131abcdef123456SN\n"
         "CPU_USAGE|" + std::to_string(cpu) + "|0.011\n"
         "LOAD_AVERAGE|0.50|0.40|0.30|0.012\n"
         "CONNECTION_COUNT|app|5|2|3|0\n"
         "CONNECTION_COUNT||2|0|2|0\n"
         "0.013\n"
         "CACHE_HIT|99.5|0.014\n"
         "REPLICATION_LAG|0|0.015\n"
         "CONNECTION_POOL_STATS|app|5|" + std::to_string(commits) + "|10|1|2|3|4\n"
         "0.016\n"
         "DISK_SPACE|/dev/sda1|50G|20G|30G\n"
         "0.017\n"
         "ACTIVE_QUERIES|42|app|active|" + activeQuery + "\n"
         "0.018\n"
         "DEADLOCKS|ERROR|0.019\n"
         "MEMORY_USAGE|8000|4000|50.00|0.020\n"
         "#F03M150525101500316131abcdef123456SN|010|009|001|0.1234|005|0.020|0.000|0%\n";
}

// The table row of one metric in the latest values.
std::string metricRow(const std::string& page, const std::string& tag) {
  // Finds the attribute, then goes back to the nearest "<tr" before it and forward to the end of
  // that row. The tag must be given as it stands in the HTML, with special characters already
  // escaped. A metric that is not on the page gives "".
  const size_t at = page.find("data-metric=\"" + tag + "\"");
  if (at == std::string::npos) return "";
  const size_t start = page.rfind("<tr", at);
  return page.substr(start, page.find("</tr>", at) - start);
}

// Returns -1 when the chart is absent, which keeps that apart from a chart with no points. The
// pattern needs data-points directly after data-chart.
int chartPoints(const std::string& page, const std::string& chart) {
  std::smatch m;
  const std::regex pattern("data-chart=\"" + chart + "\" data-points=\"([0-9]+)\"");
  return std::regex_search(page, m, pattern) ? std::stoi(m[1]) : -1;
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A logged-in operator: the session cookie and the form token of its pages.
struct Operator {
  std::string cookie, formToken;
};

// Goes through the login form and then reads the form token from the server list. It throws
// instead of asserting, because it returns a value and no test can go on without a session.
Operator logIn(const CentralService& service) {
  auto c = client(service);
  // Stands for a form sent from the panel's own page; with a foreign origin the login would be
  // refused.
  httplib::Headers headers = {{"Origin", "https://127.0.0.2:" + std::to_string(VELA_LOOPBACK_PORT)}};
  auto res = c->Post("/vla/login?next=/vla/servers", headers, "token=" + service.operatorToken(),
                     "application/x-www-form-urlencoded");
  // The client does not follow redirects unless told to, so the 303 itself is seen here along with
  // its cookie.
  if (!res || res->status != 303) throw std::runtime_error("login failed");
  const std::string setCookie = res->get_header_value("Set-Cookie");
  // Only the name=value part before the first ';' is sent back in later requests.
  Operator op{setCookie.substr(0, setCookie.find(';')), ""};
  auto list = c->Get("/vla/servers", {{"Cookie", op.cookie}});
  std::smatch m;
  if (!list || !std::regex_search(list->body, m, std::regex("name=\"csrf\" value=\"([A-Za-z0-9]+)\""))) {
    throw std::runtime_error("no form token on the servers page");
  }
  op.formToken = m[1];
  return op;
}

TEST(Panel, ServerPageShowsFactsChartsLatestValuesByFamilyAndNoKeys) {
  CentralService service;
  const Registered server = service.registerServer("db1");
  // The three payloads differ in the CPU value, in the commit counter (1000, 1600, 2500) and, for
  // the last, in the query text, so a value from an older payload would be noticed.
  deliver(service, server.mainKey, "03m", payload03m(10.5, 1000));
  deliver(service, server.mainKey, "03m", payload03m(20.5, 1600));
  deliver(service, server.mainKey, "03m", payload03m(30.5, 2500, "SELECT latest"));
  // A later payload of another band must not hide the 03m values.
  deliver(service, server.mainKey, "01m",
          "#AALL150525101600316131abcdef123456SN\n_RANDOM_PAD_30K|" + std::string(30000, 'x') +
              "|0.001\n#F01M150525101600316131abcdef123456SN|001|001|000|0.0010|000|0.001|0.000|0%\n");

  // Requested without a cookie: this page is open to readers who are not logged in.
  auto res = client(service)->Get("/vla/server/" + server.serverId);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& page = res->body;

  EXPECT_NE(page.find("<h1>db1 <small>" + server.serverId + "</small>"), std::string::npos);
  // No account has claimed the server in this test.
  EXPECT_NE(page.find("<span class=\"badge orphan\">orphan</span>"), std::string::npos);
  EXPECT_NE(page.find("316131 (as in its payload header)"), std::string::npos);
  // Three 03m payloads and one 01m payload.
  EXPECT_NE(page.find("<th>Payloads stored</th><td>4</td>"), std::string::npos);

  // One point per payload; the transaction counter becomes two rates of two series.
  EXPECT_EQ(occurrences(page, "<svg class=\"chart\""), 7u);
  EXPECT_EQ(chartPoints(page, "cpu"), 3);
  // Three load figures in each of three payloads make nine points. Memory and connections draw two
  // series each, hence six.
  EXPECT_EQ(chartPoints(page, "load"), 9);
  EXPECT_EQ(chartPoints(page, "memory"), 6);
  EXPECT_EQ(chartPoints(page, "connections"), 6);
  EXPECT_EQ(chartPoints(page, "cache"), 3);
  EXPECT_EQ(chartPoints(page, "replication"), 3);
  // A rate needs two readings, so three payloads give two points per series, and two series give
  // four.
  EXPECT_EQ(chartPoints(page, "transactions"), 4);
  // The connections chart sums the databases (5 + 2), so its axis reaches past 7.
  const std::string connections = page.substr(page.find("data-chart=\"connections\""));
  // The search stops at the end of this chart's svg, so an axis label of a later chart cannot
  // satisfy it.
  EXPECT_NE(connections.substr(0, connections.find("</svg>")).find(">8</text>"), std::string::npos);

  // The last field has been split off as the duration and stands in a cell of its own.
  EXPECT_NE(metricRow(page, "CPU_USAGE").find("<td class=\"value\">30.500000</td><td>0.011</td>"),
            std::string::npos)
      << metricRow(page, "CPU_USAGE");
  // A multi-line output shows the duration of the line after it, as the payload parser read it.
  EXPECT_NE(metricRow(page, "ACTIVE_QUERIES").find("42 | app | active | SELECT latest</td><td>0.018</td>"),
            std::string::npos)
      << metricRow(page, "ACTIVE_QUERIES");
  // Lines are joined by <br> and fields by " | ". The empty database name stays as an empty first
  // field instead of shifting the others.
  EXPECT_NE(metricRow(page, "CONNECTION_COUNT").find("app | 5 | 2 | 3 | 0<br> | 2 | 0 | 2 | 0</td>"),
            std::string::npos)
      << metricRow(page, "CONNECTION_COUNT");
  // Here the fourth field is a value and the duration comes from the next line: 30G must not be
  // taken for it.
  EXPECT_NE(metricRow(page, "DISK_SPACE").find("/dev/sda1 | 50G | 20G | 30G</td><td>0.017</td>"),
            std::string::npos);
  // Also four fields, but the footer follows and not a duration line, so the last field, 0.020, is
  // the duration.
  EXPECT_NE(metricRow(page, "MEMORY_USAGE").find("8000 | 4000 | 50.00</td><td>0.020</td>"),
            std::string::npos)
      << metricRow(page, "MEMORY_USAGE");
  EXPECT_NE(metricRow(page, "DEADLOCKS").find("class=\"metric failed\""), std::string::npos);
  EXPECT_NE(metricRow(page, "DEADLOCKS").find("<strong>failed</strong>"), std::string::npos);
  // The row was found above, so the word is missing from a real row and not from an empty string.
  EXPECT_EQ(metricRow(page, "CPU_USAGE").find("failed"), std::string::npos);
  // The padding is shown shortened, not as 30,000 characters.
  EXPECT_NE(metricRow(page, "_RANDOM_PAD_30K").find(std::string(160, 'x') + "…"), std::string::npos);
  // Checked over the whole page, so the long value cannot turn up in full somewhere else, such as
  // in an attribute.
  EXPECT_EQ(page.find(std::string(161, 'x')), std::string::npos);

  // Grouped by family: CPU usage under CPU, deadlocks under locks.
  const size_t cpuFamily = page.find("data-family=\"CPU\"");
  const size_t lockFamily = page.find("data-family=\"Locks\"");
  ASSERT_NE(cpuFamily, std::string::npos);
  ASSERT_NE(lockFamily, std::string::npos);
  EXPECT_GT(page.find("data-metric=\"CPU_USAGE\""), cpuFamily);
  // The metric must stand before the next family begins. The +1 steps over the CPU family's own
  // attribute; if no family followed, npos would be the largest value and the check would still
  // hold.
  EXPECT_LT(page.find("data-metric=\"CPU_USAGE\""), page.find("data-family=", cpuFamily + 1));
  EXPECT_GT(page.find("data-metric=\"DEADLOCKS\""), lockFamily);

  // Both keys are searched for in both forms, as registered and as sent, because finding either
  // form would disclose the key.
  for (const std::string& key : {server.mainKey, server.backKey, central::transmissionForm(server.mainKey),
                                 central::transmissionForm(server.backKey)}) {
    EXPECT_EQ(page.find(key), std::string::npos);
  }
  EXPECT_EQ(page.find("<script"), std::string::npos);
}

TEST(Panel, EscapesEveryValueFromPayloadsAndRegistrations) {
  CentralService service;
  // The host name holds all five characters that matter in HTML: <, >, both quotes and &.
  const Registered server = service.registerServer("<b>host</b>\"'&");
  // The quote and bracket in the middle would close an attribute and its tag if the text were
  // inserted as it is.
  deliver(service, server.mainKey, "03m",
          payload03m(1, 1, "<script>alert(1)</script>\"><img src=x onerror=alert(2)>"));
  // Here the metric's name itself is markup. As no family knows it, it also has to land under
  // "Other".
  deliver(service, server.mainKey, "15m",
          "#AALL150525101500316131abcdef123456SN\n<svg onload=alert(3)>|x|0.001\n"
          "#F15M150525101500316131abcdef123456SN|001|001|000|0.0010|000|0.001|0.000|0%\n");

  auto res = client(service)->Get("/vla/server/" + server.serverId);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  const std::string& page = res->body;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Looks for "<svg onload" and not just "<svg", since the page draws its own charts as svg.
  EXPECT_EQ(page.find("<svg onload"), std::string::npos);
  EXPECT_EQ(page.find("<b>host"), std::string::npos);
  // The absence checks alone would also pass if the values had been dropped; this one shows that
  // they are displayed, in escaped form.
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;&gt;&lt;img src=x onerror=alert(2)&gt;"),
            std::string::npos);
  EXPECT_NE(page.find("&lt;b&gt;host&lt;/b&gt;&quot;&#39;&amp;"), std::string::npos);
  // The name is used as an attribute value too and has to be escaped there as well.
  EXPECT_NE(page.find("data-metric=\"&lt;svg onload=alert(3)&gt;\""), std::string::npos);
  EXPECT_NE(page.find("data-family=\"Other\""), std::string::npos);
  // With default-src 'none' a browser loads only the kinds of content the policy names, a second
  // barrier behind the escaping.
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
}

TEST(Panel, UnknownIdentifiersAndMalformedPathsGetAPlain404Page) {
  CentralService service;
  // A real server is registered so that the paths built on its id fail because of their shape and
  // not because the id is unknown.
  const Registered server = service.registerServer("db1");
  auto c = client(service);
  // The claim path answers only to POST, so a GET gets the same 404 page as an address that does
  // not exist.
  for (const std::string& path : std::vector<std::string>{"/vla/server/srvBNOSUCHSERVER1", "/vla/server/", "/vla/server", "/vla/server/" + server.serverId + "/",
        "/vla/server/" + server.serverId + "/extra", "/vla/server/" + server.serverId + "/claim",
        "/vla/server/a%3Cb%3E", "/vla/server/..%2F..%2Fetc", "/vla/server/" + std::string(65, 'A'),
        "/vla/nothing", "/vla/servers/x"}) {
    auto res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(res->body.find("<h1>404 Not found</h1>"), std::string::npos) << path;
    // The path with %3Cb%3E decodes to a<b>; the error page must not repeat it as markup.
    EXPECT_EQ(res->body.find("a<b>"), std::string::npos) << path;
  }
  // The API keeps its JSON answers.
  auto api = c->Get("/vla/v3x/nothing");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 404);
  EXPECT_EQ(api->get_header_value("Content-Type"), "application/json");
}

TEST(Panel, OperatorTokenIsKeptAsAHashAndStateChangesNeedSessionFormTokenAndSameOrigin) {
  CentralService service;
  const Registered server = service.registerServer("db1");
  service.addAccount("ops@example.com");
  const std::string token = service.operatorToken();
  struct stat st {};
  ASSERT_EQ(::stat(service.operatorTokenFile().c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(service.query("SELECT token_hash FROM operator_token"),
            (std::vector<std::vector<std::string>>{{central::keyHash(token)}}));

  auto c = client(service);
  const std::string origin = "https://127.0.0.2:" + std::to_string(VELA_LOOPBACK_PORT);
  const std::string claimPath = "/vla/server/" + server.serverId + "/claim";
  // Throws when no answer arrives, so callers can use the result without checking it first.
  auto post = [&](const std::string& path, const httplib::Headers& headers, const std::string& body) {
    auto res = c->Post(path, headers, body, "application/x-www-form-urlencoded");
    if (!res) throw std::runtime_error("no answer from " + path);
    return *res;
  };
  // Asks the database anew on each call, so it can be used before and after a step.
  auto associations = [&] { return service.query("SELECT server_id, email FROM associations"); };

  // Logging in: a wrong token or a cross-site form is refused.
  EXPECT_EQ(post("/vla/login", {{"Origin", origin}}, "token=wrong").status, 403);
  // The stored hash is not accepted in place of the token, so reading the table is not enough to
  // log in.
  EXPECT_EQ(post("/vla/login", {{"Origin", origin}}, "token=" + central::keyHash(token)).status, 403);
  // The token is right in this case and the next; only the place the form comes from gets them
  // refused.
  EXPECT_EQ(post("/vla/login", {{"Sec-Fetch-Site", "cross-site"}}, "token=" + token).status, 403);
  EXPECT_EQ(post("/vla/login", {{"Origin", "https://evil.example"}}, "token=" + token).status, 403);

  const Operator op = logIn(service);
  // Capitals and an encoded '@' on purpose: the address must still match the account, and it is
  // stored in lower case.
  const std::string good = "csrf=" + op.formToken + "&email=Ops%40Example.com";
  struct Case {
    const char* name;
    httplib::Headers headers;
    std::string body;
  };
  // Each case spoils one part of a request that would otherwise be accepted, so a check that stops
  // working shows up under its own name. Browsers send the origin "null" for pages without a
  // usable origin, such as sandboxed frames, and it must not count as a missing header.
  for (const Case& refused : std::vector<Case>{
           {"no session", {{"Origin", origin}}, good},
           {"unknown session", {{"Origin", origin}, {"Cookie", "vela_session=forged"}}, good},
           {"no form token", {{"Origin", origin}, {"Cookie", op.cookie}}, "email=ops%40example.com"},
           {"wrong form token", {{"Origin", origin}, {"Cookie", op.cookie}}, "csrf=x&email=ops%40example.com"},
           {"cross-site fetch", {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", op.cookie}}, good},
           {"same-site fetch", {{"Sec-Fetch-Site", "same-site"}, {"Cookie", op.cookie}}, good},
           {"other origin", {{"Origin", "https://evil.example"}, {"Cookie", op.cookie}}, good},
           {"null origin", {{"Origin", "null"}, {"Cookie", op.cookie}}, good},
       }) {
    EXPECT_EQ(post(claimPath, refused.headers, refused.body).status, 403) << refused.name;
  }
  // The status alone would not show whether something was written before the refusal.
  EXPECT_TRUE(associations().empty());
  // Reading never changes anything.
  auto get = c->Get(claimPath, {{"Cookie", op.cookie}});
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 404);

  const httplib::Headers sameOrigin = {{"Sec-Fetch-Site", "same-origin"}, {"Origin", origin}, {"Cookie", op.cookie}};
  // The request itself is in order, so an address without an account is answered by a redirect
  // with a notice, and nothing is associated.
  auto unknown = post(claimPath, sameOrigin, "csrf=" + op.formToken + "&email=nobody%40example.com");
  EXPECT_EQ(unknown.status, 303);
  EXPECT_EQ(unknown.get_header_value("Location"), "/vla/server/" + server.serverId + "?notice=unknown-email");
  EXPECT_TRUE(associations().empty());

  auto claimed = post(claimPath, sameOrigin, good);
  EXPECT_EQ(claimed.status, 303);
  EXPECT_EQ(associations(), (std::vector<std::vector<std::string>>{{server.serverId, "ops@example.com"}}));
  // The notice in the address is a short code; the page turns it into the sentence looked for
  // below.
  auto page = c->Get("/vla/server/" + server.serverId + "?notice=claimed");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("claimed by ops@example.com"), std::string::npos);
  EXPECT_NE(page->body.find("The server is now associated with the account."), std::string::npos);
  EXPECT_EQ(page->body.find("id=\"claim\""), std::string::npos);

  // Orders: queued only with a valid kind, shown as pending on the page.
  const std::string ordersPath = "/vla/server/" + server.serverId + "/orders";
  EXPECT_EQ(post(ordersPath, {{"Origin", origin}}, "kind=command&word=profile").status, 403);
  // The '+' decodes to a space, giving "rm -rf", which is not among the accepted words. A valid
  // session does not widen what can be ordered.
  EXPECT_EQ(post(ordersPath, sameOrigin, "csrf=" + op.formToken + "&kind=command&word=rm+-rf").get_header_value("Location"),
            "/vla/server/" + server.serverId + "?notice=bad-order");
  EXPECT_EQ(post(ordersPath, sameOrigin, "csrf=" + op.formToken + "&kind=pause&pause_secs=-5").get_header_value("Location"),
            "/vla/server/" + server.serverId + "?notice=bad-order");
  EXPECT_EQ(post(ordersPath, sameOrigin, "csrf=" + op.formToken + "&kind=command&word=profile").get_header_value("Location"),
            "/vla/server/" + server.serverId + "?notice=queued");
  EXPECT_EQ(post(ordersPath, sameOrigin, "csrf=" + op.formToken + "&kind=pause&pause_secs=600&message=%3Cmaint%3E").status, 303);
  // Exactly two rows: the refused orders left nothing behind. The pause form is stored as kind
  // "action" with the word "pause", and the command gets 0 and an empty text in the columns it
  // does not use. The message is stored as typed; escaping happens only when the page is built.
  EXPECT_EQ(service.query("SELECT kind, word, pause_secs, message FROM orders ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"command", "profile", "0", ""},
                                                   {"action", "pause", "600", "<maint>"}}));
  page = c->Get("/vla/server/" + server.serverId, {{"Cookie", op.cookie}});
  ASSERT_TRUE(page);
  EXPECT_EQ(occurrences(page->body, "<strong>pending</strong>"), 2u);
  EXPECT_NE(page->body.find("&lt;maint&gt;"), std::string::npos);

  // After logging out the session is gone.
  EXPECT_EQ(post("/vla/logout", sameOrigin, "csrf=" + op.formToken).status, 303);
  // The cookie and form token are the ones that worked a moment ago, so only the logout can
  // explain the refusal.
  EXPECT_EQ(post(ordersPath, sameOrigin, "csrf=" + op.formToken + "&kind=reregister").status, 403);
}

TEST(Panel, ServerListShowsStatusAndNeedsTheOperator) {
  CentralService service;
  const Registered fresh = service.registerServer("fresh-host");
  const Registered late = service.registerServer("late-host");
  const Registered silent = service.registerServer("silent-host");
  deliver(service, fresh.mainKey, "03m", payload03m(1, 1));
  deliver(service, late.mainKey, "03m", payload03m(1, 1));
  // The payload text is that of a 03m delivery, but the header files it under 60m, giving this
  // server one band that becomes late and one that does not.
  deliver(service, late.mainKey, "60m", payload03m(1, 1));
  // Two 03m cycles (6 minutes) without a delivery make a server stale; 60m is not due yet.
  // The late server's payloads are made 450 seconds old, with the note of its bands the list reads.
  service.query("UPDATE payloads SET received_at = now() - interval '450 seconds' WHERE server_id = '" +
                late.serverId + "'; UPDATE server_bands SET last_received_at = now() - interval '450 seconds' "
                "WHERE server_id = '" + late.serverId + "'");

  auto c = client(service);
  auto anonymous = c->Get("/vla/servers");
  ASSERT_TRUE(anonymous);
  // Unlike a single server's page, the list sends an anonymous reader to the login, with the way
  // back in next.
  EXPECT_EQ(anonymous->status, 303);
  EXPECT_EQ(anonymous->get_header_value("Location"), "/vla/login?next=/vla/servers");

  const Operator op = logIn(service);
  auto res = c->Get("/vla/servers", {{"Cookie", op.cookie}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // Cuts out one server's row so that a badge of another server cannot satisfy a check. An unknown
  // id gives an empty string, which fails the searches below.
  auto rowOf = [&](const std::string& id) {
    const size_t at = res->body.find("<tr data-server=\"" + id + "\"");
    return at == std::string::npos ? std::string() : res->body.substr(at, res->body.find("</tr>", at) - at);
  };
  EXPECT_NE(rowOf(fresh.serverId).find("<a href=\"/vla/server/" + fresh.serverId + "\">"), std::string::npos);
  EXPECT_NE(rowOf(fresh.serverId).find("<span class=\"badge ok\">ok</span>"), std::string::npos);
  // Only 03m is named: 450 seconds is more than two cycles of 180, but far less than two cycles of
  // an hour.
  EXPECT_NE(rowOf(late.serverId).find("<span class=\"badge stale\" title=\"no delivery for two cycles\">stale: 03m</span>"),
            std::string::npos)
      << rowOf(late.serverId);
  // 450 seconds are 7.5 minutes, shown rounded down. The half minute also leaves room for a slow
  // test run before the text would change to 8.
  EXPECT_NE(rowOf(late.serverId).find("(7 min ago)"), std::string::npos) << rowOf(late.serverId);
  // A server that has never delivered gets its own wording and is not reported as stale.
  EXPECT_NE(rowOf(silent.serverId).find("no delivery yet"), std::string::npos);
  EXPECT_NE(rowOf(silent.serverId).find("<td>never</td>"), std::string::npos);
}

}  // namespace
}  // namespace vela::testing
