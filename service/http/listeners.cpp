#include "service/http/listeners.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <latch>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "base/text.h"
#include "service/http/ticket_keys.h"

namespace vela::central {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// A refused request's connection reads and drops what the client still sends for this long, so
// that the client sees the answer instead of a reset.
constexpr auto kLinger = std::chrono::milliseconds(1000);
// Connections over the caps that are still read far enough to answer 503; beyond these, a new
// connection is closed at once.
constexpr size_t kRefusedConnections = 64;
// The read buffer holds a request's header, then at most one read of its body at a time.
constexpr size_t kReadChunk = 16 << 10;

// Caps on open connections, in total and per client address.
class Gate {
 public:
  Gate(size_t total, size_t perAddress) : total_(total), perAddress_(perAddress) {}

  bool enter(const std::string& address) {
    std::lock_guard lock(mutex_);
    size_t& mine = byAddress_[address];
    if (open_ >= total_ || mine >= perAddress_) {
      if (mine == 0) byAddress_.erase(address);
      return false;
    }
    ++open_;
    ++mine;
    return true;
  }
  void leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    --open_;
    if (auto it = byAddress_.find(address); it != byAddress_.end() && --it->second == 0) {
      byAddress_.erase(it);
    }
  }
  bool enterRefused() {
    std::lock_guard lock(mutex_);
    if (refused_ >= kRefusedConnections) return false;
    ++refused_;
    return true;
  }
  void leaveRefused() {
    std::lock_guard lock(mutex_);
    --refused_;
  }

 private:
  std::mutex mutex_;
  size_t total_, perAddress_;
  size_t open_ = 0, refused_ = 0;
  std::unordered_map<std::string, size_t> byAddress_;
};

// A place taken at a connection gate (within the caps or among the refused) and given back when
// dropped. It is taken before the connection object is made and moved into it, so a connection
// whose construction or TLS setup throws gives its place back like any other: failures cannot
// leak places until the gate refuses everyone.
class GateSlot {
 public:
  GateSlot(Gate& gate, std::string peer, bool refused, Gauge* open)
      : gate_(&gate), peer_(std::move(peer)), refused_(refused), open_(open) {
    if (open_ != nullptr) open_->add(1);
  }
  GateSlot(GateSlot&& other) noexcept
      : gate_(std::exchange(other.gate_, nullptr)),
        peer_(std::move(other.peer_)),
        refused_(other.refused_),
        open_(other.open_) {}
  GateSlot(const GateSlot&) = delete;
  GateSlot& operator=(const GateSlot&) = delete;
  GateSlot& operator=(GateSlot&&) = delete;
  ~GateSlot() {
    if (gate_ == nullptr) return;
    if (refused_) {
      gate_->leaveRefused();
    } else {
      gate_->leave(peer_);
    }
    if (open_ != nullptr) open_->add(-1);
  }

  const std::string& peer() const { return peer_; }
  bool refused() const { return refused_; }

 private:
  Gate* gate_;
  std::string peer_;
  bool refused_;
  Gauge* open_;
};

