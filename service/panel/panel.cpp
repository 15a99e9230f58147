#include "service/panel/panel.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

#include "base/text.h"
#include "service/core/credentials.h"
#include "service/core/figures.h"

namespace vela::central {

namespace {

using html::escape;

constexpr std::string_view kSessionCookie = "vela_session";
constexpr int64_t kSessionSeconds = 12 * 3600;
constexpr size_t kMaxSessions = 1000;
constexpr size_t kChartPoints = 360;
constexpr size_t kMaxLinesShown = 25;
constexpr size_t kMaxFieldChars = 160;
constexpr int kOrdersShown = 30;

constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ---- Metric families -------------------------------------------------------------------------

struct Family {
  const char* name;
  std::vector<std::string_view> tags;
};

// Every tag the agent sends, by the family it is shown under; anything else lands in "Other".
const std::vector<Family>& families() {
  static const std::vector<Family> table = {
      {"CPU", {"CPU_CORES", "CPU_FREQUENCY", "CPU_USAGE", "CPU_TEMPERATURE", "CPU_STEAL_TIME"}},
      {"Memory", {"SWAP_ACTIVITY", "MEMORY_BUFFERS", "SWAP_USAGE", "MEMORY_DETAIL", "MEMORY_PRESSURE",
                  "MEMORY_USAGE", "PAGE_CACHE_STATS"}},
      {"Disk", {"DISK_AWAIT", "FILESYSTEM_STATUS", "DISK_INODE", "DISK_SPACE", "DISK_SPACE_DETAIL",
                "IOSTAT", "DISK_QUEUE_SIZE", "DISK_IO_PER_DEVICE", "TMPFS_USAGE", "TMPFS_SPECIFIC"}},
      {"Network", {"NETWORK_BANDWIDTH", "NETWORK_RETRANSMITS", "NETWORK_ERRORS", "NETWORK_CONNECTIONS",
                   "NETWORK_LATENCY", "NETWORK_QUALITY", "NETWORK_STATS", "PORT_STATUS", "TCP_STATES",
                   "NETWORK_DROPS", "LISTENING_PORTS"}},
      {"Processes and system", {"ZOMBIE_PROCESSES", "PROCESS_STATES", "CONTEXT_SWITCHES",
                                "INTERRUPTS_RATE", "FD_USAGE", "LOAD_AVERAGE", "NUMA_STATS",
                                "PROCESS_COUNT", "SCHEDULER_STATS", "SYSTEM_LOAD", "UPTIME",
                                "KERNEL_VERSION", "DIRTY_PAGES_CONFIG", "THP_STATUS", "TOP_PROCESSES",
                                "TOP_PROCESSES_MEM", "TOP_PROCESSES_CPU", "FAILED_SERVICES", "OS_INFO",
                                "SYSTEM_BOOT_TIME", "SSL_CERTS_EXPIRY"}},
      {"PostgreSQL activity", {"ACTIVE_QUERIES", "ACTIVE_QUERIES_MINI", "ACTIVE_QUERIES_NOW",
                               "ACTIVE_SESSIONS", "ACTIVE_SESSION_HISTORY", "BLOCKED_QUERIES",
                               "LONG_RUNNING_QUERIES", "LONG_TRANSACTIONS", "SESSIONS_BY_APP",
                               "SESSION_LOCK_WAITS", "WAITING_SESSIONS", "PREPARED_TRANSACTIONS"}},
      {"Queries", {"FAILED_QUERIES", "FULL_TABLE_SCANS", "SLOW_QUERIES", "PLAN_CACHE_EFFICIENCY",
                   "PREPARED_STATEMENTS", "QUERY_PERCENTILES", "QUERY_PLAN_CACHE_STATS",
                   "QUERY_STATS_DETAIL", "TOP_QUERIES_TIME", "QUERY_PERFORMANCE"}},
      {"Connections", {"CONNECTION_AGE_DISTRIBUTION", "CONNECTION_COUNT", "CONNECTION_POOL_EFFICIENCY",
                       "CONNECTION_POOL_STATS", "CONN_BY_STATE", "CONNECTIONS", "CONNECTIONS_MINI"}},
      {"Cache and buffers", {"BGWRITER_PRESSURE", "BGWRITER_STATS", "BUFFER_HIT_RATIO", "CACHE_HIT",
                             "CACHE_HIT_DETAILED", "SHARED_BUFFER_USAGE"}},
      {"Replication and WAL", {"CHECKPOINT_PERFORMANCE", "CHECKPOINT_STATS", "COMMIT_LAG", "REPLICA",
                               "REPL_SLOTS", "WAL_SIZE", "REPLICATION_LAG", "REPLICATION_SLOT_LAG",
                               "STREAMING_MINI", "SYNC_REPLICATION_STATUS", "TIMELINE_CHECK",
                               "WAL_COUNT", "WAL_RECEIVER_STATUS", "LOGICAL_REPLICATION_LAG"}},
      {"Vacuum", {"AUTOVACUUM_RUNNING", "MULTIXACT_USAGE", "TXID_WRAPAROUND", "VACUUM_ACTIVITY",
                  "VACUUM_PROGRESS", "VACUUM_STATS", "DATABASE_AGE"}},
      {"Locks", {"DEADLOCKS", "LOCK_QUEUE_ANALYSIS", "LOCK_WAIT_EVENTS", "LOCKS", "WAIT_EVENTS",
                 "LOCK_WAITS"}},
      {"Tables and databases", {"BLOAT_ESTIMATION", "COMPLETE_SCHEMA_SNAPSHOT", "CONSTRAINT_SUMMARY",
                                "INDEX_BLOAT_DETAILS", "INDEX_USAGE", "TABLE_ACCESS_STATS",
                                "TABLE_BLOAT_ESTIMATE", "TABLE_SIZE_USERS", "TEMP_FILES",
                                "TEMP_FILES_RATE", "TEMP_FILE_RATE", "TOP_TABLES", "UNUSED_INDEXES",
                                "TABLE_BLOAT", "DATABASE_SIZE", "DB_SIZE_GROWTH", "TABLESPACE_USAGE"}},
      {"Security and configuration", {"FAILED_LOGINS", "INVALID_LOGIN_ATTEMPTS", "LOG_ERRORS",
                                      "PRIVILEGED_USER_ACTIVITY", "ROLE_PERMISSIONS", "SECURITY_AUDIT",
                                      "SSL_CONNECTIONS", "CONFIG_VS_WORKLOAD", "DATABASE_OWNERSHIP",
                                      "EXTENSION_VERSIONS", "JIT_STATS", "MAINTENANCE_WINDOWS",
                                      "PARALLEL_WORKERS", "CONFIG_CRITICAL"}},
      {"HA and external", {"PATRONI_STATUS", "HA_PATRONI_API_CLUSTER", "HA_PATRONI_API_PATRONI",
                           "PGBOUNCER_STATS", "KELVANE_BACKUP"}},
  };
  return table;
}

constexpr const char* kOtherFamily = "Other";

const char* familyOf(std::string_view tag) {
  for (const auto& f : families()) {
    if (std::find(f.tags.begin(), f.tags.end(), tag) != f.tags.end()) return f.name;
  }
  return kOtherFamily;
}

// ---- Charts ------------------------------------------------------------------------------------

struct ChartSpec {
  const char* id;
  const char* title;
  const char* unit;
  std::vector<std::pair<size_t, const char*>> series;  // position in kFigures, label
  bool counter = false;  // cumulative counts, shown as their rate per second
};

const std::vector<ChartSpec>& charts() {
  static const std::vector<ChartSpec> table = {
      {"cpu", "CPU usage (user)", "%", {{0, "user"}}},
      {"load", "Load average", "runnable tasks", {{1, "1 min"}, {2, "5 min"}, {3, "15 min"}}},
      {"memory", "Memory used", "MB", {{5, "used"}, {4, "total"}}},
      {"connections", "Connections", "backends", {{6, "total"}, {7, "active"}}},
      {"cache", "Cache hit ratio", "%", {{8, "hit ratio"}}},
      {"replication", "Replication lag", "s", {{9, "replay lag"}}},
      {"transactions", "Transactions", "tx/s", {{10, "commits"}, {11, "rollbacks"}}, true},
  };
  return table;
}

std::vector<html::Point> figureSeries(const std::vector<FigurePoint>& history, size_t figure, bool counter) {
  std::vector<html::Point> out;
  const FigurePoint* previous = nullptr;
  for (const auto& point : history) {
    if (figure >= point.values.size() || !point.values[figure]) continue;
    const double v = *point.values[figure];
    if (!counter) {
      out.push_back({point.at, v});
    } else if (previous != nullptr) {
      const double dt = point.at - previous->at;
      const double dv = v - *previous->values[figure];
      // A counter that went down was reset (a restart, a dropped database): no rate across it.
      if (dt > 0 && dv >= 0) out.push_back({point.at, dv / dt});
    }
    previous = &point;
  }
  return out;
}

// ---- Latest values -----------------------------------------------------------------------------

// One collector's output in a payload, as the panel shows it.
struct MetricView {
  std::string tag, band;
  bool failed = false;
  std::optional<std::string> duration;          // seconds as written by the agent
  std::vector<std::vector<std::string>> lines;  // fields of each line
};

// Splits a payload's stored lines back into the collectors' outputs. The agent writes a
// collector's duration either at the end of its single line or on a line of its own after its
// lines; lines that hold only a duration are not stored, so a gap in the line numbers (or the
// footer, the payload's last line) tells which form a line had.
std::vector<MetricView> metricViews(const BandPayload& payload) {
  std::vector<MetricView> out;
  const auto& lines = payload.lines;
  size_t i = 0;
  while (i < lines.size()) {
    // The run of consecutive lines with this tag.
    size_t end = i + 1;
    while (end < lines.size() && lines[end].metric == lines[i].metric &&
           lines[end].lineNumber == lines[end - 1].lineNumber + 1) {
      ++end;
    }
    const int last = lines[end - 1].lineNumber;
    const bool nextStored = end < lines.size() && lines[end].lineNumber == last + 1;
    bool separateDuration;
    if (nextStored) {
      separateDuration = false;
    } else if (payload.lineCount > 0) {
      separateDuration = last + 1 != payload.lineCount;
    } else {
      // Not recorded (payloads stored before the count was): a short single line carries it.
      separateDuration = end - i > 1 || lines[i].fields.size() > 3;
    }
    if (separateDuration) {
      MetricView view{lines[i].metric, payload.band, false, std::nullopt, {}};
      for (size_t k = i; k < end; ++k) view.lines.push_back(lines[k].fields);
      out.push_back(std::move(view));
    } else {
      // Each line is a collector's whole output with its duration last.
      for (size_t k = i; k < end; ++k) {
        MetricView view{lines[k].metric, payload.band, false, std::nullopt, {}};
        std::vector<std::string> fields = lines[k].fields;
        if (!fields.empty()) {
          view.duration = fields.back();
          fields.pop_back();
        }
        view.failed = fields.size() == 1 && fields[0] == "ERROR";
        if (!view.failed) view.lines.push_back(std::move(fields));
        out.push_back(std::move(view));
      }
    }
    i = end;
  }
  return out;
}

// ---- Pages -----------------------------------------------------------------------------------

constexpr const char* kStyle = R"css(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:0;color:#111827;background:#f9fafb}
header{background:#1f2937;color:#f9fafb;padding:10px 24px;display:flex;gap:24px;align-items:center}
header a{color:#f9fafb;text-decoration:none;font-weight:600}
header form{margin-left:auto}
main{padding:16px 24px;max-width:1560px}
h1{font-size:1.5rem;margin:8px 0}h2{font-size:1.2rem;margin:24px 0 8px}h3{font-size:1rem;margin:16px 0 6px}
table{border-collapse:collapse;background:#fff;font-size:.9rem}
th,td{border:1px solid #e5e7eb;padding:4px 8px;text-align:left;vertical-align:top}
th{background:#f3f4f6}
td.value{font-family:ui-monospace,Menlo,Consolas,monospace;word-break:break-all;max-width:900px}
tr.failed td{background:#fef2f2}
.badge{display:inline-block;padding:1px 8px;border-radius:9px;font-size:.8rem;font-weight:600}
.ok{background:#dcfce7;color:#166534}.stale{background:#fee2e2;color:#991b1b}
.orphan{background:#fef3c7;color:#92400e}.claimed{background:#dbeafe;color:#1e40af}
.none{background:#e5e7eb;color:#374151}
.charts{display:flex;flex-wrap:wrap;gap:12px}
.charts svg{background:#fff;border:1px solid #e5e7eb;font-size:11px;width:calc(50% - 8px);min-width:480px;height:auto}
.charts .chart-title{font-weight:600;font-size:13px}
.box{background:#fff;border:1px solid #e5e7eb;padding:12px 16px;margin:12px 0;max-width:720px}
.notice{background:#ecfdf5;border-color:#10b981}.problem{background:#fef2f2;border-color:#ef4444}
form.inline{display:inline}
input,select,button{font-size:.9rem;padding:3px 6px}
)css";

std::string page(const std::string& title, const std::string& content, bool loggedIn,
                 const std::string& formToken = {}) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>" +
      escape(title) + " · pg_vela central</title><style>" + kStyle +
      "</style></head><body><header><a href=\"/vla/servers\">pg_vela central</a>"
      "<a href=\"/vla/servers\">Servers</a>";
  if (loggedIn) {
    out += "<form class=\"inline\" method=\"post\" action=\"/vla/logout\"><input type=\"hidden\" "
           "name=\"csrf\" value=\"" + escape(formToken) + "\"><button type=\"submit\">Log out</button></form>";
  } else {
    out += "<a style=\"margin-left:auto\" href=\"/vla/login\">Operator log in</a>";
  }
  out += "</header><main>" + content + "</main></body></html>\n";
  return out;
}

Answer htmlAnswer(int status, std::string body) {
  return Answer(status, "text/html; charset=utf-8", std::move(body));
}

Answer notFound() {
  return htmlAnswer(404,
                    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Not found"
                    "</title></head><body><h1>404 Not found</h1><p>There is nothing at this address."
                    "</p><p><a href=\"/vla/servers\">Servers</a></p></body></html>\n");
}

Answer unavailable() {
  return htmlAnswer(503,
                    "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Unavailable"
                    "</title></head><body><h1>503 Storage unavailable</h1><p>Try again shortly.</p>"
                    "</body></html>\n");
}

Answer forbidden(std::string_view why) {
  return htmlAnswer(403, "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>"
                         "Forbidden</title></head><body><h1>403 Forbidden</h1><p>" +
                             escape(why) + "</p></body></html>\n");
}

Answer redirect(const std::string& location) {
  Answer a(303, "text/plain", "");
  a.headers.emplace_back("Location", location);
  return a;
}

bool validServerId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A path on this panel to return to after logging in; anything else (another host, a scheme,
// "//evil") is dropped.
std::string safeNext(std::string_view next) {
  if (!startsWith(next, "/vla/") || next.find("//") != std::string_view::npos ||
      next.find('\\') != std::string_view::npos) {
    return "/vla/servers";
  }
  for (char c : next) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "/vla/servers";
  }
  return std::string(next);
}

std::string agentVersion(const std::string& header) {
  // "AALL" + twelve date digits + the version's digits + twelve hex digits of the host + "SN".
  if (!startsWith(header, "AALL") || !endsWith(header, "SN") || header.size() <= 4 + 12 + 12 + 2) return "";
  return header.substr(16, header.size() - 16 - 14);
}

constexpr std::array<std::string_view, 7> kCommandWords = {"rotate", "update", "profile", "suspend",
                                                           "reregister", "full", "reconfig"};

// Fixed notices that a redirect names, so no request text is ever echoed into the page.
const std::map<std::string, std::pair<bool, std::string>>& notices() {
  static const std::map<std::string, std::pair<bool, std::string>> table = {
      {"claimed", {true, "The server is now associated with the account."}},
      {"unknown-email", {false, "No account has this e-mail address; nothing was changed."}},
      {"bad-email", {false, "That is not an e-mail address."}},
      {"already-claimed", {false, "The server is already associated with an account."}},
      {"queued", {true, "The order is queued; the agent receives it on its next run."}},
      {"bad-order", {false, "That order is not valid; nothing was queued."}},
  };
  return table;
}

std::string statusBadge(const std::vector<BandLastSeen>& bands, int64_t now) {
  if (bands.empty()) return "<span class=\"badge none\">no delivery yet</span>";
  std::vector<std::string> staleBands;
  for (const auto& b : bands) {
    const auto cycle = bandCycleSeconds(b.band);
    if (cycle && now - b.lastDelivery > 2 * *cycle) staleBands.push_back(b.band);
  }
  if (staleBands.empty()) return "<span class=\"badge ok\">ok</span>";
  return "<span class=\"badge stale\" title=\"no delivery for two cycles\">stale: " +
         escape(join(staleBands, ", ")) + "</span>";
}

std::string claimBadge(bool claimed) {
  return claimed ? "<span class=\"badge claimed\">claimed</span>"
                 : "<span class=\"badge orphan\">orphan</span>";
}

std::string hidden(const std::string& name, const std::string& value) {
  return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + escape(value) + "\">";
}

// The session identifier in a Cookie header, or "" when it has none.
std::string sessionIdOf(std::string_view cookie) {
  for (const auto& part : split(cookie, ';')) {
    const std::string_view item = trimSpace(part);
    if (startsWith(item, kSessionCookie) && item.size() > kSessionCookie.size() &&
        item[kSessionCookie.size()] == '=') {
      return std::string(item.substr(kSessionCookie.size() + 1));
    }
  }
  return "";
}

// "2026-12-16 01:30:00 UTC (5 min ago)", or "never" for 0.
std::string whenText(int64_t at, int64_t now) {
  return at ? escape(html::formatTime(at)) + " UTC (" + html::formatAge(now - at) + ")" : std::string("never");
}

}  // namespace

// ---- Free functions ----------------------------------------------------------------------------

std::map<std::string, std::string> parseForm(std::string_view body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
        if (ec == std::errc() && end == text.data() + i + 3) {
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          out.push_back('%');
        }
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  for (const auto& pair : split(body, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = decode(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : decode(std::string_view(pair).substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::optional<int64_t> bandCycleSeconds(std::string_view band) {
  if (band.size() < 2) return std::nullopt;
  const char unit = band.back();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(band.data(), band.data() + band.size() - 1, n);
  if (ec != std::errc() || end != band.data() + band.size() - 1 || n <= 0) return std::nullopt;
  if (unit == 'm' || unit == 'M') return n * 60;
  if (unit == 'h' || unit == 'H') return n * 3600;
  return std::nullopt;
}

std::vector<html::Point> downsample(const std::vector<html::Point>& points, size_t maxPoints) {
  if (maxPoints == 0 || points.size() <= maxPoints) return points;
  std::vector<html::Point> out;
  out.reserve(maxPoints);
  for (size_t b = 0; b < maxPoints; ++b) {
    const size_t from = b * points.size() / maxPoints, to = (b + 1) * points.size() / maxPoints;
    if (from == to) continue;
    html::Point sum;
    for (size_t i = from; i < to; ++i) {
      sum.t += points[i].t;
      sum.v += points[i].v;
    }
    const double n = static_cast<double>(to - from);
    out.push_back({sum.t / n, sum.v / n});
  }
  return out;
}

Result<bool> ensureOperatorToken(PanelData& data, const std::string& path) {
  auto existing = data.operatorTokenHash();
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return false;
  const std::string token = randomText(43, kAlphanumeric);
  auto created = data.createOperatorToken(keyHash(token));
  if (!created) return std::unexpected(created.error());
  if (!*created) return false;  // another service on this database made it just now

  auto undo = [&](const std::string& why) -> Result<bool> {
    (void)data.dropOperatorToken();
    return fail("cannot write the operator token file " + path + ": " + why);
  };
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return undo(std::strerror(errno));
  const std::string line = token + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return undo(why);
  }
  return true;
}

// ---- Panel -------------------------------------------------------------------------------------

Panel::Panel(PanelData& data, Store& store, Clock clock)
    : data_(data), store_(store), clock_(std::move(clock)) {}

int64_t Panel::now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count();
}

Answer Panel::handle(const PanelRequest& request) {
  Answer answer = [&]() -> Answer {
    const std::string& path = request.path;
    const bool get = request.method == "GET", post = request.method == "POST";
    if (path == "/vla/servers" && get) return serversPage(request);
    if (path == "/vla/login" && get) return loginPage(request, "", 200);
    if (path == "/vla/login" && post) return login(request);
    if (path == "/vla/logout" && post) return logout(request);
    constexpr std::string_view kServer = "/vla/server/";
    if (!startsWith(path, kServer)) return notFound();
    const std::string rest = path.substr(kServer.size());
    const size_t slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    if (!validServerId(id)) return notFound();
    if (slash == std::string::npos && get) return serverPage(request, id);
    const std::string action = rest.substr(slash + 1);
    if (slash != std::string::npos && post && action == "claim") return claim(request, id);
    if (slash != std::string::npos && post && action == "orders") return queueOrder(request, id);
    return notFound();
  }();
  // No script runs, nothing loads from elsewhere, and no other site may frame or post here.
  answer.headers.emplace_back("Content-Security-Policy",
                              "default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

std::optional<Panel::Session> Panel::session(const PanelRequest& request) {
  const std::string id = sessionIdOf(request.cookie);
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(sessionsMutex_);
  auto it = sessions_.find(keyHash(id));
  if (it == sessions_.end()) return std::nullopt;
  if (it->second.expiresAt <= now()) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<Answer> Panel::refuseStateChange(const PanelRequest& request) {
  // Browsers say where a request comes from; a request without either header is no browser's
  // and so no cross-site forgery (it still needs the session and its form token).
  if (!request.secFetchSite.empty()) {
    if (request.secFetchSite != "same-origin") return forbidden("Cross-site request refused.");
  } else if (!request.origin.empty()) {
    if (request.origin != "https://" + request.host) return forbidden("Cross-site request refused.");
  }
  if (request.path == "/vla/login") return std::nullopt;
  const auto live = session(request);
  if (!live) return forbidden("Log in with the operator token first.");
  const std::string presented = parseForm(request.body)["csrf"];
  if (presented.size() != live->formToken.size() ||
      CRYPTO_memcmp(presented.data(), live->formToken.data(), presented.size()) != 0) {
    return forbidden("The form is stale; reload the page and try again.");
  }
  return std::nullopt;
}

Answer Panel::loginPage(const PanelRequest& request, std::string_view problem, int status) {
  auto next = request.query.find("next");
  const std::string target = safeNext(next == request.query.end() ? "" : next->second);
  std::string content = "<h1>Operator log in</h1>";
  if (!problem.empty()) content += "<div class=\"box problem\">" + escape(problem) + "</div>";
  content +=
      "<div class=\"box\"><p>Changing anything (associating a server, queueing an order) needs "
      "the operator token that the service wrote at its first start.</p>"
      "<form method=\"post\" action=\"/vla/login?next=" + escape(target) + "\">"
      "<label>Operator token <input type=\"password\" name=\"token\" autocomplete=\"off\" "
      "size=\"50\" required></label> <button type=\"submit\">Log in</button></form></div>";
  return htmlAnswer(status, page("Log in", content, false));
}

Answer Panel::login(const PanelRequest& request) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto stored = data_.operatorTokenHash();
  if (!stored) return unavailable();
  const std::string presented = keyHash(parseForm(request.body)["token"]);
  if (!*stored || presented.size() != (*stored)->size() ||
      CRYPTO_memcmp(presented.data(), (*stored)->data(), presented.size()) != 0) {
    return loginPage(request, "That is not the operator token.", 403);
  }
  const std::string id = randomText(43, kAlphanumeric);
  {
    std::lock_guard lock(sessionsMutex_);
    const int64_t t = now();
    std::erase_if(sessions_, [t](const auto& entry) { return entry.second.expiresAt <= t; });
    if (sessions_.size() >= kMaxSessions) {
      // Drop the session closest to its end rather than refuse the operator.
      auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
        return a.second.expiresAt < b.second.expiresAt;
      });
      sessions_.erase(oldest);
    }
    sessions_[keyHash(id)] = Session{randomText(43, kAlphanumeric), t + kSessionSeconds};
  }
  auto next = request.query.find("next");
  Answer answer = redirect(safeNext(next == request.query.end() ? "" : next->second));
  answer.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + id +
                                                "; Path=/vla; Max-Age=" + std::to_string(kSessionSeconds) +
                                                "; HttpOnly; Secure; SameSite=Strict");
  return answer;
}

Answer Panel::logout(const PanelRequest& request) {
  if (auto refused = refuseStateChange(request)) return *refused;
  {
    std::lock_guard lock(sessionsMutex_);
    sessions_.erase(keyHash(sessionIdOf(request.cookie)));
  }
  Answer answer = redirect("/vla/login");
  answer.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                                "=; Path=/vla; Max-Age=0; HttpOnly; Secure; SameSite=Strict");
  return answer;
}

Answer Panel::claim(const PanelRequest& request, const std::string& serverId) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto facts = data_.serverFacts(serverId);
  if (!facts) return unavailable();
  if (!*facts) return notFound();
  const std::string back = "/vla/server/" + serverId + "?notice=";
  if ((*facts)->claimedBy) return redirect(back + "already-claimed");
  // Addresses are kept in lower case, as the association from the agent keeps them.
  const std::string email = toLower(trimSpace(parseForm(request.body)["email"]));
  const size_t at = email.find('@');
  if (email.size() > 254 || at == std::string::npos || at == 0 || at + 1 == email.size()) {
    return redirect(back + "bad-email");
  }
  auto associated = store_.associate(serverId, email);
  if (!associated) return unavailable();
  return redirect(back + (*associated ? "claimed" : "unknown-email"));
}

Answer Panel::queueOrder(const PanelRequest& request, const std::string& serverId) {
  if (auto refused = refuseStateChange(request)) return *refused;
  auto form = parseForm(request.body);
  const std::string back = "/vla/server/" + serverId + "?notice=";
  Order order;
  const std::string kind = form["kind"];
  if (kind == "command") {
    order.kind = Order::Kind::Command;
    order.word = form["word"];
    if (std::find(kCommandWords.begin(), kCommandWords.end(), order.word) == kCommandWords.end()) {
      return redirect(back + "bad-order");
    }
  } else if (kind == "pause" || kind == "cleanup") {
    order.kind = Order::Kind::Action;
    order.word = kind;
    order.message = std::string(trimSpace(form["message"]));
    if (order.message.size() > 200) return redirect(back + "bad-order");
    if (kind == "pause") {
      const std::string secs = form["pause_secs"];
      auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), order.pauseSecs);
      if (ec != std::errc() || end != secs.data() + secs.size() || order.pauseSecs <= 0 ||
          order.pauseSecs > 30 * 86400) {
        return redirect(back + "bad-order");
      }
    }
  } else if (kind == "reregister") {
    order.kind = Order::Kind::Reregister;
  } else {
    return redirect(back + "bad-order");
  }
  auto queued = store_.queueOrder(serverId, order);
  if (!queued) return unavailable();
  if (!*queued) return notFound();
  return redirect(back + "queued");
}

Answer Panel::serversPage(const PanelRequest& request) {
  const auto live = session(request);
  if (!live) return redirect("/vla/login?next=/vla/servers");
  auto list = data_.servers();
  if (!list) return unavailable();
  const int64_t t = now();
  std::string content = "<h1>Servers</h1>";
  if (list->empty()) {
    content += "<p>No server has registered yet.</p>";
  } else {
    content += "<table id=\"servers\"><tr><th>Host</th><th>Server</th><th>Region</th><th>Claim</th>"
               "<th>Last seen</th><th>Status</th></tr>";
    for (const auto& s : *list) {
      int64_t last = 0;
      for (const auto& b : s.bands) last = std::max(last, b.lastDelivery);
      content += "<tr data-server=\"" + escape(s.serverId) + "\"><td>" + escape(s.hostname) +
                 "</td><td><a href=\"/vla/server/" + escape(s.serverId) + "\">" + escape(s.serverId) +
                 "</a></td><td>" + escape(s.region) + "</td><td>" + claimBadge(s.claimed) + "</td><td>" +
                 whenText(last, t) +
                 "</td><td>" + statusBadge(s.bands, t) + "</td></tr>";
    }
    content += "</table>";
  }
  return htmlAnswer(200, page("Servers", content, true, live->formToken));
}

Answer Panel::serverPage(const PanelRequest& request, const std::string& serverId) {
  auto facts = data_.serverFacts(serverId);
  if (!facts) return unavailable();
  if (!*facts) return notFound();
  const ServerFacts& f = **facts;
  auto history = data_.figureHistory(serverId);
  if (!history) return unavailable();
  const int64_t firstDelivery = history->empty() ? 0 : static_cast<int64_t>(history->front().at);
  const int64_t lastDelivery = history->empty() ? 0 : static_cast<int64_t>(history->back().at);
  auto latest = data_.latestPayloads(serverId);
  if (!latest) return unavailable();
  auto orders = data_.orders(serverId, kOrdersShown);
  if (!orders) return unavailable();
  const auto live = session(request);
  const int64_t t = now();
  const std::string here = "/vla/server/" + serverId;

  std::vector<BandLastSeen> bands;
  for (const auto& p : *latest) bands.push_back({p.band, p.receivedAt});

  std::string content = "<h1>" + escape(f.hostname) + " <small>" + escape(f.serverId) + "</small> " +
                        claimBadge(f.claimedBy.has_value()) + " " + statusBadge(bands, t) + "</h1>";
  if (auto n = request.query.find("notice"); n != request.query.end()) {
    if (auto it = notices().find(n->second); it != notices().end()) {
      content += std::string("<div class=\"box ") + (it->second.first ? "notice" : "problem") +
                 "\" id=\"notice\">" + escape(it->second.second) + "</div>";
    }
  }

  // Facts.
  auto row = [](const std::string& name, const std::string& valueHtml) {
    return "<tr><th>" + name + "</th><td>" + valueHtml + "</td></tr>";
  };
  auto when = [t](int64_t at) { return whenText(at, t); };
  const std::string version = agentVersion(f.lastHeader);
  content += "<table id=\"facts\">" + row("Host", escape(f.hostname)) + row("IP address", escape(f.ipAddress)) +
             row("Region", escape(f.region)) +
             row("Agent version", version.empty() ? "unknown" : escape(version) + " (as in its payload header)") +
             row("PostgreSQL", escape(f.pgVersion.empty() ? "not detected" : f.pgVersion)) +
             row("Operating system", escape(f.os)) + row("Registered", when(f.registeredAt)) +
             row("First delivery", when(firstDelivery)) + row("Last delivery", when(lastDelivery)) +
             row("Payloads stored", std::to_string(history->size())) +
             row("Association", f.claimedBy ? "claimed by " + escape(*f.claimedBy) : "orphan (not associated)");
  std::string bandCells;
  for (const auto& b : bands) {
    const auto cycle = bandCycleSeconds(b.band);
    bandCells += escape(b.band) + ": " + when(b.lastDelivery) +
                 (cycle && t - b.lastDelivery > 2 * *cycle ? " <span class=\"badge stale\">stale</span>" : "") +
                 "<br>";
  }
  content += row("Last delivery by band", bandCells.empty() ? "none" : bandCells) + "</table>";

  // Claim.
  if (!f.claimedBy) {
    content += "<div class=\"box\" id=\"claim\"><h2>Associate this orphan server</h2>";
    if (live) {
      content += "<form method=\"post\" action=\"" + escape(here) + "/claim\">" + hidden("csrf", live->formToken) +
                 "<label>Account e-mail <input type=\"email\" name=\"email\" required size=\"40\"></label> "
                 "<button type=\"submit\">Associate</button></form>"
                 "<p>The same association the agent makes with <code>-email</code>: the account must exist.</p>";
    } else {
      content += "<p><a id=\"claim-login\" href=\"/vla/login?next=" + escape(here) +
                 "\">Log in with the operator token</a> to associate this server with an account.</p>";
    }
    content += "</div>";
  }

  // Charts.
  content += "<h2>History</h2><div class=\"charts\">";
  for (const auto& spec : charts()) {
    html::Chart chart{spec.id, spec.title, spec.unit, {}};
    for (const auto& [figure, label] : spec.series) {
      chart.series.push_back({label, downsample(figureSeries(*history, figure, spec.counter), kChartPoints)});
    }
    content += html::lineChart(chart);
  }
  content += "</div>";

  // Latest values, newest payload first, so a tag that two bands carry shows its newest value.
  std::map<std::string, std::vector<MetricView>> byFamily;
  std::set<std::string> takenFromNewer;
  for (const auto& payload : *latest) {
    std::set<std::string> inThisPayload;
    for (auto& view : metricViews(payload)) {
      if (takenFromNewer.contains(view.tag)) continue;
      inThisPayload.insert(view.tag);
      byFamily[familyOf(view.tag)].push_back(std::move(view));
    }
    takenFromNewer.merge(inThisPayload);
  }
  content += "<h2>Latest values</h2>";
  if (latest->empty()) content += "<p>No payload delivered yet.</p>";
  std::vector<std::string> familyOrder;
  for (const auto& fam : families()) familyOrder.push_back(fam.name);
  familyOrder.push_back(kOtherFamily);
  for (const auto& name : familyOrder) {
    auto it = byFamily.find(name);
    if (it == byFamily.end()) continue;
    content += "<section class=\"family\" data-family=\"" + escape(name) + "\"><h3>" + escape(name) +
               "</h3><table><tr><th>Metric</th><th>Band</th><th>Value</th><th>Duration (s)</th></tr>";
    for (const auto& view : it->second) {
      std::string value;
      if (view.failed) {
        value = "<strong>failed</strong>";
      } else if (view.lines.empty()) {
        value = "<em>no lines</em>";
      } else {
        for (size_t k = 0; k < view.lines.size() && k < kMaxLinesShown; ++k) {
          std::vector<std::string> shown;
          for (const auto& field : view.lines[k]) shown.push_back(html::shorten(field, kMaxFieldChars));
          value += (k ? "<br>" : "") + escape(join(shown, " | "));
        }
        if (view.lines.size() > kMaxLinesShown) {
          value += "<br><em>… " + std::to_string(view.lines.size() - kMaxLinesShown) + " more lines</em>";
        }
      }
      content += std::string("<tr class=\"metric") + (view.failed ? " failed" : "") + "\" data-metric=\"" +
                 escape(view.tag) + "\"><td>" + escape(view.tag) + "</td><td>" + escape(view.band) +
                 "</td><td class=\"value\">" + value + "</td><td>" +
                 escape(view.duration.value_or("")) + "</td></tr>";
    }
    content += "</table></section>";
  }

  // Orders.
  content += "<h2>Orders</h2>";
  if (orders->empty()) {
    content += "<p>No order was ever queued for this server.</p>";
  } else {
    content += "<table id=\"orders\"><tr><th>Queued</th><th>Kind</th><th>Word</th><th>Pause (s)</th>"
               "<th>Message</th><th>State</th></tr>";
    for (const auto& o : *orders) {
      content += "<tr><td>" + escape(html::formatTime(o.queuedAt)) + "</td><td>" + orderKindName(o.order.kind) +
                 "</td><td>" + escape(o.order.word) + "</td><td>" +
                 (o.order.pauseSecs ? std::to_string(o.order.pauseSecs) : "") + "</td><td>" +
                 escape(o.order.message) + "</td><td>" +
                 (o.deliveredAt ? "delivered " + escape(html::formatTime(o.deliveredAt))
                                : std::string("<strong>pending</strong>")) +
                 "</td></tr>";
    }
    content += "</table>";
  }
  if (live) {
    std::string words;
    for (auto w : kCommandWords) words += "<option>" + std::string(w) + "</option>";
    const std::string action = escape(here) + "/orders";
    content += "<div class=\"box\" id=\"queue\"><h3>Queue an order</h3>"
               "<form method=\"post\" action=\"" + action + "\">" + hidden("csrf", live->formToken) +
               hidden("kind", "command") + "Command <select name=\"word\">" + words +
               "</select> <button type=\"submit\">Queue command</button></form><br>"
               "<form method=\"post\" action=\"" + action + "\">" + hidden("csrf", live->formToken) +
               hidden("kind", "pause") +
               "Pause for <input type=\"number\" name=\"pause_secs\" min=\"1\" value=\"3600\"> s, reason "
               "<input type=\"text\" name=\"message\" maxlength=\"200\"> <button type=\"submit\">Queue pause"
               "</button></form><br>"
               "<form method=\"post\" action=\"" + action + "\">" + hidden("csrf", live->formToken) +
               hidden("kind", "cleanup") + "<button type=\"submit\">Queue cleanup (agent deletes its state)"
               "</button></form> "
               "<form method=\"post\" action=\"" + action + "\">" + hidden("csrf", live->formToken) +
               hidden("kind", "reregister") + "<button type=\"submit\">Order re-registration</button></form></div>";
  }
  return htmlAnswer(200, page(f.hostname.empty() ? f.serverId : f.hostname, content, live.has_value(),
                              live ? live->formToken : ""));
}

}  // namespace vela::central
