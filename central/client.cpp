/*
 * Sends requests to the central API either through a transport handed in by the caller, which then
 * answers all of them, or through libcurl clients. Calling loadTickets before the first send
 * matters: it installs a client bound to the ticket cache, while a send without it makes a plain
 * one. parseURL yields the host and port that go into a ticket key, and safeServiceValue and
 * printable filter text.
 */
#include "central/client.h"

#include <ctime>
#include <thread>

#include "base/text.h"

namespace vela {

void CentralClock::pause(std::chrono::milliseconds d) const {
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

int64_t CentralClock::unixNow() const {
  return unixSeconds ? unixSeconds() : static_cast<int64_t>(std::time(nullptr));
}

CentralClient::CentralClient(std::string caBundle, std::string ticketDir)
    : caBundle_(std::move(caBundle)),
      cache_(std::make_unique<FileSessionCache>(std::move(ticketDir))) {}

CentralClient::CentralClient(Transport transport) : transport_(std::move(transport)) {}

// Members are destroyed in reverse order of declaration: the HTTP client first, then the binding
// that supplied its hook, then the cache.
CentralClient::~CentralClient() = default;

void CentralClient::loadTickets() {
  if (!cache_ || binding_) return;
  digest_ = trustDigest(caBundle_);
  cache_->loadAll(digest_);
  binding_ = std::make_unique<TicketBinding>(*cache_);
  http_ = std::make_unique<HttpClient>(binding_->hook());
}

size_t CentralClient::ticketEntries() const { return cache_ ? cache_->Entries() : 0; }
size_t CentralClient::ticketHosts() const { return cache_ ? cache_->Hosts() : 0; }

Result<HttpResponse> CentralClient::send(HttpRequest request) {
  if (transport_) return transport_(request);
  if (!http_) {
    // Without the ticket cache the client still shares one handle.
    http_ = std::make_unique<HttpClient>();
  }
  request.caBundle = caBundle_;
  if (binding_) {
    if (auto parts = parseURL(request.url); parts && parts->scheme == "https") {
      // The shared client can serve several hosts, so the key is set again before each https
      // request.
      binding_->setCurrentKey(serverKey(parts->host, parts->port, digest_));
    }
  }
  return http_->send(request);
}

Result<HttpResponse> CentralClient::sendAlone(HttpRequest request) {
  if (transport_) return transport_(request);
  request.caBundle = caBundle_;
  return httpRequest(request);
}

std::optional<URLParts> parseURL(std::string_view url) {
  URLParts parts;
  std::string_view rest;
  if (startsWith(url, "https://")) {
    parts.scheme = "https";
    parts.port = 443;
    rest = url.substr(8);
  } else if (startsWith(url, "http://")) {
    parts.scheme = "http";
    parts.port = 80;
    rest = url.substr(7);
  } else {
    return std::nullopt;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" ends the user information, so "u:p@h:8443" leaves "h:8443".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  auto colon = authority.rfind(':');
  // A colon with "]" after it lies inside an IPv6 literal: "[::1]" keeps the default port, while
  // "[::1]:8443" gives host "[::1]", brackets kept, and port 8443.
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view digits = authority.substr(colon + 1);
    // At most five digits, so std::stoi cannot overflow.
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    parts.port = std::stoi(std::string(digits));
  }
  if (host.empty()) return std::nullopt;
  parts.host = std::string(host);
  return parts;
}

bool safeServiceValue(std::string_view value, size_t maxBytes) {
  if (value.size() > maxBytes) return false;
  // Read as unsigned, bytes from 0x80 up pass, so UTF-8 text is accepted.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

std::string printable(std::string_view text, size_t maxBytes) {
  std::string out(text.substr(0, maxBytes));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

}  // namespace vela
