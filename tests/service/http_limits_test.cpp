// The service's HTTP layer against hostile clients: the running pg_vela_central on loopback,
// over real TLS, with the PostgreSQL cluster behind it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/central_service.h"

namespace vela::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Resident memory of a process in KiB, from /proc.
long residentKiB(int pid) {
  // Returns -1 when the process is gone or has no VmRSS line. The value is padded and followed by
  // a unit; stol skips the leading blanks and stops at the unit.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Signal 0 delivers nothing; kill only checks that the process exists and may be signalled.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// One raw client connection, plain or TLS, that can send anything and read what comes back.
class RawClient {
 public:
  // `from` is the local address to bind, which lets one machine appear to the service as several
  // clients, as the per-address caps need. A failed connect or handshake throws nothing: it leaves
  // connected() false, so callers have to check it.
  RawClient(const CentralService& service, const std::string& address, bool tls,
            const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one for each connection.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(VELA_LOOPBACK_PORT);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    // Returning early is fine for cleanup: the destructor closes the socket and skips the TLS
    // objects that are still null.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    if (!tls) {
      connected_ = true;
      return;
    }
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, service.caFile().c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    // Trusting the test CA is not enough: the certificate must also be issued for this IP address,
    // or SSL_connect fails.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str());
    SSL_set_fd(ssl_, fd_);
    connected_ = SSL_connect(ssl_) == 1;
  }
  // SSL_set_fd leaves ownership of the socket with the caller, so SSL_free does not close it and
  // the explicit close is needed. No TLS shutdown is sent; the service just sees the connection
  // end.
  ~RawClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    // On a blocking socket SSL_write returns once all the bytes are written. It has no counterpart
    // to MSG_NOSIGNAL, which is why the tests that write to refused connections ignore SIGPIPE.
    if (ssl_ != nullptr) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // Whether the service has sent an answer (or closed) by now. Over TLS the session tickets
  // that follow the handshake are no answer.
  bool answered() const {
    pollfd p{fd_, POLLIN, 0};
    if (ssl_ == nullptr) return ::poll(&p, 1, 0) > 0;
    // Bytes that OpenSSL has already decrypted no longer show up in poll, so both places are
    // checked.
    if (SSL_pending(ssl_) == 0 && ::poll(&p, 1, 0) <= 0) return false;
    // The readable data may be nothing but session tickets. A blocking peek would consume them and
    // then wait for an answer; a non-blocking one returns WANT_READ. The old flags are put back
    // because send and readAll rely on a blocking socket.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    char byte;
    // Peeking leaves the byte in place, so readAll still gets the answer from its first character.
    const int n = SSL_peek(ssl_, &byte, 1);
    // A close or an error also counts as answered, which ends the sending loops when the service
    // drops the connection.
    const bool waiting = n <= 0 && SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
    ::fcntl(fd_, F_SETFL, flags);
    return !waiting;
  }
  // Everything the service sends until it closes or `wait` passes.
  std::string readAll(std::chrono::milliseconds wait) {
    std::string out;
    const auto until = Clock::now() + wait;
    char buffer[16384];
    while (Clock::now() < until) {
      // Poll only when OpenSSL holds no decrypted bytes; otherwise poll could wait for the socket
      // while the data is already here.
      if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // The floor of 1 ms matters because a negative timeout would make poll wait forever once
        // the deadline has just passed.
        if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
      }
      const int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                                    : static_cast<int>(::recv(fd_, buffer, sizeof buffer, 0));
      // An orderly close and a reset both end here. When `wait` runs out instead, closed_ stays
      // false, and that is how the tests tell a closed connection from one kept alive.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  bool closed_ = false;
};

// For "HTTP/1.1 413 ..." the three characters from index 9 give 413. An empty or foreign answer
// gives 0, which matches no expected status, so callers need no separate check.
int statusOf(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// A null `more` means that `start` alone has to provoke the refusal.
struct Hostile {
  const char* name;
  std::string start;                   // sent first
  std::function<std::string()> more;   // then sent again and again until the service answers
  int status;
};

TEST(HttpLayer, HostileRequestsAreRefusedWithinBoundedMemory) {
  ::signal(SIGPIPE, SIG_IGN);
  CentralService service;
  const std::string post = "POST /vla/v3x/auth/register HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  // Chunk sizes are hexadecimal: "10000" announces the 0x10000 = 65,536 bytes that follow.
  const std::string chunk = "10000\r\n" + std::string(0x10000, '{') + "\r\n";
  // The 100 generated fields and Host make 101. They are short, so it is their number and not
  // their size that is refused.
  std::string manyHeaders = "GET /vla/v3x/auth/health HTTP/1.1\r\nHost: 127.0.0.2\r\n";
  for (int i = 0; i < 100; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // Captured by reference, so each repeated field gets a new name and the header block keeps
  // growing.
  int headerNumber = 0;
  // The lambdas hold references to the locals above, which must outlive this table. The sizes sit
  // just past their limits: 70,000 is over 65,536 and 20,000 is over 16,384. The panel form sends
  // no body at all, so its 413 has to come from the declared length alone.
  const std::vector<Hostile> cases = {
      {"endless chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", [&] { return chunk; }, 413},
      {"endless header", post + "X-Endless: ", [] { return std::string(4096, 'a'); }, 431},
      {"endless header fields", post,
       [&] { return "X-F" + std::to_string(headerNumber++) + ": " + std::string(200, 'b') + "\r\n"; }, 431},
      {"too many header fields", manyHeaders + "\r\n", nullptr, 431},
      {"gzip body", post + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'z'),
       nullptr, 415},
      {"register body over 64 KiB", post + "Content-Length: 70000\r\n\r\n",
       [] { return std::string(4096, ' '); }, 413},
      {"ingest body over the sealed size",
       "POST /vla/v3x/ingest HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 900000000\r\n\r\n",
       [] { return std::string(65536, 'A'); }, 413},
      {"panel form over 16 KiB",
       "POST /vla/login HTTP/1.1\r\nHost: 127.0.0.2\r\nContent-Length: 20000\r\n\r\n", nullptr, 413},
  };
  // Measured once the service is up, so the later difference covers the refused requests and not
  // the start.
  const long before = residentKiB(service.pid());
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    RawClient client(service, "127.0.0.2", true);
    ASSERT_TRUE(client.connected()) << c.name;
    ASSERT_TRUE(client.send(c.start)) << c.name;
    size_t sent = c.start.size();
    // 64 MiB is far past every limit: a service still reading then has none.
    while (c.more && !client.answered() && sent < (64u << 20)) {
      const std::string next = c.more();
      // A failed write means the service has already closed; the answer it sent before that may
      // still be readable below.
      if (!client.send(next)) break;
      sent += next.size();
    }
    const std::string answer = client.readAll(5s);
    EXPECT_EQ(statusOf(answer), c.status) << c.name << " after " << sent << " bytes: " << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
    EXPECT_TRUE(client.closed()) << c.name << ": the connection is closed after the refusal";
    EXPECT_TRUE(alive(service.pid())) << c.name;
  }
  const long after = residentKiB(service.pid());
  std::printf("resident memory of the service: %ld KiB before, %ld KiB after\n", before, after);
  // The bound of 48 MiB is below the 64 MiB that one case may send, so a service that buffered
  // such a flood would show here.
  EXPECT_LT(after - before, 48 * 1024) << "resident memory grew from " << before << " to " << after << " KiB";
  // Still serving.
  RawClient health(service, "127.0.0.2", true);
  ASSERT_TRUE(health.send("GET /vla/v3x/auth/health HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(statusOf(health.readAll(5s)), 200);
}

TEST(HttpLayer, SlowClientsHoldNeitherHealthNorAdminAndMeetTheReadDeadline) {
  ::signal(SIGPIPE, SIG_IGN);
  // Twice the old worker count, under the per-address cap.
  constexpr int kSlow = 48;
  // The 3 s deadline must outlast the four rounds below, which sleep 1.2 s in all, so that the
  // slow clients are still being held while health and admin are timed.
  CentralService service(CentralOptions{.extraArgs = {"--read-timeout-ms", "3000"}});
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawClient>(service, "127.0.0.2", true));
    ASSERT_TRUE(slow.back()->connected()) << i;
    // The header stops in the middle of the Host value. Every "2" sent later lengthens that value
    // and never completes the request.
    ASSERT_TRUE(slow.back()->send("POST /vla/v3x/auth/register HTTP/1.1\r\nHost: 1"));
  }
  const auto attackStart = Clock::now();
  // Each call builds a new client, so the measured time includes connecting and the TLS handshake,
  // the part that would suffer if slow clients held the service.
  auto healthClient = [&] {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.2", VELA_LOOPBACK_PORT);
    c->set_ca_cert_path(service.caFile().c_str());
    c->enable_server_certificate_verification(true);
    c->set_read_timeout(5);
    return c;
  };
  // While every slow client trickles its header, health and admin answer at once.
  for (int round = 0; round < 4; ++round) {
    for (auto& s : slow) s->send("2");
    auto t = Clock::now();
    auto res = healthClient()->Get("/vla/v3x/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - t, 1s) << "health, round " << round;
    t = Clock::now();
    EXPECT_EQ(service.handshakes("127.0.0.2", true), 0);
    EXPECT_LT(Clock::now() - t, 1s) << "admin, round " << round;
    std::this_thread::sleep_for(300ms);
  }
  // The read deadline covers the whole request: trickling does not extend it.
  int closed = 0;
  // The clients are drained one after another, but their deadlines run in parallel. The first one
  // takes the rest of the 3 s; by then the others are due as well, so the whole loop fits in the 7
  // s checked below.
  for (auto& s : slow) {
    while (!s->answered() && Clock::now() - attackStart < 6s) {
      s->send("2");
      std::this_thread::sleep_for(100ms);
    }
    // Reading to the end is what sets closed(); answered() alone does not tell an answer from a
    // close.
    s->readAll(1s);
    closed += s->closed() ? 1 : 0;
  }
  EXPECT_EQ(closed, kSlow);
  // If each byte restarted the deadline, the clients would still be open when the 6 s of trickling
  // end.
  EXPECT_LT(Clock::now() - attackStart, 7s);
  EXPECT_TRUE(alive(service.pid()));
}

TEST(HttpLayer, ConnectionCapsAnswer503ToTheConnectionOverTheCap) {
  ::signal(SIGPIPE, SIG_IGN);
  // The caps differ so that each can be reached alone: three connections fill one address, and two
  // more from another address fill the total of five.
  CentralService service(CentralOptions{
      .extraArgs = {"--max-connections-per-address", "3", "--max-connections", "5"}});
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    // These stay idle after the handshake; being open is enough to take a place.
    held.push_back(std::make_unique<RawClient>(service, "127.0.0.2", true, "127.0.0.1"));
    ASSERT_TRUE(held.back()->connected());
  }
  const std::string health = "GET /vla/v3x/auth/health HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  const std::string page = "GET /vla/login HTTP/1.1\r\nHost: 127.0.0.2\r\n\r\n";
  RawClient fourth(service, "127.0.0.2", true, "127.0.0.1");
  // The connection over the cap still completes its handshake, so the 503 reaches the client as a
  // readable HTTP answer over TLS.
  ASSERT_TRUE(fourth.connected());
  ASSERT_TRUE(fourth.send(page));
  const std::string busy = fourth.readAll(5s);
  EXPECT_EQ(statusOf(busy), 503) << busy;
  EXPECT_NE(busy.find("Retry-After"), std::string::npos);
  EXPECT_TRUE(fourth.closed());
  // Health is still answered over the cap, once per connection.
  RawClient monitor(service, "127.0.0.2", true, "127.0.0.1");
  ASSERT_TRUE(monitor.send(health));
  // The request does not ask for a close, yet the connection is expected to end after this one
  // answer.
  const std::string healthAnswer = monitor.readAll(5s);
  EXPECT_EQ(statusOf(healthAnswer), 200) << healthAnswer;
  EXPECT_TRUE(monitor.closed());

  // Another address still gets in, up to the total.
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(service, "127.0.0.2", true, "127.0.0.9"));
    ASSERT_TRUE(held.back()->connected());
    ASSERT_TRUE(held.back()->send(health));
    // The connection is kept alive after the answer, so the read ends by its 500 ms timeout and
    // the place stays taken for the check of the total.
    EXPECT_EQ(statusOf(held.back()->readAll(500ms)), 200);
  }
  // This is the sixth connection but the first from its address, so only the total can refuse it.
  // It asks for a page because health would be answered even over the cap.
  RawClient overTotal(service, "127.0.0.2", true, "127.0.0.10");
  ASSERT_TRUE(overTotal.send(page));
  EXPECT_EQ(statusOf(overTotal.readAll(5s)), 503);

  // A closed connection gives its place back.
  held.front().reset();
  // The service learns of the close on its own time, so it gets a moment to release the place.
  std::this_thread::sleep_for(200ms);
  RawClient again(service, "127.0.0.2", true, "127.0.0.1");
  ASSERT_TRUE(again.send(health));
  EXPECT_EQ(statusOf(again.readAll(500ms)), 200);
}

