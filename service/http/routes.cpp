/*
 * Turns a request that has already been read into an `Answer`, and holds the helpers a listener
 * needs around that step. Both routers compare the method and the decoded path from top to bottom.
 * The first match copies the headers it needs into a small request value, or parses the body, and
 * calls the API, the panel or the store; whatever matches nothing ends as a 404. `bodyLimit` needs
 * only the request line, so it can be asked before the body is read, while `httpCarriable`,
 * `countRequest` and `requestLogLine` work on the finished answer. The `handle` methods are const
 * and keep nothing between requests.
 */
#include "service/http/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/text.h"
#include "service/core/bounded_json.h"
#include "service/core/orders.h"

namespace vela::central {

namespace {

using nlohmann::json;

constexpr std::string_view kReleasePrefix = "/pg_vela/latest/";

// The name is appended to the release directory, so this check is what keeps a request inside it:
// with no '/' allowed and no leading dot, "../x", ".." and ".hidden" are all refused, while
// "agent-1.2.version" passes.
bool validReleaseName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Everything under /vla/ except the API's own /vla/v3x/ belongs to the panel.
bool panelPath(std::string_view path) {
  // The prefix is tested with its slash, so "/vla/v3x/ingest" and the bare "/vla/v3x" stay with
  // the API, but "/vla/v3xy" counts as a panel path.
  return startsWith(path, "/vla/") && path != "/vla/v3x" && !startsWith(path, "/vla/v3x/");
}

// A header that was not sent arrives as an empty string, so the panel cannot tell it from one sent
// empty. The query is parsed here, but the body is passed on raw.
PanelRequest panelRequest(const HttpRequest& req) {
  PanelRequest in;
  in.method = req.method;
  in.path = req.path;
  in.query = parseForm(req.query);
  in.host = req.header("Host");
  in.origin = req.header("Origin");
  in.secFetchSite = req.header("Sec-Fetch-Site");
  in.cookie = req.header("Cookie");
  in.body = req.body;
  return in;
}

// Values are copied as text without any check; an absent header becomes an empty string, and
// judging it is left to the API.
IngestRequest ingestRequest(const HttpRequest& req) {
  IngestRequest in;
  in.authorization = req.header("Authorization");
  in.requestId = req.header("X-Request-ID");
  in.band = req.header("X-Frequency");
  in.encrypted = req.header("X-Encrypted");
  in.originalSize = req.header("X-Original-Size");
  in.hostName = req.header("X-Host-Name");
  in.localIP = req.header("X-Local-IP");
  in.serverId = req.header("X-Server-Id");
  in.collectorId = req.header("X-Collector-Id");
  in.healthNanoId = req.header("X-Health-NanoId");
  in.rttMs = req.header("X-RTT-Ms");
  in.collectedAt = req.header("X-Collected-At");
  in.body = req.body;
  return in;
}

// Three outcomes are kept apart: a body that does not parse answers with the parser's own status,
// a store error goes through `storeFailureAnswer`, and a store call that succeeds but yields false
// means the server is unknown, hence 404.
Answer adminOrder(Store& store, std::string_view body) {
  auto order = parseAdminOrder(body);
  if (!order) return errorAnswer(order.error().status, order.error().message);
  auto queued = store.queueOrder(order->serverId, order->order);
  if (!queued) return storeFailureAnswer(queued.error());
  if (!*queued) return errorAnswer(404, "unknown server");
  return Answer{200, "application/json", R"({"status":"queued"})"};
}

Answer adminAccount(Store& store, std::string_view text) {
  auto parsed = parseBoundedJson(text);
  if (!parsed) return errorAnswer(parsed.error().status, parsed.error().message);
  const json& body = *parsed;
  // The order of the tests matters: looking up a key with [] on a const json value is only valid
  // on an object that has the key, so both are established before the type is read.
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
    return errorAnswer(400, "account needs an email");
  }
  auto added = store.addAccount(toLower(trimSpace(body["email"].get<std::string>())));
  return added ? Answer{200, "application/json", R"({"status":"added"})"}
               : storeFailureAnswer(added.error());
}

Answer adminRevoke(Store& store, std::string_view text) {
  auto parsed = parseBoundedJson(text);
  if (!parsed) return errorAnswer(parsed.error().status, parsed.error().message);
  const json& body = *parsed;
  // The slot must be a JSON integer, so 1.0 and "1" are refused. The range has to be settled here,
  // because the choice below treats whatever is not 1 as the back slot: without this test a 3
  // would revoke `KeySlot::Back`.
  if (!body.is_object() || !body.contains("server_id_ext") || !body["server_id_ext"].is_string() ||
      !body.contains("slot") || !body["slot"].is_number_integer() ||
      (body["slot"] != 1 && body["slot"] != 2)) {
    return errorAnswer(400, "revoke needs server_id_ext and slot 1 or 2");
  }
  auto revoked =
      store.revokeKey(body["server_id_ext"], body["slot"] == 1 ? KeySlot::Main : KeySlot::Back);
  if (!revoked) return storeFailureAnswer(revoked.error());
  return *revoked ? Answer{200, "application/json", R"({"status":"revoked"})"}
                  : errorAnswer(404, "no live key in that slot");
}

bool tokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, spaces and tabs: no CR or LF can end the header line early.
bool fieldValue(std::string_view value) {
  // The parameter is unsigned so that bytes from 0x80 up, such as UTF-8 text, compare as large
  // values and pass; as a signed char they would be negative and fail. An empty value passes too.
  return std::all_of(value.begin(), value.end(), [](unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// A text for a log field: what the service chose itself, kept to a plain word even so.
std::string logWord(std::string_view text) {
  std::string out;
  // Spaces and '=' also become '_', so a value cannot split into a second field: "a b=c" is logged
  // as "a_b_c". At most 64 bytes are kept, and an empty text becomes "-" so that its field still
  // has a value.
  for (unsigned char c : text.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == ':' || c == '/';
    out.push_back(plain ? static_cast<char>(c) : '_');
  }
  return out.empty() ? "-" : out;
}

Answer textAnswer(int status, std::string body) { return Answer{status, "text/plain", std::move(body)}; }

}  // namespace

bool httpCarriable(const Answer& answer) {
  // Statuses below 200 are interim in HTTP, and a client would go on waiting for the final one.
  if (answer.status < 200 || answer.status > 599) return false;
  // A client expects no body after 204 or 304, so on a kept-alive connection it would take those
  // bytes for the start of the next answer.
  if ((answer.status == 204 || answer.status == 304) && !answer.body.empty()) return false;
  if (!fieldValue(answer.contentType)) return false;
  for (const auto& [name, value] : answer.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return tokenChar(c); })) {
      return false;
    }
    if (!fieldValue(value)) return false;
  }
  return true;
}

