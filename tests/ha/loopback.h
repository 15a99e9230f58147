// Loopback peers for the HTTP tests: a real HTTP server with canned answers, a socket that
// accepts connections and never answers, a server that cuts its body short, and a port with
// nothing listening. All bind 127.0.0.1 on an ephemeral port.
#pragma once

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include "support/http_server.h"

namespace vela::testing {

struct CannedAnswer {
  int status = 200;
  std::string body;
};

class LoopbackHTTPServer {
 public:
  explicit LoopbackHTTPServer(std::map<std::string, CannedAnswer> answers)
      : answers_(std::move(answers)) {
    for (const auto& [path, answer] : answers_) {
      server_.Get(path, [this, path = path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeaders_ = req.headers;
        const auto& a = answers_.at(path);
        res.status = a.status;
        res.set_content(a.body, "application/json");
      });
    }
    port_ = testing::startOnAnyPort(server_, thread_);
  }
  ~LoopbackHTTPServer() {
    server_.stop();
    thread_.join();
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Headers of the last request the server answered.
  httplib::Headers lastHeaders() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastHeaders_;
  }

 private:
  std::map<std::string, CannedAnswer> answers_;
  std::mutex mutex_;
  httplib::Headers lastHeaders_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A bound, listening socket on 127.0.0.1; the kernel completes handshakes into its backlog.
inline int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "the listening socket on 127.0.0.1 could not be set up";
    port = 0;
    return fd;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections into its backlog and never reads or answers.
class SilentServer {
 public:
  SilentServer() { fd_ = listenLoopback(port_); }
  ~SilentServer() { ::close(fd_); }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers one request with a status line and headers promising more body than it sends.
class TruncatingServer {
 public:
  TruncatingServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::thread([this] {
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)::read(conn, buf, sizeof buf);
      const char answer[] =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n"
          "{\"members\": [";
      (void)::write(conn, answer, sizeof answer - 1);
      ::close(conn);
    });
  }
  ~TruncatingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A loopback URL whose port had a listener a moment ago and has none now.
inline std::string closedPortURL() {
  int port = 0;
  int fd = listenLoopback(port);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace vela::testing
