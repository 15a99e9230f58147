// A plain-HTTP loopback server whose answers are set per path while it runs, and which records
// every request. Unknown paths get a 404 with a plain-text error page, as many services answer.
// It binds 127.0.0.1 on an ephemeral port.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "support/http_server.h"

namespace vela::testing {

struct PathAnswer {
  int status = 200;
  std::string body;
};

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class PathServer {
 public:
  using Handler = std::function<PathAnswer(const SeenRequest&)>;

  PathServer() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      SeenRequest seen{req.method, req.path, req.body, req.headers};
      Handler handler;
      PathAnswer answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(seen);
        auto it = handlers_.find(req.path);
        if (it != handlers_.end()) handler = it->second;
        answer = fallback_;
      }
      if (handler) answer = handler(seen);
      res.status = answer.status;
      res.set_content(answer.body, "text/plain");
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    port_ = testing::startOnAnyPort(server_, thread_);
  }
  ~PathServer() {
    server_.stop();
    thread_.join();
  }
  PathServer(const PathServer&) = delete;
  PathServer& operator=(const PathServer&) = delete;

  void on(const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[path] = std::move(handler);
  }
  void on(const std::string& path, int status, const std::string& body) {
    on(path, [status, body](const SeenRequest&) { return PathAnswer{status, body}; });
  }
  // The same answer for every path not set otherwise.
  void onEveryPath(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = PathAnswer{status, body};
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string baseURL() const { return "http://" + address(); }
  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  std::vector<SeenRequest> seen(const std::string& path) {
    std::vector<SeenRequest> matching;
    for (auto& r : seen()) {
      if (r.path == path) matching.push_back(r);
    }
    return matching;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  PathAnswer fallback_{404, "404 page not found\n"};
  std::vector<SeenRequest> seen_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vela::testing