// A mark on each TLS connection whose handshake was counted.
int exDataIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The listener of a TLS context (Asio keeps its own callback in the context's app data).
int listenerIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

struct Listener {
  Endpoint endpoint;
  bool tls = false;
  // New connections take the context in force; a reload swaps it, open connections keep theirs.
  std::mutex ctxMutex;
  std::shared_ptr<ssl::context> ctx;
  std::shared_ptr<ssl::context> context() {
    std::lock_guard lock(ctxMutex);
    return ctx;
  }
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  asio::io_context* ioc = nullptr;
  std::atomic<int> full{0};
  std::atomic<int> resumed{0};
  // What its connections do with a request.
  std::function<size_t(std::string_view method, std::string_view path)> bodyLimit;
  std::function<Answer(const HttpRequest&)> handle;
  // Requests still served on a connection over the caps (then closed); none when empty.
  std::function<bool(std::string_view method, std::string_view path)> reserved;
  asio::any_io_executor work;  // where `handle` runs
  // Requests answered on the event loop itself, never queued behind the work (the admin
  // listener's probes); none when empty.
  std::function<bool(std::string_view method, std::string_view path)> onLoop;
  Gate* gate = nullptr;
  const HttpLimits* limits = nullptr;
  TestHooks* hooks = nullptr;
  // How requests are counted and logged: the listener's label ("https", "http", "admin"), the
  // pattern of the route that serves a decoded path, and where they are counted (may be null).
  std::string name;
  std::string_view (*route)(std::string_view path) = nullptr;
  Metrics* metrics = nullptr;
  Gauge* open = nullptr;
  // Shared by every listener of the server: requests read and not yet answered, and whether the
  // server is stopping (kept-alive connections then close after their answer).
  std::atomic<int>* inFlight = nullptr;
  const std::atomic<bool>* stopping = nullptr;
};

namespace {

// Counts each TLS connection once, when its handshake completes. TLS 1.3 may report "done"
// again for post-handshake messages, hence the per-connection mark.
void countHandshake(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  SSL* mutableSsl = const_cast<SSL*>(ssl);
  if (SSL_get_ex_data(mutableSsl, exDataIndex()) != nullptr) return;
  SSL_set_ex_data(mutableSsl, exDataIndex(), reinterpret_cast<void*>(1));
  auto* listener = static_cast<Listener*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), listenerIndex()));
  if (listener == nullptr) return;
  if (SSL_session_reused(mutableSsl)) {
    ++listener->resumed;
  } else {
    ++listener->full;
  }
}

// Whether an error came from parsing the request (answered 400) rather than from the
// connection itself (closed, timed out: nothing to answer).
bool parseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_target).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

bool identityEncoding(std::string_view value) {
  value = trimSpace(value);
  return value.empty() || toLower(value) == "identity";
}

// One client connection: owns its stream, its read buffer and its deadline, and reads one
// request at a time within the listener's limits.
template <bool Tls>
class Connection : public std::enable_shared_from_this<Connection<Tls>> {
  using Stream = std::conditional_t<Tls, beast::ssl_stream<beast::tcp_stream>, beast::tcp_stream>;

 public:
  Connection(tcp::socket&& socket, Listener& listener, GateSlot&& slot)
      : slot_(std::move(slot)),
        ctx_(Tls ? listener.context() : nullptr),
        stream_(makeStream(std::move(socket), ctx_.get())),
        buffer_(listener.limits->headerBytes + kReadChunk),
        listener_(listener),
        limits_(*listener.limits),
        refused_(slot_.refused()) {}

  ~Connection() { endBusy(); }

