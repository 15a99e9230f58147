#include "service/http/listeners.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "service/core/orders.h"

namespace vela::central {

namespace {

using nlohmann::json;

constexpr size_t kOversizedBytes = 4 << 20;

// Hands every connection of every listener to one shared pool. httplib deletes the queue it
// gets when a listener stops, so each listener gets this thin forwarder.
class SharedQueue : public httplib::TaskQueue {
 public:
  explicit SharedQueue(httplib::ThreadPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {}

 private:
  httplib::ThreadPool& pool_;
};

void render(const Answer& answer, httplib::Response& res) {
  res.status = answer.status;
  for (const auto& [name, value] : answer.headers) res.set_header(name, value);
  res.set_content(answer.body, answer.contentType.c_str());
}

int exDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

bool sameEndpoint(const sockaddr_storage& a, const std::string& ip, int port) {
  char text[INET6_ADDRSTRLEN] = {};
  int p = 0;
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    p = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    p = ntohs(in->sin6_port);
  } else {
    return false;
  }
  return ip == text && port == p;
}

// The socket of a plain-HTTP request: httplib does not hand it to handlers, so it is found
// among the process's descriptors by its two endpoints. Only the "close" fault needs it.
int findSocket(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
      continue;
    }
    if (sameEndpoint(local, req.local_addr, req.local_port) &&
        sameEndpoint(peer, req.remote_addr, req.remote_port)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

void closeWithoutAnswer(const httplib::Request& req) {
  int fd = req.ssl != nullptr ? SSL_get_fd(req.ssl) : findSocket(req);
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::optional<Fault::Kind> faultKind(std::string_view name) {
  if (name == "none") return Fault::Kind::None;
  if (name == "delay") return Fault::Kind::Delay;
  if (name == "close") return Fault::Kind::Close;
  if (name == "status") return Fault::Kind::Status;
  if (name == "not_json") return Fault::Kind::NotJSON;
  if (name == "oversized") return Fault::Kind::Oversized;
  return std::nullopt;
}

bool validReleaseName(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string header(const httplib::Request& req, const char* name) {
  return req.get_header_value(name);
}

}  // namespace

bool isLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

struct CentralServer::Listener {
  Endpoint endpoint;
  bool tls = false;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<int> full{0};
  std::atomic<int> resumed{0};
  mutable std::mutex faultMutex;
  Fault fault;

  Fault currentFault() const {
    std::lock_guard lock(faultMutex);
    return fault;
  }
};

struct CentralServer::Impl {
  std::unique_ptr<httplib::ThreadPool> pool;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<Listener> admin;
  bool started = false;
};

namespace {

// Counts each TLS connection once, when its handshake completes. TLS 1.3 may report "done"
// again for post-handshake messages, hence the per-connection mark.
void countHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* mutableSsl = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(mutableSsl, exDataIndex()) != nullptr) return;
  SSL_set_ex_data(mutableSsl, exDataIndex(), reinterpret_cast<void*>(1));
  auto* listener = static_cast<CentralServer::Listener*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (listener == nullptr) return;
  if (SSL_session_reused(mutableSsl)) {
    ++listener->resumed;
  } else {
    ++listener->full;
  }
}

void applyFaults(httplib::Server& server, CentralServer::Listener& listener) {
  server.set_pre_routing_handler([&listener](const httplib::Request& req, httplib::Response& res) {
    const Fault fault = listener.currentFault();
    switch (fault.kind) {
      case Fault::Kind::None:
        return httplib::Server::HandlerResponse::Unhandled;
      case Fault::Kind::Delay:
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        return httplib::Server::HandlerResponse::Unhandled;
      case Fault::Kind::Close:
        closeWithoutAnswer(req);
        res.status = 500;
        return httplib::Server::HandlerResponse::Handled;
      case Fault::Kind::Status:
        render(errorAnswer(fault.status, "injected fault"), res);
        return httplib::Server::HandlerResponse::Handled;
      case Fault::Kind::NotJSON:
        res.status = 200;
        res.set_content("<html><body>maintenance</body></html>", "text/html");
        return httplib::Server::HandlerResponse::Handled;
      case Fault::Kind::Oversized: {
        std::string body = R"({"status":"ok","padding":")";
        body.append(kOversizedBytes, 'x');
        body += "\"}";
        res.status = 200;
        res.set_content(body, "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void addApiRoutes(httplib::Server& server, CentralApi& api, const std::string& releaseDir) {
  server.Post("/vla/v3x/ingest", [&api](const httplib::Request& req, httplib::Response& res) {
    IngestRequest in;
    in.authorization = header(req, "Authorization");
    in.requestId = header(req, "X-Request-ID");
    in.band = header(req, "X-Frequency");
    in.encrypted = header(req, "X-Encrypted");
    in.originalSize = header(req, "X-Original-Size");
    in.hostName = header(req, "X-Host-Name");
    in.localIP = header(req, "X-Local-IP");
    in.serverId = header(req, "X-Server-Id");
    in.collectorId = header(req, "X-Collector-Id");
    in.healthNanoId = header(req, "X-Health-NanoId");
    in.rttMs = header(req, "X-RTT-Ms");
    in.body = req.body;
    render(api.ingest(in), res);
  });
  server.Get("/vla/v3x/health", [&api](const httplib::Request& req, httplib::Response& res) {
    render(api.health(HealthRequest{header(req, "Authorization"), header(req, "X-Ingestkey-Main"),
                                    header(req, "X-Ingestkey-Back")}),
           res);
  });
  server.Get("/vla/v3x/auth/health", [&api](const httplib::Request&, httplib::Response& res) {
    render(api.authHealth(), res);
  });
  server.Post("/vla/v3x/auth/register", [&api](const httplib::Request& req, httplib::Response& res) {
    render(api.registerServer(RegisterRequest{req.remote_addr, header(req, "Authorization"), req.body}), res);
  });
  server.Post("/vla/v3x/auth/associate", [&api](const httplib::Request& req, httplib::Response& res) {
    render(api.associate(header(req, "Authorization"), req.body), res);
  });
  server.Post("/vla/v3x/auth/profile", [&api](const httplib::Request& req, httplib::Response& res) {
    render(api.profile(header(req, "Authorization"), req.body), res);
  });
  server.Get(R"(/pg_vela/latest/([^/]+))",
             [releaseDir](const httplib::Request& req, httplib::Response& res) {
               const std::string name = req.matches[1];
               struct stat st {};
               const std::string path = releaseDir + "/" + name;
               if (releaseDir.empty() || !validReleaseName(name) || ::stat(path.c_str(), &st) != 0 ||
                   !S_ISREG(st.st_mode)) {
                 render(errorAnswer(404, "no such release file"), res);
                 return;
               }
               std::ifstream file(path, std::ios::binary);
               std::ostringstream content;
               content << file.rdbuf();
               if (!file) {
                 render(errorAnswer(404, "no such release file"), res);
                 return;
               }
               res.status = 200;
               res.set_content(content.str(), endsWith(name, ".version") ? "text/plain"
                                                                          : "application/octet-stream");
             });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Keep answers the handlers already made; give bare httplib errors a JSON body.
    if (res.body.empty()) {
      render(errorAnswer(res.status, res.status == 404 ? "no such operation" : "bad request"), res);
    }
  });
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        render(errorAnswer(500, "internal error"), res);
      });
}

PanelRequest panelRequest(const httplib::Request& req) {
  PanelRequest in;
  in.method = req.method;
  in.path = req.path;
  // From the target itself: httplib also files a form body's fields among the parameters.
  if (const size_t q = req.target.find('?'); q != std::string::npos) {
    in.query = parseForm(std::string_view(req.target).substr(q + 1));
  }
  in.host = header(req, "Host");
  in.origin = header(req, "Origin");
  in.secFetchSite = header(req, "Sec-Fetch-Site");
  in.cookie = header(req, "Cookie");
  in.body = req.body;
  return in;
}

// The web panel, on HTTPS listeners only: its session cookie is marked Secure. Everything
// under /vla/ except the API's own /vla/v3x/ is the panel's, so it answers a malformed path
// there with its plain 404 page.
void addPanelRoutes(httplib::Server& server, Panel& panel) {
  const auto handler = [&panel](const httplib::Request& req, httplib::Response& res) {
    render(panel.handle(panelRequest(req)), res);
  };
  server.Get(R"(/vla/(?!v3x(/|$)).*)", handler);
  server.Post(R"(/vla/(?!v3x(/|$)).*)", handler);
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "/vla/servers");
  });
}

