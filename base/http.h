// A small HTTP client over libcurl for the agent's outgoing requests.
//
// `httpRequest` performs one request on a handle of its own; `HttpClient` keeps one handle
// and its open connections for all of its requests. Every request carries an overall time limit (connection, request and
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
#include <functional>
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
  // Whether the proxies named in the environment (https_proxy, no_proxy...) are used. Off for
  // every request that carries an ingest key to a peer of the agent's own choosing.
  bool environmentProxy = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // what arrived, possibly partial when bodyError is set
  std::optional<std::string> bodyError;
};

// Performs the request with its method. HTTPS requests need TLS 1.3; proxies named in the
// environment are used only when the request asks for them.
Result<HttpResponse> httpRequest(const HttpRequest& request);

// The request as a GET, whatever its method field says.
Result<HttpResponse> httpGet(HttpRequest request);

// Called with the TLS library's context (an OpenSSL `SSL_CTX*` of the shared libssl that
// libcurl loaded) before each new TLS connection of a client starts its handshake.
using TlsContextHook = std::function<void(void* sslContext)>;

// A client that sends all its requests through one libcurl handle, so connections to a host
// are kept open and reused between requests. Each request still carries its own options (time
// limit, CA bundle, body cap). libcurl is loaded on the first request, not on construction.
// One thread at a time.
class HttpClient {
 public:
  explicit HttpClient(TlsContextHook tlsHook = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> send(const HttpRequest& request);

 private:
  TlsContextHook tlsHook_;
  void* handle_ = nullptr;
};

// The dynamic-library handle of libcurl, loading it when needed. The functions of the TLS library
// that libcurl uses are resolved through it (base/openssl_binding.h): the agent's own statically
// linked libcrypto must never touch objects of the shared one.
Result<void*> curlLibraryHandle();
// libcurl's TLS backend and its version, such as "OpenSSL/3.0.19".
Result<std::string> curlTlsBackend();

}  // namespace vela