TEST(HttpLayer, ASecondServiceOnTheSameAddressFailsAtStart) {
  CentralService service;
  const auto [status, log] = service.runAgain();
  // Status -1 stands for a process that did not exit, so it is checked apart from the nonzero exit
  // status of a failed start.
  EXPECT_NE(status, 0) << log;
  EXPECT_NE(status, -1) << "the second service kept running: " << log;
  EXPECT_NE(log.find("cannot listen on 127.0.0.2:" + std::to_string(VELA_LOOPBACK_PORT)), std::string::npos)
      << log;
  EXPECT_NE(log.find("in use"), std::string::npos) << log;
}

TEST(HttpLayer, PanelAnswersForbidFramingAndPinHttps) {
  CentralService service;
  httplib::SSLClient c("127.0.0.2", VELA_LOOPBACK_PORT);
  c.set_ca_cert_path(service.caFile().c_str());
  c.enable_server_certificate_verification(true);
  for (const char* path : {"/vla/login", "/vla/servers", "/vla/server/nosuchserver", "/"}) {
    // httplib does not follow redirects unless told to, so the headers checked belong to the first
    // answer, whatever its status. The paths include an unknown server and the root.
    auto res = c.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->get_header_value("X-Frame-Options"), "DENY") << path;
    EXPECT_NE(res->get_header_value("Strict-Transport-Security").find("max-age="), std::string::npos) << path;
  }
  auto api = c.Get("/vla/v3x/auth/health");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
}