  void start() {
    lowest().expires_after(limits_.readTimeout);
    if constexpr (Tls) {
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](error_code ec) {
                                if (!ec) self->readRequest();
                              });
    } else {
      readRequest();
    }
  }

 private:
  static Stream makeStream(tcp::socket&& socket, ssl::context* ctx) {
    if constexpr (Tls) {
      return Stream(std::move(socket), *ctx);
    } else {
      return Stream(std::move(socket));
    }
  }

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  size_t largestBody() const {
    return std::max({limits_.ingestBodyBytes, limits_.authBodyBytes, limits_.formBodyBytes});
  }

  void readRequest() {
    method_ = "-";
    route_ = "other";
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    // The route's own cap is set once the header names the route.
    parser_->body_limit(largestBody());
    if (served_ == 0 || buffer_.size() > 0) return readHeader();
    // Between requests: the idle deadline runs until the next request's first bytes arrive.
    lowest().expires_after(limits_.idleTimeout);
    stream_.async_read_some(buffer_.prepare(kReadChunk),
                            [self = this->shared_from_this()](error_code ec, size_t n) {
                              if (ec) return;
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    started_ = std::chrono::steady_clock::now();
    // One deadline for the whole request, header and body.
    lowest().expires_after(limits_.readTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](error_code ec, size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(error_code ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return refuse(errorAnswer(431, "request header too large"));
    }
    if (ec == http::error::body_limit) return refuse(errorAnswer(413, "request body too large"));
    if (ec) {
      if (parseError(ec)) refuse(errorAnswer(400, "malformed request"));
      return;
    }
    beginBusy();
    const auto& req = parser_->get();
    const std::string_view target = req.target();
    // Decoded once: the busy check, the body cap and the routing all see this one path, so an
    // encoded character cannot make the cap come from another route than the one that serves.
    path_ = decodePath(target.substr(0, target.find('?')));
    const std::string_view path = path_;
    method_ = std::string(req.method_string());
    route_ = listener_.route(path);
    // Over the caps only health is answered, so monitoring sees a busy service as alive.
    if (refused_ && !(listener_.reserved && listener_.reserved(req.method_string(), path))) {
      Answer busy = errorAnswer(503, "too many connections");
      busy.headers.emplace_back("Retry-After", "5");
      return refuse(std::move(busy));
    }
    if (static_cast<size_t>(std::distance(req.begin(), req.end())) > limits_.headerCount) {
      return refuse(errorAnswer(431, "too many request header fields"));
    }
    if (!identityEncoding(req[http::field::content_encoding])) {
      return refuse(errorAnswer(415, "compressed request bodies are not accepted"));
    }
    const size_t limit = listener_.bodyLimit(req.method_string(), path);
    if (parser_->content_length() && *parser_->content_length() > limit) {
      return refuse(errorAnswer(413, "request body too large"));
    }
    parser_->body_limit(limit);
    if (parser_->is_done()) return onBody({});
    if (toLower(req[http::field::expect]) == "100-continue") {
      auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_, req.version());
      return http::async_write(stream_, *go, [self = this->shared_from_this(), go](error_code ec, size_t) {
        if (!ec) self->readBody();
      });
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](error_code ec, size_t) {
      self->onBody(ec);
    });
  }

  void onBody(error_code ec) {
    if (ec == http::error::body_limit) return refuse(errorAnswer(413, "request body too large"));
    if (ec) {
      if (parseError(ec)) refuse(errorAnswer(400, "malformed request"));
      return;
    }
    auto message = parser_->release();
    keepAlive_ = message.keep_alive() && !refused_;
    version_ = message.version();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string_view target = message.target();
    const size_t q = target.find('?');
    request.path = path_;
    if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    request.peer = slot_.peer();
    // The work may wait on the database, so it runs on the workers, never on the event loop;
    // only what never waits for long may run on the loop.
    lowest().expires_never();
    const bool onLoop = listener_.onLoop && listener_.onLoop(request.method, request.path);
    asio::post(onLoop ? stream_.get_executor() : listener_.work,
               [self = this->shared_from_this(), request = std::move(request)] { self->work(request); });
  }

  void work(const HttpRequest& request) {
    Answer answer;
    TestHooks::Action action;
    if (listener_.hooks != nullptr) action = listener_.hooks->beforeRoute(listener_.endpoint.address);
    if (action.kind == TestHooks::Action::Kind::Close) {
      return asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
        error_code ignored;
        self->lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        self->lowest().close();
      });
    }
    if (action.kind == TestHooks::Action::Kind::Answer) {
      answer = std::move(action.answer);
    } else {
      try {
        answer = listener_.handle(request);
      } catch (const std::exception&) {
        answer = errorAnswer(500, "internal error");
      }
    }
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
      self->write(std::move(answer), self->keepAlive_ ? After::Next : After::Close);
    });
  }

  enum class After { Next, Close, Linger };

  void refuse(Answer answer) {
    beginBusy();
    version_ = 11;
    write(std::move(answer), After::Linger);
  }

  void write(Answer answer, After after) {
    if (after == After::Next && listener_.stopping != nullptr && listener_.stopping->load()) {
      after = After::Close;
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    // A handler's mistake (a header value with a line break, a status HTTP has not) must not
    // reach the wire, nor throw on the event loop and end the process: it becomes a 500.
    if (!httpCarriable(answer) || !render(*res, answer, after)) {
      std::fprintf(stderr, "pg_vela_central: an answer with status %d on route %s cannot be sent; answered 500\n",
                   answer.status, route_.c_str());
      answer = errorAnswer(500, "internal error");
      res = std::make_shared<http::response<http::string_body>>();
      render(*res, answer, after);
    }
    // Counted and logged before the first byte goes out, so whoever has read the answer finds
    // it counted.
    record(res->result_int(), answer);
    lowest().expires_after(limits_.writeTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res, after](error_code ec, size_t) {
      self->endBusy();
      if (ec) return;
      if (after == After::Next) {
        ++self->served_;
        return self->readRequest();
      }
      if (after == After::Close) return self->close();
      self->linger();
    });
  }

  // Fills in the response; false when Beast refuses a part of it.
  bool render(http::response<http::string_body>& res, Answer& answer, After after) {
    try {
      res.version(version_);
      res.result(static_cast<unsigned>(answer.status));
      res.set(http::field::content_type, answer.contentType);
      for (const auto& [name, value] : answer.headers) res.insert(name, value);
      res.body() = std::move(answer.body);
      res.keep_alive(after == After::Next);
      res.prepare_payload();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // The request is counted and logged in one line.
  void record(int status, const Answer& answer) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const RequestRecord record{listener_.name, method_, route_, status, seconds, answer.logServerId, answer.logAckId};
    countRequest(listener_.metrics, record);
    // One write per line, so lines of concurrent requests never interleave.
    const std::string line = requestLogLine(record, std::chrono::system_clock::now());
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  }

  void beginBusy() {
    if (busy_ || listener_.inFlight == nullptr) return;
    busy_ = true;
    ++*listener_.inFlight;
  }
  void endBusy() {
    if (!busy_) return;
    busy_ = false;
    --*listener_.inFlight;
  }

  // A clean close: TLS sends its close_notify, so the client keeps its session resumable.
  void close() {
    if constexpr (Tls) {
      lowest().expires_after(limits_.writeTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->lowest().close(); });
    } else {
      error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      lowest().close();
    }
  }

  // After a refusal the request may still be arriving: stop sending, then read and drop what
  // comes for a short while before closing, so the client reads the answer rather than a reset.
  void linger() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    lowest().expires_after(kLinger);
    drain();
  }

  void drain() {
    buffer_.clear();
    lowest().async_read_some(buffer_.prepare(kReadChunk), [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) return self->lowest().close();
      self->drain();
    });
  }

  GateSlot slot_;  // first: given back even when a later member's construction throws
  std::shared_ptr<ssl::context> ctx_;  // the TLS context this connection started with
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Listener& listener_;
  const HttpLimits& limits_;
  bool refused_;
  // The request being served: its decoded path, what its log line and metrics name it by, and
  // whether it counts as in flight.
  std::string path_, method_ = "-", route_ = "other";
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  bool busy_ = false;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  size_t served_ = 0;
};

