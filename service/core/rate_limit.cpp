/*
 * Meters clients with token buckets that are refilled only when looked at, from the time since
 * their last use, so no timer is needed. `take` maps the address to its bucket key, makes room if
 * a new bucket would exceed the cap, refills, then spends one token or returns the wait. The mutex
 * guards the bucket map.
 */
#include "service/core/rate_limit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace vela::central {

double RateLimiter::refilled(const Bucket& bucket, double nowSeconds) const {
  // A clock that steps back adds nothing rather than taking tokens away.
  const double elapsed = std::max(0.0, nowSeconds - bucket.at);
  return std::min(settings_.burst, bucket.tokens + elapsed * settings_.perMinute / 60.0);
}

std::string RateLimiter::clientKey(const std::string& address) {
  in6_addr v6{};
  // Text that does not parse as IPv6, such as an IPv4 address, is its own key.
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return address;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) != nullptr ? std::string(v4) : address;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  char text[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &v6, text, sizeof text) == nullptr) return address;
  return std::string(text) + "/64";
}

void RateLimiter::makeRoom(double nowSeconds) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, nowSeconds) >= settings_.burst; });
  if (buckets_.size() < settings_.maxAddresses) return;
  // Forget the older half by last use: the clients still at it keep their place.
  std::vector<std::pair<double, std::string>> byUse;
  byUse.reserve(buckets_.size());
  for (const auto& [key, bucket] : buckets_) byUse.emplace_back(bucket.at, key);
  const size_t half = std::max<size_t>(1, byUse.size() / 2);
  // A partition is enough: the `half` oldest entries come first, in no particular order. Of five
  // buckets, two go.
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(half - 1), byUse.end());
  for (size_t i = 0; i < half; ++i) buckets_.erase(byUse[i].second);
}

std::optional<int> RateLimiter::take(const std::string& address, double nowSeconds) {
  const std::string key = clientKey(address);
  std::lock_guard lock(mutex_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // Done before inserting, so the new client's bucket cannot be among those dropped.
    if (buckets_.size() >= settings_.maxAddresses) makeRoom(nowSeconds);
    it = buckets_.emplace(key, Bucket{settings_.burst, nowSeconds}).first;
  }
  Bucket& bucket = it->second;
  bucket.tokens = refilled(bucket, nowSeconds);
  bucket.at = nowSeconds;
  if (bucket.tokens >= 1) {
    bucket.tokens -= 1;
    return std::nullopt;
  }
  // Without a refill rate no wait can be computed, and the division below would be by zero.
  if (settings_.perMinute <= 0) return 60;
  // With 0.25 tokens at 10 a minute, 0.75 × 6 s = 4.5 s, rounded up to 5 so the token is whole by
  // then.
  const double wait = (1 - bucket.tokens) * 60.0 / settings_.perMinute;
  return std::max(1, static_cast<int>(std::ceil(wait)));
}

}  // namespace vela::central
