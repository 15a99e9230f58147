// pg_vela_central_test: the central service with test faults, built with the tests only. The
// production pg_vela_central has none of this.
//
// Faults are per listener and apply before routing: answer after a delay, hold every request
// until the listener's fault is set again, close the connection without answering, answer a
// given status, answer 200 with a body that is not JSON, answer 200 with an oversized body, or
// answer with a header value HTTP cannot carry (a line break in it). The admin listener sets
// them:
//   PUT /admin/faults  {"address", "kind": "none"|"delay"|"hold"|"close"|"status"|"not_json"|
//                       "oversized"|"bad_header", "delay_ms", "status"}
//   PUT /admin/faults  {"address", "kind": "setup", "count": n}: the setup of the listener's
//                       next n connections throws, as a failing TLS setup would
//   GET /admin/faults  {"waiting": n}: requests now held by a delay fault
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/run.h"

namespace {

using namespace vela::central;
using nlohmann::json;

constexpr size_t kOversizedBytes = 4 << 20;

struct Fault {
  enum class Kind { None, Delay, Hold, Close, Status, NotJSON, Oversized, BadHeader };
  Kind kind = Kind::None;
  int delayMs = 0;
  int status = 0;
};

std::optional<Fault::Kind> faultKind(std::string_view name) {
  static const std::map<std::string_view, Fault::Kind> kKinds = {
      {"none", Fault::Kind::None},     {"delay", Fault::Kind::Delay},
      {"hold", Fault::Kind::Hold},     {"close", Fault::Kind::Close},
      {"status", Fault::Kind::Status},
      {"not_json", Fault::Kind::NotJSON}, {"oversized", Fault::Kind::Oversized},
      {"bad_header", Fault::Kind::BadHeader}};
  auto it = kKinds.find(name);
  return it == kKinds.end() ? std::nullopt : std::optional(it->second);
}

class Faults : public TestHooks {
 public:
  explicit Faults(const ServerOptions& options) {
    for (const auto& e : options.https) faults_[e.address] = {};
    for (const auto& e : options.http) faults_[e.address] = {};
  }

  Action beforeRoute(const std::string& address) override {
    Fault fault;
    {
      std::unique_lock lock(mutex_);
      fault = faults_[address];
      if (fault.kind == Fault::Kind::Hold) {
        // Until the test sets this listener's fault again, whatever it sets.
        const unsigned held = settings_[address];
        changed_.wait(lock, [&] { return settings_[address] != held; });
        return {};
      }
    }
    using K = Action::Kind;
    switch (fault.kind) {
      case Fault::Kind::None:
        return {};
      case Fault::Kind::Delay:
        ++waiting_;
        std::this_thread::sleep_for(std::chrono::milliseconds(fault.delayMs));
        --waiting_;
        return {};
      case Fault::Kind::Hold:
        return {};
      case Fault::Kind::Close:
        return {K::Close, {}};
      case Fault::Kind::Status:
        return {K::Answer, errorAnswer(fault.status, "injected fault")};
      case Fault::Kind::NotJSON:
        return {K::Answer, Answer{200, "text/html", "<html><body>maintenance</body></html>"}};
      case Fault::Kind::Oversized: {
        std::string body = R"({"status":"ok","padding":")";
        body.append(kOversizedBytes, 'x');
        body += "\"}";
        return {K::Answer, Answer{200, "application/json", std::move(body)}};
      }
      case Fault::Kind::BadHeader: {
        Answer answer{200, "text/plain", "injected"};
        answer.headers.emplace_back("X-Injected", "a\r\nSet-Cookie: injected=1");
        return {K::Answer, std::move(answer)};
      }
    }
    return {};
  }

  void onConnection(const std::string& address) override {
    std::lock_guard lock(mutex_);
    auto it = setupFailures_.find(address);
    if (it == setupFailures_.end() || it->second == 0) return;
    --it->second;
    throw std::runtime_error("injected connection setup failure");
  }

  std::optional<Answer> admin(const HttpRequest& req) override {
    if (req.method == "GET" && req.path == "/admin/faults") {
      return Answer{200, "application/json", json{{"waiting", waiting_.load()}}.dump()};
    }
    if (req.method != "PUT" || req.path != "/admin/faults") return std::nullopt;
    json body = json::parse(req.body, nullptr, false);
    if (body.is_object() && body.value("kind", "") == "setup" && body.contains("address") &&
        body["address"].is_string()) {
      std::lock_guard lock(mutex_);
      if (!faults_.contains(body["address"].get<std::string>())) return errorAnswer(404, "no listener on that address");
      setupFailures_[body["address"].get<std::string>()] = body.value("count", 0);
      return Answer{200, "application/json", R"({"status":"set"})"};
    }
    if (!body.is_object() || !body.contains("address") || !body["address"].is_string() ||
        !body.contains("kind") || !body["kind"].is_string()) {
      return errorAnswer(400, "fault needs address and kind");
    }
    auto kind = faultKind(body["kind"].get<std::string>());
    if (!kind) return errorAnswer(400, "unknown fault kind");
    Fault fault{*kind, body.value("delay_ms", 0), body.value("status", 0)};
    if (fault.kind == Fault::Kind::Status && (fault.status < 100 || fault.status > 599)) {
      return errorAnswer(400, "status fault needs a status code");
    }
    std::lock_guard lock(mutex_);
    auto it = faults_.find(body["address"].get<std::string>());
    if (it == faults_.end()) return errorAnswer(404, "no listener on that address");
    it->second = fault;
    ++settings_[it->first];
    changed_.notify_all();
    return Answer{200, "application/json", R"({"status":"set"})"};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Fault> faults_;       // by listener address
  std::map<std::string, unsigned> settings_;  // how often each listener's fault was set
  std::map<std::string, int> setupFailures_;  // connections left to fail, by listener address
  std::atomic<int> waiting_{0};
};

}  // namespace

int main(int argc, char** argv) {
  return runCentral(std::vector<std::string>(argv + 1, argv + argc),
                    [](const ServerOptions& options) { return std::make_unique<Faults>(options); });
}