std::string requestLogLine(const RequestRecord& r, std::chrono::system_clock::time_point at) {
  // The time is split by hand because `strftime` has no milliseconds: 1500 ms since the epoch
  // gives second 1 and the suffix ".500Z". `gmtime_r` keeps the result in UTC, as the Z says, and
  // writes into a local buffer, so threads can log at the same time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char when[40];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
  // Adding 0.5 before the cast rounds the duration to the nearest millisecond: 0.0126 s becomes
  // 13.1 and is logged as 13, while 0.0124 s becomes 12.9 and is logged as 12.
  std::string line = vela::sprintf("pg_vela_central: request time=%s.%03dZ listener=%s method=%s route=%s "
                                   "status=%d ms=%lld",
                                   when, static_cast<int>(ms % 1000), logWord(r.listener).c_str(),
                                   logWord(r.method).c_str(), logWord(r.route).c_str(), r.status,
                                   static_cast<long long>(r.seconds * 1000 + 0.5));
  if (!r.serverId.empty()) line += " server=" + logWord(r.serverId);
  if (!r.ackId.empty()) line += " ack=" + logWord(r.ackId);
  return line + "\n";
}

void countRequest(Metrics* metrics, const RequestRecord& r) {
  if (metrics == nullptr) return;
  const std::string listener(r.listener), route(r.route);
  metrics->counter("pg_vela_central_requests_total", "Requests answered, by listener, route and status.",
                   {{"listener", listener}, {"route", route}, {"status", std::to_string(r.status)}})
      .add();
  // The histogram leaves out the status label, so a route's times are gathered in one series per
  // listener whatever the outcome.
  metrics->histogram("pg_vela_central_request_seconds",
                     "Time from a request's first byte until its answer is ready, in seconds.",
                     {{"listener", listener}, {"route", route}})
      .observe(r.seconds);
}

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Lengths are compared first, which spares lowercasing names that cannot match. When a header
    // is repeated, the first one sent wins.
    if (n.size() == name.size() && toLower(n) == toLower(name)) return v;
  }
  return {};
}

