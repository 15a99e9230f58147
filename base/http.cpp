#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdio>

#include <memory>

#include "base/fs.h"
#include "base/shared_library.h"
#include "base/text.h"

namespace vela {

namespace {

// libcurl pulls some thirty libraries into the process (TLS, HTTP/2, LDAP, Kerberos, IDN...):
// about 5 MiB of mapped pages and tens of milliseconds of start-up. Most runs, and every
// -version or -info, make no HTTP request at all, so libcurl is loaded on the first request
// instead of at process start.
#define VELA_CURL_FUNCTIONS(X)                                                          \
  X(curl_global_init) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_perform)        \
  X(curl_easy_getinfo) X(curl_easy_cleanup) X(curl_easy_reset) X(curl_version_info)     \
  X(curl_easy_strerror) X(curl_slist_append) X(curl_slist_free_all)
VELA_FUNCTION_TABLE(CurlApi, VELA_CURL_FUNCTIONS);

struct LoadedCurl {
  Result<CurlApi> api = fail("libcurl not loaded");
  void* library = nullptr;
};

const LoadedCurl& loadedCurl() {
  static const LoadedCurl loaded = [] {
    LoadedCurl curl;
    auto library = openLibrary("libcurl.so.4", "libcurl");
    if (!library) {
      curl.api = fail(library.error());
      return curl;
    }
    curl.api = bindFunctions<CurlApi>(*library, "libcurl");
    if (curl.api) {
      curl.api->curl_global_init(CURL_GLOBAL_DEFAULT);
      curl.library = *library;
    }
    return curl;
  }();
  return loaded;
}

Result<const CurlApi*> curlApi() {
  const LoadedCurl& loaded = loadedCurl();
  if (!loaded.api) return fail(loaded.api.error());
  return &*loaded.api;
}

struct BodySink {
  std::string* body;
  size_t limit;
  bool overflowed = false;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t bytes = size * count;
  if (sink->body->size() + bytes > sink->limit) {
    sink->overflowed = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->body->append(data, bytes);
  return bytes;
}

// For a plain-HTTP URL on a numeric loopback address: whether nothing listens on its port.
// Local services such as Patroni's API are absent on most hosts, and finding that out must not
// cost loading libcurl. The kernel's socket table answers without touching any peer; when it
// cannot be read, the request goes through libcurl as usual.
bool loopbackPortUnused(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string authority = url.substr(scheme.size(), url.find('/', scheme.size()) - scheme.size());
  std::string host = authority;
  unsigned long port = 80;
  if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    port = std::stoul(digits);
  }
  in_addr address{};
  if (port == 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &address) != 1 ||
      (ntohl(address.s_addr) >> 24) != 127) {
    return false;
  }
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, ":%04lX", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto content = readWholeFile(table);
    if (!content) return false;
    for (const auto& line : split(*content, '\n')) {
      auto columns = fields(line);
      // local_address ends in the port; state 0A is LISTEN.
      if (columns.size() > 3 && columns[3] == "0A" && endsWith(columns[1], portHex)) return false;
    }
  }
  return true;
}

CURLcode callTlsHook(CURL*, void* sslContext, void* user) {
  const auto* hook = static_cast<const TlsContextHook*>(user);
  (*hook)(sslContext);
  return CURLE_OK;
}

// Sets every option of one request on a handle that carries no options of an earlier one,
// performs it and reads the answer.
Result<HttpResponse> perform(const CurlApi& api, CURL* c, const HttpRequest& request,
                             const TlsContextHook* tlsHook) {
  const std::string what = request.method + " " + request.url;
  curl_slist* list = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = api.curl_slist_append(list, line.c_str());
    if (!next) {
      api.curl_slist_free_all(list);
      return fail(what + ": out of memory");
    }
    list = next;
  }
  auto freeList = [&api](curl_slist* l) { api.curl_slist_free_all(l); };
  std::unique_ptr<curl_slist, decltype(freeList)> headers(list, freeList);

  HttpResponse response;
  BodySink sink{&response.body, request.maxBodyBytes};
  char errorText[CURL_ERROR_SIZE] = {};
  api.curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  if (request.method == "GET") {
    api.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    api.curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
  }
  api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time limits without SIGALRM
  api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // An empty proxy turns off the proxies named in the environment: the agent's requests carry
  // its keys and must reach the peer it names. Left unset, libcurl reads the environment.
  if (!request.environmentProxy) api.curl_easy_setopt(c, CURLOPT_PROXY, "");
  api.curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_3));
  api.curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!request.caBundle.empty()) api.curl_easy_setopt(c, CURLOPT_CAINFO, request.caBundle.c_str());
  if (headers) api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (request.timeout.count() > 0) {
    api.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  }
  if (tlsHook != nullptr && *tlsHook) {
    // libcurl's own session cache stays off: the hook installs one that outlives the process,
    // and two caches would hand out the same single-use ticket twice.
    api.curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    api.curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &callTlsHook);
    api.curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, const_cast<TlsContextHook*>(tlsHook));
  }
  api.curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 180L);  // idle connections kept for later requests

  CURLcode rc = api.curl_easy_perform(c);
  api.curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  if (rc == CURLE_OK) return response;

  std::string detail = errorText[0] != '\0' ? errorText : api.curl_easy_strerror(rc);
  if (sink.overflowed) {
    detail = "answer larger than " + std::to_string(request.maxBodyBytes) + " bytes";
  }
  if (response.status == 0) return fail(what + ": " + detail);
  response.bodyError = what + ": reading body: " + detail;
  return response;
}

}  // namespace

Result<HttpResponse> httpGet(HttpRequest request) {
  request.method = "GET";
  return httpRequest(request);
}

Result<HttpResponse> httpRequest(const HttpRequest& request) {
  const std::string what = request.method + " " + request.url;
  if (loopbackPortUnused(request.url)) {
    return fail(what + ": Failed to connect: Connection refused");
  }
  auto loaded = curlApi();
  if (!loaded) return fail(what + ": " + loaded.error().message());
  const CurlApi& api = **loaded;
  auto cleanup = [&api](CURL* c) { api.curl_easy_cleanup(c); };
  std::unique_ptr<CURL, decltype(cleanup)> curl(api.curl_easy_init(), cleanup);
  if (!curl) return fail(what + ": cannot create a transfer");
  return perform(api, curl.get(), request, nullptr);
}

Result<void*> curlLibraryHandle() {
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error().message());
  return loadedCurl().library;
}

Result<std::string> curlTlsBackend() {
  auto loaded = curlApi();
  if (!loaded) return fail(loaded.error().message());
  const curl_version_info_data* info = (*loaded)->curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr) return fail("libcurl has no TLS backend");
  return std::string(info->ssl_version);
}

HttpClient::HttpClient(TlsContextHook tlsHook) : tlsHook_(std::move(tlsHook)) {}

HttpClient::~HttpClient() {
  if (handle_ != nullptr) (*curlApi())->curl_easy_cleanup(static_cast<CURL*>(handle_));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  const std::string what = request.method + " " + request.url;
  auto loaded = curlApi();
  if (!loaded) return fail(what + ": " + loaded.error().message());
  const CurlApi& api = **loaded;
  if (handle_ == nullptr) {
    handle_ = api.curl_easy_init();
    if (handle_ == nullptr) return fail(what + ": cannot create a transfer");
  } else {
    // Forgets the options of the previous request; open connections stay for reuse.
    api.curl_easy_reset(static_cast<CURL*>(handle_));
  }
  return perform(api, static_cast<CURL*>(handle_), request, &tlsHook_);
}

}  // namespace vela
