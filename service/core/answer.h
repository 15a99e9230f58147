// What a handler of the API or the panel gives back to the HTTP layer: a status, a content type,
// a body and any further headers. Handlers see plain request values and return these; only the
// HTTP layer turns them into bytes on a connection. The clock is a seam so that tests can fix
// the time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vela::central {

struct Answer {
  Answer() = default;
  Answer(int status, std::string contentType, std::string body)
      : status(status), contentType(std::move(contentType)), body(std::move(body)) {}

  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
  // For the request log only, never sent: the server the request authenticated and the ack id
  // of the payload it delivered (empty when none).
  std::string logServerId, logAckId;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline Clock systemClock() {
  return [] { return std::chrono::system_clock::now(); };
}

}  // namespace vela::central
