// Which connection each request outside the ingest takes, against the reference service: the
// health check uses a connection of its own and spends no TLS ticket kept for the ingest, and
// the profile upload goes through the proxy the host's environment names (a loopback socket
// that records what reaches it), while the health check never does.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "central/client.h"
#include "central/commands.h"
#include "central/health.h"
#include "support/central_service.h"
#include "support/scratch.h"

namespace vela {
namespace {

// Accepts connections on 127.0.0.1 and keeps the first line each one sends, then closes it.
class RecordingProxy {
 public:
  RecordingProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "the recording proxy could not listen on 127.0.0.1";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[1024] = {};
        ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
        {
          // Recorded before the close: the client learns of the refusal from the close, and the
          // test reads the lines as soon as the client returns.
          std::lock_guard<std::mutex> lock(mutex_);
          if (n > 0) lines_.push_back(std::string(buf, static_cast<size_t>(n)).substr(0, std::string(buf).find('\r')));
        }
        ::close(c);
      }
    });
  }
  ~RecordingProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

bool anyTicketFile(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("pg_vela.tls.")) return true;
  }
  return false;
}

TEST(OwnClients, HealthSpendsNoTicketAndOnlyTheProfileTakesTheEnvironmentsProxy) {
  testing::CentralService service;
  const testing::Registered server = service.registerServer("clients-host");
  testing::ScratchDir dir;
  RecordingProxy proxy;
  const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("https_proxy", proxyURL.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxyURL.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  CentralClient client(service.caFile(), dir.path());
  client.loadTickets();
  RunContext ctx;
  ctx.apiURL = service.ingestURL();
  ctx.ingestKey = server.mainKey;
  ctx.pgAvailable = true;
  ::testing::internal::CaptureStdout();
  Status health = fetchHealthTelemetry(ctx, client);
  ProfileSource source;
  source.query = [](std::string_view, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"15.4"};
  };
  sendPgProfile(ctx, client, source, {service.ingestURL()});
  std::string console = ::testing::internal::GetCapturedStdout();
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  ASSERT_TRUE(health) << health.error().message();
  EXPECT_FALSE(anyTicketFile(dir.path()));
  // The health check and the reachability probe went straight to the service; the upload asked
  // the proxy for a tunnel to it (which this proxy refuses, so nothing was uploaded).
  auto seen = proxy.lines();
  ASSERT_EQ(seen.size(), 1u) << console;
  EXPECT_EQ(seen[0], "CONNECT 127.0.0.2:" + std::to_string(VELA_LOOPBACK_PORT) + " HTTP/1.1");
}

}  // namespace
}  // namespace vela