// One request on a fresh TLS connection, read until the service closes it.
std::string ask(const CentralService& service, const std::string& request, const std::string& from = "127.0.0.1") {
  // Requests should carry "Connection: close", or a kept-alive connection makes the read last the
  // full 5 s. A failed handshake or write gives an empty string, which statusOf turns into 0.
  RawClient c(service, "127.0.0.2", true, from);
  if (!c.connected() || !c.send(request)) return "";
  return c.readAll(5s);
}

TEST(HttpLayer, AnAnswerHttpCannotCarryBecomes500AndTheServiceGoesOn) {
  ::signal(SIGPIPE, SIG_IGN);
  CentralService service;
  const std::string request = "GET /vla/v3x/auth/health HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"a line break in a header value", Fault{Fault::BadHeader, 0, 0}},
      {"a body on 204", Fault{Fault::Status, 0, 204}},
  };
  for (const auto& c : cases) {
    // The fault stays set on the service until it is replaced; the empty Fault after the loop
    // clears it, so the same request can then succeed.
    service.setFault("127.0.0.2", c.fault);
    const std::string answer = ask(service, request);
    EXPECT_EQ(statusOf(answer), 500) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("injected=1"), std::string::npos) << c.name << ": no header was smuggled in";
    ASSERT_TRUE(alive(service.pid())) << c.name;
  }
  service.setFault("127.0.0.2", Fault{});
  EXPECT_EQ(statusOf(ask(service, request)), 200);
  EXPECT_NE(service.log().find("cannot be sent; answered 500"), std::string::npos);
}