void accept(Listener& l) {
  if (!l.acceptor->is_open()) return;  // stopping
  l.acceptor->async_accept(asio::make_strand(*l.ioc), [&l](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !l.acceptor->is_open()) return;
    if (ec) {
      // Out of descriptors, most likely: wait a little instead of spinning on the error.
      l.retry->expires_after(std::chrono::milliseconds(50));
      l.retry->async_wait([&l](error_code e) {
        if (!e) accept(l);
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto remote = socket.remote_endpoint(ec);
    const std::string peer = ec ? std::string() : remote.address().to_string();
    std::optional<GateSlot> slot;
    if (l.gate->enter(peer)) {
      slot.emplace(*l.gate, peer, false, l.open);
    } else if (l.gate->enterRefused()) {
      slot.emplace(*l.gate, peer, true, l.open);
    } else {
      socket.close(ignored);
      return accept(l);
    }
    try {
      if (l.hooks != nullptr) l.hooks->onConnection(l.endpoint.address);
      if (l.tls) {
        std::make_shared<Connection<true>>(std::move(socket), l, std::move(*slot))->start();
      } else {
        std::make_shared<Connection<false>>(std::move(socket), l, std::move(*slot))->start();
      }
    } catch (const std::exception& e) {
      // The socket closes and the slot is given back as they go out of scope; the listener
      // goes on accepting.
      std::fprintf(stderr, "pg_vela_central: a connection could not be set up: %s\n", e.what());
    }
    accept(l);
  });
}

Gauge* openConnections(Metrics* metrics, const std::string& listener) {
  if (metrics == nullptr) return nullptr;
  return &metrics->gauge("pg_vela_central_open_connections", "Open client connections, by listener.",
                         {{"listener", listener}});
}

// An exception that escapes a handler must not end the event loop's thread (and with it the
// process): it is reported and the loop goes on.
void runLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pg_vela_central: event loop: %s\n", e.what());
    }
  }
}

}  // namespace