std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned v = 0;
    // An escape needs two characters after the '%', hence i + 3 <= size: "%4" at the end of the
    // path is kept as it stands.
    if (path[i] == '%' && i + 3 <= path.size()) {
      auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + i + 3, v, 16);
      // `from_chars` stops at the first character that is not a hex digit, so the end must be
      // checked as well: "%4g" parses as 4 but stops early, and its '%' is copied literally.
      // Decoding is done once, so "%2541" becomes "%41" and not "A".
      if (ec == std::errc() && end == path.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(path[i]);
  }
  return out;
}

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The API and the panel are held by reference and pointer and must outlive the router; the limits
// are copied, so changing the caller's afterwards has no effect here.
Router::Router(CentralApi& api, Panel* panel, std::string releaseDir, const HttpLimits& limits)
    : api_(api), panel_(panel), releaseDir_(std::move(releaseDir)), limits_(limits) {}

bool Router::isHealth(std::string_view method, std::string_view path) {
  return method == "GET" && (path == "/vla/v3x/health" || path == "/vla/v3x/auth/health");
}

// Ids and file names are replaced by placeholders, and unknown paths share "other", so the set of
// metric labels stays fixed whatever clients ask for. The views returned point to string literals
// and stay valid. A path added to `handle` needs its pattern here, or it is counted as "other".
std::string_view Router::routePattern(std::string_view path) {
  static constexpr std::string_view kExact[] = {
      "/vla/v3x/ingest",   "/vla/v3x/health",      "/vla/v3x/auth/health", "/vla/v3x/auth/register",
      "/vla/v3x/auth/associate", "/vla/v3x/auth/profile", "/vla/servers", "/vla/login",
      "/vla/logout",       "/"};
  for (std::string_view route : kExact) {
    if (path == route) return route;
  }
  if (startsWith(path, kReleasePrefix)) return "/pg_vela/latest/:file";
  constexpr std::string_view kServer = "/vla/server/";
  if (startsWith(path, kServer)) {
    const std::string_view rest = path.substr(kServer.size());
    // Only the first slash splits the rest: "7/claim" gives "/claim" and matches, while
    // "7/x/claim" gives "/x/claim" and falls through to "other".
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "/vla/server/:id";
    if (rest.substr(slash) == "/claim") return "/vla/server/:id/claim";
    if (rest.substr(slash) == "/orders") return "/vla/server/:id/orders";
  }
  return "other";
}

// The ingest limit is returned as it stands; a 0 in `HttpLimits` is not resolved here, so the real
// size has to be filled in before the router is constructed.
size_t Router::bodyLimit(std::string_view method, std::string_view path) const {
  if (method != "POST") return limits_.formBodyBytes;
  if (path == "/vla/v3x/ingest") return limits_.ingestBodyBytes;
  if (startsWith(path, "/vla/v3x/auth/")) return limits_.authBodyBytes;
  return limits_.formBodyBytes;
}

Answer Router::handle(const HttpRequest& req, bool tls) const {
  const std::string& path = req.path;
  const bool get = req.method == "GET", post = req.method == "POST";
  if (post && path == "/vla/v3x/ingest") return api_.ingest(ingestRequest(req));
  if (get && path == "/vla/v3x/health") {
    return api_.health(HealthRequest{req.header("Authorization"), req.header("X-Ingestkey-Main"),
                                     req.header("X-Ingestkey-Back")});
  }
  if (get && path == "/vla/v3x/auth/health") return api_.authHealth();
  if (post && path == "/vla/v3x/auth/register") {
    return api_.registerServer(RegisterRequest{req.peer, req.header("Authorization"), req.body});
  }
  if (post && path == "/vla/v3x/auth/associate") {
    return api_.associate(req.header("Authorization"), req.body);
  }
  if (post && path == "/vla/v3x/auth/profile") return api_.profile(req.header("Authorization"), req.body);
  if (get && startsWith(path, kReleasePrefix)) return releaseFile(path.substr(kReleasePrefix.size()));
  // Over plain HTTP, or without a panel, these paths fall through to the 404 below. "/" is tested
  // separately because it does not start with "/vla/", and it only redirects a GET to the server
  // list.
  if (tls && panel_ != nullptr && (get || post) && (panelPath(path) || (get && path == "/"))) {
    Answer answer = path == "/" ? Answer{303, "text/plain", ""} : panel_->handle(panelRequest(req));
    if (path == "/") answer.headers.emplace_back("Location", "/vla/servers");
    // The panel is only ever served over HTTPS, and never inside another site's frame.
    answer.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
    answer.headers.emplace_back("X-Frame-Options", "DENY");
    return answer;
  }
  return errorAnswer(404, "no such operation");
}