TEST(HttpLayer, AConnectionWhoseSetupFailsGivesItsPlaceBack) {
  ::signal(SIGPIPE, SIG_IGN);
  CentralService service(CentralOptions{.extraArgs = {"--max-connections-per-address", "2"}});
  const std::string page = "GET /vla/login HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n\r\n";
  // The start's connect probe may still wait in the listener's backlog, and would take one of
  // the failures below. The listener accepts in order, so once an exchange is answered the
  // probe has been accepted.
  ASSERT_EQ(statusOf(ask(service, page)), 200);
  // Three times the cap: with places leaked, the address would be refused for good.
  service.failConnectionSetups("127.0.0.2", 6);
  // Each client is destroyed before the next connects, so the failures come one at a time and
  // never reach the cap of 2 by being open together.
  for (int i = 0; i < 6; ++i) {
    RawClient failing(service, "127.0.0.2", true);
    EXPECT_FALSE(failing.connected()) << i << ": the setup fails, so the handshake does";
  }
  ASSERT_TRUE(alive(service.pid()));
  // Both places of the address serve again at once (a page, which is refused over the cap).
  RawClient first(service, "127.0.0.2", true), second(service, "127.0.0.2", true);
  // Both connections are open before either sends a request, so the two places are needed at the
  // same moment; a single leaked one would turn one answer into a 503.
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(first.send(page));
  ASSERT_TRUE(second.send(page));
  EXPECT_EQ(statusOf(first.readAll(5s)), 200);
  EXPECT_EQ(statusOf(second.readAll(5s)), 200);
  EXPECT_NE(service.log().find("a connection could not be set up"), std::string::npos);
}