struct CentralServer::Impl {
  Impl(CentralApi& api, Panel* panel, ServerOptions options, TestHooks* hooks)
      : api(api), panel(panel), options(std::move(options)), hooks(hooks) {}

  CentralApi& api;
  Panel* panel;
  ServerOptions options;
  TestHooks* hooks;
  HttpLimits limits;
  std::unique_ptr<Gate> gate, adminGate;
  std::unique_ptr<Router> router;
  std::unique_ptr<AdminRouter> adminRouter;
  std::unique_ptr<asio::thread_pool> workers;
  // The admin listener's orders, which wait on storage: apart from its event loop, so that a
  // stuck order never holds up a probe.
  std::unique_ptr<asio::thread_pool> adminWorkers;
  std::unique_ptr<asio::io_context> ioc, adminIoc;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unique_ptr<Listener> admin;
  std::vector<std::thread> threads;
  std::unique_ptr<TicketKeys> ticketKeys;  // from options.ticketKeyFile; none without it
  std::atomic<int> inFlight{0};
  std::atomic<bool> stopping{false};
  // The event loops run until `stop`, even when no socket waits on them (the acceptors closed
  // while a request is still with the workers, whose answer must yet be written).
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::optional<Guard> keepIo, keepAdminIo;

  // What every listener shares for counting, logging and stopping.
  void common(Listener& l, const std::string& name) {
    l.name = name;
    l.metrics = options.metrics;
    l.open = openConnections(options.metrics, name);
    l.inFlight = &inFlight;
    l.stopping = &stopping;
    l.hooks = hooks;
  }

  Status bind(Listener& l) {
    error_code ec;
    const auto address = asio::ip::make_address(l.endpoint.address, ec);
    if (ec) return fail("not an IP address: " + l.endpoint.address);
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(l.endpoint.port));
    // The acceptor and its retry timer share a strand, so stopping can close it from outside.
    l.acceptor.emplace(asio::make_strand(*l.ioc));
    l.retry.emplace(l.acceptor->get_executor());
    // SO_REUSEADDR only (a restart need not wait for old connections to time out); without
    // SO_REUSEPORT a second service cannot bind an address this one holds.
    l.acceptor->open(endpoint.protocol(), ec);
    if (!ec) l.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l.acceptor->bind(endpoint, ec);
    if (!ec) l.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail(vela::sprintf("cannot listen on %s:%d: %s%s", l.endpoint.address.c_str(),
                                l.endpoint.port, ec.message().c_str(),
                                ec == asio::error::address_in_use
                                    ? " (is another pg_vela_central running?)"
                                    : ""));
    }
    l.endpoint.port = l.acceptor->local_endpoint().port();
    return {};
  }

  // A TLS context of the listener with the certificate and key as the files hold them now.
  Result<std::shared_ptr<ssl::context>> tlsContext(Listener& l) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* ctx = context->native_handle();
    error_code ec;
    context->use_certificate_chain_file(options.certFile, ec);
    if (!ec) context->use_private_key_file(options.keyFile, ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(ctx) != 1) {
      return fail("cannot load the TLS certificate or key (" + options.certFile + ", " +
                  options.keyFile + ")");
    }
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_clear_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 2);
    static const unsigned char kSessionContext[] = "pg_vela_central";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
    // Idle kept-alive connections give their record buffers back.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_ex_data(ctx, listenerIndex(), &l);
    SSL_CTX_set_info_callback(ctx, countHandshake);
    if (ticketKeys) ticketKeys->install(ctx);
    return context;
  }
};

