// A small HTTP client over libcurl for the agent's outgoing requests.
//
// One call performs one request and waits for it; there is no connection reuse and no state
// between calls. Every request carries an overall time limit (connection, request and
// the whole body) so that a peer that accepts a connection and then stays silent cannot hold
// the run.
//
// Failures: `httpGet` returns an error when no answer arrived at all (name or connection
// failure, time limit reached before the status line, malformed answer). When the status line
// and headers arrived but the body did not arrive whole, it returns the response with
// `bodyError` set, so callers can tell "no answer" from "answer not readable". The status code
// is reported as it is; callers decide what a 4xx or 5xx means.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vela {

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  std::vector<std::pair<std::string, std::string>> headers{};  // name, value
  std::string body{};                                          // sent when method is not GET
  std::chrono::milliseconds timeout{0};                        // 0: no limit
  // A larger answer body is cut off and reported as `bodyError`: a peer cannot make the agent
  // grow its memory until the time limit.
  size_t maxBodyBytes = 1 << 20;
  std::string caBundle{};  // HTTPS trust: this bundle, or the system store when empty
};

struct HttpResponse {
  long status = 0;
  std::string body;  // what arrived, possibly partial when bodyError is set
  std::optional<std::string> bodyError;
};

// Performs the request with its method. HTTPS requests need TLS 1.3; proxies named in the
// environment are never used.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// The request as a GET, whatever its method field says.
Result<HttpResponse> httpGet(HttpRequest request);

}  // namespace vela
