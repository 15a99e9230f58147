/*
 * Opens, finds and closes operator sessions, and reads the browser input around them. Sessions
 * takes the identifier from the Cookie header and passes only its hash to the store, so the plain
 * identifier leaves open() just once, for the cookie. The in-memory store does its work under one
 * mutex and treats a session as over from the second it expires. The free functions keep no state.
 */
#include "service/panel/sessions.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "service/core/credentials.h"

namespace vela::central {

namespace {

// Letters and digits need no escaping in a cookie or a form, and cannot be mistaken for the ';'
// and '=' that sessionIdOf looks for.
constexpr std::string_view kAlphanumeric =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

Stored<Sessions::Opened> Sessions::open(int64_t now) {
  // The identifier and the form token are drawn separately, so a page that carries the token
  // reveals nothing about the cookie.
  Opened opened{randomText(43, kAlphanumeric), Session{randomText(43, kAlphanumeric), now + kSessionSeconds}};
  if (auto kept = store_.openSession(keyHash(opened.id), opened.session, now, kMaxSessions); !kept) {
    return std::unexpected(kept.error());
  }
  return opened;
}

Stored<std::optional<Session>> Sessions::find(std::string_view cookieHeader, int64_t now) {
  const std::string id = sessionIdOf(cookieHeader);
  // A request without the cookie simply has no session; that is not a failure and costs no lookup.
  if (id.empty()) return std::optional<Session>();
  return store_.findSession(keyHash(id), now);
}

StoreStatus Sessions::close(std::string_view cookieHeader) {
  const std::string id = sessionIdOf(cookieHeader);
  if (id.empty()) return {};
  return store_.closeSession(keyHash(id));
}

StoreStatus MemorySessionStore::openSession(const std::string& idHash, const Session& session, int64_t now,
                                            size_t limit) {
  std::lock_guard lock(mutex_);
  // Expired sessions go first, so that they do not push out a live one when the limit is checked.
  std::erase_if(sessions_, [now](const auto& entry) { return entry.second.expiresAt <= now; });
  // The test for an empty map matters with a limit of 0: min_element would then return end(),
  // which must not be erased.
  if (!sessions_.empty() && sessions_.size() >= limit) {
    // Drop the session closest to its end rather than refuse the operator.
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
      return a.second.expiresAt < b.second.expiresAt;
    });
    sessions_.erase(oldest);
  }
  sessions_[idHash] = session;
  return {};
}

Stored<std::optional<Session>> MemorySessionStore::findSession(const std::string& idHash, int64_t now) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(idHash);
  if (it == sessions_.end()) return std::optional<Session>();
  // With an end at 44200 a session is still found at 44199 and gone at 44200, the same limit
  // openSession uses.
  if (it->second.expiresAt <= now) {
    sessions_.erase(it);
    return std::optional<Session>();
  }
  return std::optional<Session>(it->second);
}

StoreStatus MemorySessionStore::closeSession(const std::string& idHash) {
  std::lock_guard lock(mutex_);
  sessions_.erase(idHash);
  return {};
}

std::string sessionCookie(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/vla; Max-Age=" + std::to_string(kSessionSeconds) +
         "; HttpOnly; Secure; SameSite=Strict";
}

std::string endedSessionCookie() {
  // Name and path must match those in sessionCookie, or the browser would keep the old cookie
  // beside this one.
  return std::string(kSessionCookie) + "=; Path=/vla; Max-Age=0; HttpOnly; Secure; SameSite=Strict";
}

std::string sessionIdOf(std::string_view cookieHeader) {
  for (const auto& part : split(cookieHeader, ';')) {
    const std::string_view item = trimSpace(part);
    // The '=' must follow the name directly, so a cookie called "vela_session2" is passed over.
    if (startsWith(item, kSessionCookie) && item.size() > kSessionCookie.size() &&
        item[kSessionCookie.size()] == '=') {
      return std::string(item.substr(kSessionCookie.size() + 1));
    }
  }
  return "";
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out.push_back(' ');
      } else if (text[i] == '%' && i + 2 < text.size()) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
        // Both digits must be hexadecimal: "%21" becomes "!", while "%4g" keeps its '%' and the
        // rest follows as plain text.
        if (ec == std::errc() && end == text.data() + i + 3) {
          out.push_back(static_cast<char>(v));
          i += 2;
        } else {
          out.push_back('%');
        }
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  // The body is split before decoding, so an encoded "%26" or "%3D" stays part of its value.
  for (const auto& pair : split(body, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name = decode(std::string_view(pair).substr(0, eq));
    std::string value = eq == std::string::npos ? "" : decode(std::string_view(pair).substr(eq + 1));
    out.emplace(std::move(name), std::move(value));
  }
  return out;
}

std::string safeNext(std::string_view next) {
  if (!startsWith(next, "/vla/") || next.find("//") != std::string_view::npos ||
      next.find('\\') != std::string_view::npos) {
    return "/vla/servers";
  }
  for (char c : next) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
    // control characters. Spaces and line breaks are refused because the result goes into a
    // redirect.
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "/vla/servers";
  }
  return std::string(next);
}

bool crossSite(std::string_view secFetchSite, std::string_view origin, std::string_view host) {
  if (!secFetchSite.empty()) return secFetchSite != "same-origin";
  if (!origin.empty()) return origin != "https://" + std::string(host);
  return false;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be equal
  // before it runs.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vela::central
