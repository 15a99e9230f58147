// The agent's connection to the central API: the ingest requests of a run go through one HTTP
// client, set up once, so a host's connection and TLS session are reused between requests and
// TLS tickets carry over to the next run through the ticket cache. The health check, the
// reachability probe and the profile upload each use a connection of their own without the
// ticket cache (`sendAlone`), so only the ingest spends the tickets kept for it.
//
// The transport and the clock are seams: production sends through libcurl (loaded on the
// first request only, so runs that send nothing never load it) and sleeps for real; tests hand
// in a transport and a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "central/ticket_binding.h"
#include "central/ticket_cache.h"
#include "common/run_context.h"

namespace vela {

// The clock of the central API client: steady time for deadlines and pauses, wall time for the
// pause file and request identifiers.
struct CentralClock {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: a real sleep
  std::function<int64_t()> unixSeconds;                   // empty: the system clock

  void pause(std::chrono::milliseconds d) const;
  int64_t unixNow() const;
};

using Transport = std::function<Result<HttpResponse>(const HttpRequest&)>;

class CentralClient {
 public:
  // The real client: libcurl with the CA bundle (empty: the system trust store) and the ticket
  // files in `ticketDir`.
  CentralClient(std::string caBundle, std::string ticketDir);
  // A client over another transport (no ticket cache).
  explicit CentralClient(Transport transport);
  ~CentralClient();

  // Loads the ticket files and installs the cache; prints nothing. Cheap: no TLS library.
  void loadTickets();
  size_t ticketEntries() const;
  size_t ticketHosts() const;

  // Sends one request with the client's CA bundle on the shared connection, with the ticket
  // cache once it is loaded.
  Result<HttpResponse> send(HttpRequest request);
  // Sends one request on a connection of its own, made and dropped for it, with the client's CA
  // bundle and no ticket cache: the health check and the other requests outside the ingest.
  Result<HttpResponse> sendAlone(HttpRequest request);

  // The API base found reachable in this process, empty until one is.
  std::string& reachableBase() { return reachableBase_; }

 private:
  std::string caBundle_;
  std::string digest_;
  std::unique_ptr<FileSessionCache> cache_;
  std::unique_ptr<TicketBinding> binding_;
  std::unique_ptr<HttpClient> http_;
  Transport transport_;
  std::string reachableBase_;
};

// Host and port of an http(s) URL, or nullopt when it has neither scheme.
struct URLParts {
  std::string scheme;
  std::string host;
  int port = 0;
};
std::optional<URLParts> parseURL(std::string_view url);

// Whether a value from the central service may reach a file or the console: at most `maxBytes`
// long, no control characters, no double quote or backslash.
bool safeServiceValue(std::string_view value, size_t maxBytes = 256);
// Text from the service made fit for one console line: control characters become "?", and
// anything beyond `maxBytes` is cut.
std::string printable(std::string_view text, size_t maxBytes = 1024);

}  // namespace vela