Answer adminOrder(Store& store, std::string_view body) {
  auto order = parseAdminOrder(body);
  if (!order) return errorAnswer(order.error().status, order.error().message);
  auto queued = store.queueOrder(order->serverId, order->order);
  if (!queued) return storeFailureAnswer(queued.error());
  if (!*queued) return errorAnswer(404, "unknown server");
  return Answer{200, "application/json", R"({"status":"queued"})"};
}

}  // namespace

CentralServer::CentralServer(CentralApi& api, ServerOptions options, Panel* panel)
    : api_(api), panel_(panel), options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

CentralServer::~CentralServer() { stop(); }

Status CentralServer::start() {
  impl_->pool = std::make_unique<httplib::ThreadPool>(std::max<size_t>(2, options_.threads));
  httplib::ThreadPool& pool = *impl_->pool;
  // Sealed bodies are base64 (4/3 of the envelope); leave room for the frame and headers.
  const size_t maxBody = api_.settings().maxPayloadBytes / 3 * 4 + (256 << 10);

  auto setUp = [&](Listener& listener) -> Status {
    httplib::Server& server = *listener.server;
    server.new_task_queue = [&pool] { return new SharedQueue(pool); };
    server.set_payload_max_length(maxBody);
    server.set_keep_alive_timeout(5);
    server.set_read_timeout(30);
    server.set_write_timeout(30);
    // An answer leaves in more than one write (headers, then body, each a TLS record); with
    // Nagle's algorithm on, the second waits for the client's delayed acknowledgement, which
    // adds about 40 ms to every request.
    server.set_tcp_nodelay(true);
    const bool bound =
        listener.endpoint.port == 0
            ? (listener.endpoint.port = server.bind_to_any_port(listener.endpoint.address)) > 0
            : server.bind_to_port(listener.endpoint.address, listener.endpoint.port);
    if (!bound) {
      return fail(vela::sprintf("cannot listen on %s:%d", listener.endpoint.address.c_str(),
                                listener.endpoint.port));
    }
    return {};
  };

  for (const auto& endpoint : options_.https) {
    auto listener = std::make_unique<Listener>();
    listener->endpoint = endpoint;
    listener->tls = true;
    auto server = std::make_unique<httplib::SSLServer>(options_.certFile.c_str(),
                                                       options_.keyFile.c_str());
    if (!server->is_valid()) {
      return fail("cannot load the TLS certificate or key (" + options_.certFile + ", " +
                  options_.keyFile + ")");
    }
    SSL_CTX* ctx = server->ssl_context();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 2);
    static const unsigned char kSessionContext[] = "pg_vela_central";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    SSL_CTX_set_app_data(ctx, listener.get());
    SSL_CTX_set_info_callback(ctx, countHandshake);
    listener->server = std::move(server);
    applyFaults(*listener->server, *listener);
    addApiRoutes(*listener->server, api_, options_.releaseDir);
    if (panel_ != nullptr) addPanelRoutes(*listener->server, *panel_);
    if (auto s = setUp(*listener); !s) return s;
    impl_->listeners.push_back(std::move(listener));
  }
  for (const auto& endpoint : options_.http) {
    if (!isLoopbackAddress(endpoint.address)) {
      return fail("plain HTTP listens on loopback addresses only: " + endpoint.address);
    }
    auto listener = std::make_unique<Listener>();
    listener->endpoint = endpoint;
    listener->server = std::make_unique<httplib::Server>();
    applyFaults(*listener->server, *listener);
    addApiRoutes(*listener->server, api_, options_.releaseDir);
    if (auto s = setUp(*listener); !s) return s;
    impl_->listeners.push_back(std::move(listener));
  }
  if (options_.admin) {
    if (!isLoopbackAddress(options_.admin->address)) {
      return fail("the admin listener listens on loopback addresses only: " + options_.admin->address);
    }
    if (options_.adminToken.empty()) return fail("the admin listener needs a token");
    auto admin = std::make_unique<Listener>();
    admin->endpoint = *options_.admin;
    admin->server = std::make_unique<httplib::Server>();
    httplib::Server& server = *admin->server;
    const std::string token = options_.adminToken;
    server.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
      const std::string presented = bearerKey(req.get_header_value("Authorization"));
      if (presented.size() != token.size() ||
          CRYPTO_memcmp(presented.data(), token.data(), token.size()) != 0) {
        render(errorAnswer(401, "admin token required"), res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    Store& store = api_.store();
    server.Post("/admin/orders", [&store](const httplib::Request& req, httplib::Response& res) {
      render(adminOrder(store, req.body), res);
    });
    server.Post("/admin/accounts", [&store](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("email") || !body["email"].is_string()) {
        return render(errorAnswer(400, "account needs an email"), res);
      }
      auto added = store.addAccount(toLower(trimSpace(body["email"].get<std::string>())));
      render(added ? Answer{200, "application/json", R"({"status":"added"})"}
                   : errorAnswer(503, added.error().message()),
             res);
    });
    server.Post("/admin/keys/revoke", [&store](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("server_id_ext") || !body["server_id_ext"].is_string() ||
          !body.contains("slot") || !body["slot"].is_number_integer() ||
          (body["slot"] != 1 && body["slot"] != 2)) {
        return render(errorAnswer(400, "revoke needs server_id_ext and slot 1 or 2"), res);
      }
      auto revoked = store.revokeKey(body["server_id_ext"], body["slot"] == 1 ? KeySlot::Main
                                                                             : KeySlot::Back);
      if (!revoked) return render(errorAnswer(503, revoked.error().message()), res);
      render(*revoked ? Answer{200, "application/json", R"({"status":"revoked"})"}
                      : errorAnswer(404, "no live key in that slot"),
             res);
    });
    server.Put("/admin/faults", [this](const httplib::Request& req, httplib::Response& res) {
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("address") || !body["address"].is_string() ||
          !body.contains("kind") || !body["kind"].is_string()) {
        return render(errorAnswer(400, "fault needs address and kind"), res);
      }
      auto kind = faultKind(body["kind"].get<std::string>());
      if (!kind) return render(errorAnswer(400, "unknown fault kind"), res);
      Fault fault{*kind, body.value("delay_ms", 0), body.value("status", 0)};
      if (fault.kind == Fault::Kind::Status && (fault.status < 100 || fault.status > 599)) {
        return render(errorAnswer(400, "status fault needs a status code"), res);
      }
      const std::string address = body["address"];
      bool known = false;
      for (const auto& l : impl_->listeners) known = known || l->endpoint.address == address;
      if (!known) return render(errorAnswer(404, "no listener on that address"), res);
      setFault(address, fault);
      render(Answer{200, "application/json", R"({"status":"set"})"}, res);
    });
    server.Get("/admin/handshakes", [this](const httplib::Request&, httplib::Response& res) {
      json out = json::object();
      for (const auto& [address, counts] : handshakes()) {
        out[address] = {{"full", counts.full}, {"resumed", counts.resumed}};
      }
      render(Answer{200, "application/json", out.dump()}, res);
    });
    if (auto s = setUp(*admin); !s) return s;
    impl_->admin = std::move(admin);
  }

  auto run = [](Listener& l) { l.thread = std::thread([&l] { l.server->listen_after_bind(); }); };
  for (auto& l : impl_->listeners) run(*l);
  if (impl_->admin) run(*impl_->admin);
  impl_->started = true;
  return {};
}

void CentralServer::stop() {
  if (!impl_) return;
  auto halt = [](Listener& l) {
    if (l.server) l.server->stop();
    if (l.thread.joinable()) l.thread.join();
  };
  for (auto& l : impl_->listeners) halt(*l);
  if (impl_->admin) halt(*impl_->admin);
  if (impl_->pool) {
    impl_->pool->shutdown();
    impl_->pool.reset();
  }
  impl_->started = false;
}

int CentralServer::adminPort() const {
  return impl_->admin ? impl_->admin->endpoint.port : 0;
}

void CentralServer::setFault(const std::string& address, Fault fault) {
  for (auto& l : impl_->listeners) {
    if (l->endpoint.address != address) continue;
    std::lock_guard lock(l->faultMutex);
    l->fault = fault;
  }
}

std::map<std::string, HandshakeCounts> CentralServer::handshakes() const {
  std::map<std::string, HandshakeCounts> out;
  for (const auto& l : impl_->listeners) {
    if (!l->tls) continue;
    auto& counts = out[l->endpoint.address];
    counts.full += l->full.load();
    counts.resumed += l->resumed.load();
  }
  return out;
}

}  // namespace vela::central