CentralServer::CentralServer(CentralApi& api, ServerOptions options, Panel* panel, TestHooks* hooks)
    : impl_(std::make_unique<Impl>(api, panel, std::move(options), hooks)) {}

CentralServer::~CentralServer() { stop(); }

Status CentralServer::start() {
  Impl& m = *impl_;
  m.limits = m.options.limits;
  m.gate = std::make_unique<Gate>(m.limits.maxConnections, m.limits.maxConnectionsPerAddress);
  m.adminGate = std::make_unique<Gate>(m.limits.maxConnections, m.limits.maxConnectionsPerAddress);
  m.router = std::make_unique<Router>(m.api, m.panel, m.options.releaseDir, m.limits);
  m.workers = std::make_unique<asio::thread_pool>(std::max<size_t>(1, m.options.threads));
  m.ioc = std::make_unique<asio::io_context>();
  m.adminIoc = std::make_unique<asio::io_context>(1);
  m.adminWorkers = std::make_unique<asio::thread_pool>(2);
  if (!m.options.ticketKeyFile.empty()) {
    auto key = readTicketKeyFile(m.options.ticketKeyFile);
    if (!key) return std::unexpected(key.error());
    m.ticketKeys = std::make_unique<TicketKeys>(*key);
  }

  auto add = [&](const Endpoint& endpoint, bool tls) -> Status {
    auto l = std::make_unique<Listener>();
    l->endpoint = endpoint;
    l->tls = tls;
    l->ioc = m.ioc.get();
    Router& router = *m.router;
    l->bodyLimit = [&router](std::string_view method, std::string_view path) {
      return router.bodyLimit(method, path);
    };
    l->handle = [&router, tls](const HttpRequest& request) { return router.handle(request, tls); };
    l->reserved = [](std::string_view method, std::string_view path) { return Router::isHealth(method, path); };
    l->work = m.workers->get_executor();
    l->gate = m.gate.get();
    l->limits = &m.limits;
    m.common(*l, tls ? "https" : "http");
    l->route = &Router::routePattern;
    if (tls) {
      auto ctx = m.tlsContext(*l);
      if (!ctx) return std::unexpected(ctx.error());
      l->ctx = std::move(*ctx);
    } else if (!isLoopbackAddress(endpoint.address)) {
      return fail("plain HTTP listens on loopback addresses only: " + endpoint.address);
    }
    if (auto s = m.bind(*l); !s) return s;
    m.listeners.push_back(std::move(l));
    return {};
  };
  for (const auto& endpoint : m.options.https) {
    if (auto s = add(endpoint, true); !s) return s;
  }
  for (const auto& endpoint : m.options.http) {
    if (auto s = add(endpoint, false); !s) return s;
  }
  if (m.options.admin) {
    if (!isLoopbackAddress(m.options.admin->address)) {
      return fail("the admin listener listens on loopback addresses only: " + m.options.admin->address);
    }
    if (m.options.adminToken.empty()) return fail("the admin listener needs a token");
    m.adminRouter = std::make_unique<AdminRouter>(m.api.store(), m.options.adminToken,
                                                  [this] { return handshakes(); }, m.hooks,
                                                  m.options.metrics, m.options.readiness);
    auto l = std::make_unique<Listener>();
    l->endpoint = *m.options.admin;
    l->ioc = m.adminIoc.get();
    const size_t limit = m.limits.authBodyBytes;
    l->bodyLimit = [limit](std::string_view, std::string_view) { return limit; };
    AdminRouter& router = *m.adminRouter;
    l->handle = [&router](const HttpRequest& request) { return router.handle(request); };
    // Its own event loop and thread: the admin listener answers whatever the others are doing.
    // The probes and the metrics answer on that loop; the routes that touch storage go to
    // workers of their own.
    l->work = m.adminWorkers->get_executor();
    l->onLoop = [](std::string_view method, std::string_view path) {
      return method == "GET" && (path == "/healthz" || path == "/readyz" || path == "/metrics");
    };
    l->gate = m.adminGate.get();
    l->limits = &m.limits;
    m.common(*l, "admin");
    // The test build's faults are for the agent's listeners, not for the one that sets them.
    l->hooks = nullptr;
    l->route = &AdminRouter::routePattern;
    if (auto s = m.bind(*l); !s) return s;
    m.admin = std::move(l);
  }

  for (auto& l : m.listeners) accept(*l);
  if (m.admin) accept(*m.admin);
  size_t ioThreads = m.options.ioThreads;
  if (ioThreads == 0) ioThreads = std::max(1u, std::thread::hardware_concurrency());
  m.keepIo.emplace(m.ioc->get_executor());
  m.keepAdminIo.emplace(m.adminIoc->get_executor());
  for (size_t i = 0; i < ioThreads; ++i) m.threads.emplace_back([&m] { runLoop(*m.ioc); });
  m.threads.emplace_back([&m] { runLoop(*m.adminIoc); });
  return {};
}