Answer Router::releaseFile(const std::string& name) const {
  struct stat st {};
  const std::string path = releaseDir_ + "/" + name;
  // The name is checked before `stat` runs, so a refused name never touches the disk. Requiring a
  // regular file keeps directories out, and every refusal gives the same 404.
  if (releaseDir_.empty() || !validReleaseName(name) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return errorAnswer(404, "no such release file");
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  // Catches a file that could not be opened although `stat` found it, for instance because it was
  // removed in between or is not readable by the service.
  if (!file) return errorAnswer(404, "no such release file");
  return Answer{200, endsWith(name, ".version") ? "text/plain" : "application/octet-stream",
                content.str()};
}

// The store, the hooks and the metrics are not owned and must outlive the router. `handshakes`
// must hold a callable, since it is called without a test, whereas `readiness` may be empty.
AdminRouter::AdminRouter(Store& store, std::string token,
                         std::function<std::map<std::string, HandshakeCounts>()> handshakes,
                         TestHooks* hooks, Metrics* metrics, std::function<Status()> readiness)
    : store_(store),
      token_(std::move(token)),
      handshakes_(std::move(handshakes)),
      hooks_(hooks),
      metrics_(metrics),
      readiness_(std::move(readiness)) {}

std::string_view AdminRouter::routePattern(std::string_view path) {
  static constexpr std::string_view kRoutes[] = {"/healthz", "/readyz", "/metrics", "/admin/orders",
                                                 "/admin/accounts", "/admin/keys/revoke",
                                                 "/admin/handshakes"};
  for (std::string_view route : kRoutes) {
    if (path == route) return route;
  }
  return "other";
}

Answer AdminRouter::handle(const HttpRequest& req) const {
  // The probes come first: a monitoring agent on the host holds no token.
  if (req.method == "GET" && req.path == "/healthz") return textAnswer(200, "ok\n");
  if (req.method == "GET" && req.path == "/readyz") {
    if (!readiness_) return textAnswer(200, "ready\n");
    const Status ready = readiness_();
    return ready ? textAnswer(200, "ready\n") : textAnswer(503, "not ready: " + ready.error().message() + "\n");
  }
  const std::string presented = bearerKey(req.header("Authorization"));
  // Lengths are compared first because `CRYPTO_memcmp` reads the same number of bytes from both
  // sides; its running time does not depend on where they differ. An empty configured token
  // refuses everyone, so an empty presented value can never match it. Unknown paths also get 401
  // until the token is right.
  if (token_.empty() || presented.size() != token_.size() ||
      CRYPTO_memcmp(presented.data(), token_.data(), token_.size()) != 0) {
    return errorAnswer(401, "admin token required");
  }
  const bool post = req.method == "POST";
  if (post && req.path == "/admin/orders") return adminOrder(store_, req.body);
  if (post && req.path == "/admin/accounts") {
    return adminAccount(store_, req.body);
  }
  if (post && req.path == "/admin/keys/revoke") {
    return adminRevoke(store_, req.body);
  }
  if (req.method == "GET" && req.path == "/metrics" && metrics_ != nullptr) {
    return Answer{200, "text/plain; version=0.0.4; charset=utf-8", metrics_->render()};
  }
  if (req.method == "GET" && req.path == "/admin/handshakes") {
    // Starting from an object makes the answer {} rather than null when there are no listeners to
    // report.
    json out = json::object();
    for (const auto& [address, counts] : handshakes_()) {
      out[address] = {{"full", counts.full}, {"resumed", counts.resumed}};
    }
    return Answer{200, "application/json", out.dump()};
  }
  // Hooks are asked last, behind the token check, so they can add routes but not replace those
  // above. Without metrics, /metrics also arrives here.
  if (hooks_ != nullptr) {
    if (auto answer = hooks_->admin(req)) return *answer;
  }
  return errorAnswer(404, "no such operation");
}

}  // namespace vela::central
