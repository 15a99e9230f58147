#include "central/ticket_binding.h"

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/openssl_binding.h"

namespace vela {

namespace {

// Handshakes call back without a pointer of ours; the one binding of the process and the
// server key of each TLS context it has seen are found here.
std::mutex gBindingMutex;
TicketBinding* gBinding = nullptr;
std::map<const SSL_CTX*, std::string> gContextKeys;

std::optional<std::string> keyOfConnection(const SSL* ssl) {
  const CurlTls* api = curlTls();
  std::lock_guard<std::mutex> lock(gBindingMutex);
  if (api == nullptr || gBinding == nullptr) return std::nullopt;
  auto it = gContextKeys.find(api->SSL_get_SSL_CTX(ssl));
  if (it == gContextKeys.end()) return std::nullopt;
  return it->second;
}

FileSessionCache* boundCache() {
  std::lock_guard<std::mutex> lock(gBindingMutex);
  return gBinding != nullptr ? &gBinding->cache() : nullptr;
}

// Stores each ticket the server issues. Returns 0: the library keeps its reference.
int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const CurlTls* api = curlTls();
  auto key = keyOfConnection(ssl);
  FileSessionCache* cache = boundCache();
  if (api == nullptr || !key || cache == nullptr || !api->SSL_SESSION_is_resumable(session)) {
    return 0;
  }
  int length = api->i2d_SSL_SESSION(session, nullptr);
  if (length <= 0) return 0;
  ResumableSession stored;
  stored.state.resize(static_cast<size_t>(length));
  auto* out = reinterpret_cast<unsigned char*>(stored.state.data());
  if (api->i2d_SSL_SESSION(session, &out) != length) return 0;
  const unsigned char* ticket = nullptr;
  size_t ticketLength = 0;
  api->SSL_SESSION_get0_ticket(session, &ticket, &ticketLength);
  if (ticket != nullptr) stored.ticket.assign(reinterpret_cast<const char*>(ticket), ticketLength);
  cache->Put(*key, std::move(stored));
  return 0;
}

// Parses a stored session; nullptr when it is corrupt, expired or not the ticket it claims.
SSL_SESSION* usableSession(const CurlTls& api, const ResumableSession& stored) {
  const auto* in = reinterpret_cast<const unsigned char*>(stored.state.data());
  SSL_SESSION* session = api.d2i_SSL_SESSION(nullptr, &in, static_cast<long>(stored.state.size()));
  if (session == nullptr) return nullptr;
  const unsigned char* ticket = nullptr;
  size_t ticketLength = 0;
  api.SSL_SESSION_get0_ticket(session, &ticket, &ticketLength);
  std::string_view parsedTicket(reinterpret_cast<const char*>(ticket), ticket ? ticketLength : 0);
  long expires = api.SSL_SESSION_get_time(session) + api.SSL_SESSION_get_timeout(session);
  if (parsedTicket != stored.ticket || !api.SSL_SESSION_is_resumable(session) ||
      expires <= static_cast<long>(std::time(nullptr))) {
    api.SSL_SESSION_free(session);
    return nullptr;
  }
  return session;
}

// Offers the newest usable session of the connection's key before the ClientHello is built.
void onHandshakeInfo(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  const CurlTls* api = curlTls();
  auto key = keyOfConnection(ssl);
  FileSessionCache* cache = boundCache();
  if (api == nullptr || !key || cache == nullptr) return;
  while (auto stored = cache->Get(*key)) {
    SSL_SESSION* session = usableSession(*api, *stored);
    if (session == nullptr) continue;  // taken from the stack, so it is gone for good
    api->SSL_set_session(const_cast<SSL*>(ssl), session);
    api->SSL_SESSION_free(session);  // the connection holds its own reference
    return;
  }
}

}  // namespace

TicketBinding::TicketBinding(FileSessionCache& cache) : cache_(cache) {
  std::lock_guard<std::mutex> lock(gBindingMutex);
  gBinding = this;
}

TicketBinding::~TicketBinding() {
  std::lock_guard<std::mutex> lock(gBindingMutex);
  if (gBinding == this) {
    gBinding = nullptr;
    gContextKeys.clear();
  }
}

void TicketBinding::setCurrentKey(std::string key) {
  std::lock_guard<std::mutex> lock(mu_);
  currentKey_ = std::move(key);
}

std::string TicketBinding::currentKey() const {
  std::lock_guard<std::mutex> lock(mu_);
  return currentKey_;
}

TlsContextHook TicketBinding::hook() {
  return [this](void* context) {
    const CurlTls* api = curlTls();
    if (api == nullptr) return;
    auto* ctx = static_cast<SSL_CTX*>(context);
    {
      std::lock_guard<std::mutex> lock(gBindingMutex);
      gContextKeys[ctx] = currentKey();
    }
    // The client-side cache must be on for the new-session callback to be called; the library's
    // internal store stays off, the files are the store.
    api->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE,
                      SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE, nullptr);
    api->SSL_CTX_sess_set_new_cb(ctx, onNewSession);
    api->SSL_CTX_set_info_callback(ctx, onHandshakeInfo);
  };
}

}  // namespace vela