void CentralServer::stopGracefully(std::chrono::milliseconds grace) {
  if (!impl_ || !impl_->ioc) return;
  Impl& m = *impl_;
  m.stopping = true;
  std::vector<Listener*> all;
  for (auto& l : m.listeners) all.push_back(l.get());
  if (m.admin) all.push_back(m.admin.get());
  // Closed on their own strands; once this returns, a new connection is refused by the kernel.
  std::latch closed(static_cast<std::ptrdiff_t>(all.size()));
  for (Listener* l : all) {
    asio::post(l->acceptor->get_executor(), [l, &closed] {
      error_code ignored;
      l->acceptor->close(ignored);
      l->retry->cancel();
      closed.count_down();
    });
  }
  closed.wait();
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (m.inFlight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop();
}

void CentralServer::stop() {
  if (!impl_ || !impl_->ioc) return;
  Impl& m = *impl_;
  m.ioc->stop();
  m.adminIoc->stop();
  for (auto& t : m.threads) {
    if (t.joinable()) t.join();
  }
  m.threads.clear();
  // Requests still at work finish; their answers go nowhere.
  m.workers->join();
  m.adminWorkers->join();
  m.listeners.clear();
  m.admin.reset();
  m.keepIo.reset();
  m.keepAdminIo.reset();
  // Dropping the event loops drops the connections they still held.
  m.ioc.reset();
  m.adminIoc.reset();
}

Status CentralServer::reload() {
  Impl& m = *impl_;
  std::vector<std::string> refused;
  if (m.ticketKeys) {
    auto key = readTicketKeyFile(m.options.ticketKeyFile);
    if (key) {
      m.ticketKeys->rotate(*key);
    } else {
      refused.push_back(key.error().message() + "; the ticket keys in use stay");
    }
  }
  bool certificateRefused = false;
  for (auto& l : m.listeners) {
    if (!l->tls) continue;
    auto ctx = m.tlsContext(*l);
    if (!ctx) {
      if (!certificateRefused) refused.push_back(ctx.error().message() + "; the ones in use stay");
      certificateRefused = true;
      continue;
    }
    std::shared_ptr<ssl::context> old = l->context();
    if (!m.ticketKeys) {
      // The listener's own random keys go on, so that its tickets still resume after a reload.
      unsigned char keys[80];
      if (SSL_CTX_get_tlsext_ticket_keys(old->native_handle(), keys, sizeof keys) == 1) {
        SSL_CTX_set_tlsext_ticket_keys((*ctx)->native_handle(), keys, sizeof keys);
      }
      OPENSSL_cleanse(keys, sizeof keys);
    }
    std::lock_guard lock(l->ctxMutex);
    l->ctx = std::move(*ctx);
  }
  if (!refused.empty()) return fail(join(refused, "; "));
  return {};
}

int CentralServer::adminPort() const { return impl_->admin ? impl_->admin->endpoint.port : 0; }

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