TEST(HttpLayer, TheBodyCapComesFromTheRouteThatServesTheDecodedPath) {
  ::signal(SIGPIPE, SIG_IGN);
  CentralService service;
  // "%69" decodes to "i" and "%2F" to "/", so these paths reach the ingest, register and login
  // routes only after decoding. A cap chosen from the raw path would miss them: 20,000 bytes pass
  // the 65,536 of registration but not the 16,384 of the login form.
  struct Case {
    const char* path;
    size_t bodyBytes;
    int status;
  } cases[] = {
      // Served by ingest, so ingest's cap applies (no key: 401), not the 16 KiB of a form.
      {"/vla/v3x/%69ngest", 20000, 401},
      // Served by registration (64 KiB): 20,000 bytes are read and found not to be JSON.
      {"/vla/v3x/auth%2Fregister", 20000, 400},
      {"/vla/v3x/auth%2Fregister", 70000, 413},
      {"/vla%2Flogin", 20000, 413},
  };
  for (const auto& c : cases) {
    // The declared length matches the bytes sent, so a 413 comes from the cap and not from a body
    // that falls short.
    const std::string answer = ask(service, std::string("POST ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.2\r\n" +
                                                "Connection: close\r\nContent-Length: " +
                                                std::to_string(c.bodyBytes) + "\r\n\r\n" +
                                                std::string(c.bodyBytes, 'x'));
    EXPECT_EQ(statusOf(answer), c.status) << c.path << " with " << c.bodyBytes << " bytes: " << answer.substr(0, 200);
  }
}

}  // namespace
}  // namespace vela::testing
