#include "service/http/routes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <charconv>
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
  return startsWith(path, "/vla/") && path != "/vla/v3x" && !startsWith(path, "/vla/v3x/");
}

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

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && toLower(n) == toLower(name)) return v;
  }
  return {};
}

std::string decodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned v = 0;
    if (path[i] == '%' && i + 3 <= path.size()) {
      auto [end, ec] = std::from_chars(path.data() + i + 1, path.data() + i + 3, v, 16);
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

Router::Router(CentralApi& api, Panel* panel, std::string releaseDir, const HttpLimits& limits)
    : api_(api), panel_(panel), releaseDir_(std::move(releaseDir)), limits_(limits) {}

bool Router::isHealth(std::string_view method, std::string_view path) {
  return method == "GET" && (path == "/vla/v3x/health" || path == "/vla/v3x/auth/health");
}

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
  if (releaseDir_.empty() || !validReleaseName(name) || ::stat(path.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return errorAnswer(404, "no such release file");
  }
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  if (!file) return errorAnswer(404, "no such release file");
  return Answer{200, endsWith(name, ".version") ? "text/plain" : "application/octet-stream",
                content.str()};
}

AdminRouter::AdminRouter(Store& store, std::string token,
                         std::function<std::map<std::string, HandshakeCounts>()> handshakes,
                         TestHooks* hooks)
    : store_(store), token_(std::move(token)), handshakes_(std::move(handshakes)), hooks_(hooks) {}

Answer AdminRouter::handle(const HttpRequest& req) const {
  const std::string presented = bearerKey(req.header("Authorization"));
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
  if (req.method == "GET" && req.path == "/admin/handshakes") {
    json out = json::object();
    for (const auto& [address, counts] : handshakes_()) {
      out[address] = {{"full", counts.full}, {"resumed", counts.resumed}};
    }
    return Answer{200, "application/json", out.dump()};
  }
  if (hooks_ != nullptr) {
    if (auto answer = hooks_->admin(req)) return *answer;
  }
  return errorAnswer(404, "no such operation");
}

}  // namespace vela::central
